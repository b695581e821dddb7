// Host-facing functions of the R binding and the .Call entry points that
// reach them. Private to src/binding.
#ifndef KANDU_BINDING_BINDING_H
#define KANDU_BINDING_BINDING_H

#include <Rcpp.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "kernels/kernel_params.h"
#include "solver/smo.h"

namespace binding {

// Runs body, which calls into R, so that an R error raised inside it (an
// allocation R refuses, or a coercion warning that options(warn = 2) or a
// tryCatch turns into an error) cannot long-jump over the C++ objects of
// the caller: R's jump is stopped at the edge of body and continues as
// Rcpp::LongjumpException, which destroys those objects on its way to the
// entry point, where END_RCPP resumes R's jump. body itself must keep no
// object with a destructor alive across its R calls; a C++ exception it
// throws is carried across R's frames and rethrown here.
template <class Body>
void run_jump_safe(Body&& body) {
  std::exception_ptr error;
  Rcpp::unwindProtect([&body, &error]() -> SEXP {
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    return R_NilValue;
  });
  if (error) {
    std::rethrow_exception(error);
  }
}

// x converted to R type RTYPE by Rcpp's rules (logical, integer, double,
// complex and raw are coerced, other types fail with Rcpp's message), with
// R's errors during the coercion made jump-safe.
template <int RTYPE>
SEXP cast_jump_safe(SEXP x) {
  SEXP result = R_NilValue;
  run_jump_safe([x, &result]() { result = Rcpp::r_cast<RTYPE>(x); });
  return result;
}

// Rcpp::as<T>(x) for a scalar T (one element, else Rcpp's message), with
// R's errors during the coercion made jump-safe.
template <class T>
T as_jump_safe(SEXP x) {
  T result{};
  run_jump_safe([x, &result]() { result = Rcpp::as<T>(x); });
  return result;
}

// A scalar argument of an entry point: like Rcpp's input parameter it
// converts when it is read, but jump-safe.
template <class T>
class ScalarInput {
 public:
  explicit ScalarInput(SEXP x) : x_(x) {}
  operator T() const { return as_jump_safe<T>(x_); }

 private:
  SEXP x_;
};

}  // namespace binding

// Kernel matrices between the rows of X1 (m x p) and X2 (n x p); the result
// is a fresh m x n double matrix. Throw with a fixed message when the column
// counts differ, when sigma <= 0 (RBF) or when degree < 1 (polynomial).
Rcpp::NumericMatrix kernel_linear_cpp(const Rcpp::NumericMatrix& X1,
                                      const Rcpp::NumericMatrix& X2);
Rcpp::NumericMatrix kernel_rbf_cpp(const Rcpp::NumericMatrix& X1,
                                   const Rcpp::NumericMatrix& X2,
                                   double sigma);
Rcpp::NumericMatrix kernel_poly_cpp(const Rcpp::NumericMatrix& X1,
                                    const Rcpp::NumericMatrix& X2,
                                    double offset, int degree);

// The kernel matrix of kernel_type ("linear", "rbf" or "poly") between the
// rows of X1 and X2, computed with `threads` threads to the same bits as the
// three functions above; sigma is used by "rbf", offset and degree by
// "poly". Throws with a fixed message when the column counts differ (first),
// when kernel_type is none of the three, when sigma <= 0 ("rbf") or
// degree < 1 ("poly"), and when threads < 1; and whatever starting a thread
// throws.
Rcpp::NumericMatrix kernel_matrix_cpp(const Rcpp::NumericMatrix& X1,
                                      const Rcpp::NumericMatrix& X2,
                                      const std::string& kernel_type,
                                      double sigma, double offset, int degree,
                                      int threads);

// The kernel of kernel_type ("linear", "rbf" or "poly") with its
// parameters (sigma for "rbf", offset and degree for "poly"). Throws with a
// fixed message when kernel_type is none of the three, when sigma <= 0
// ("rbf") or degree < 1 ("poly").
kandu::KernelParams kernel_params_of(const std::string& kernel_type, double sigma,
                              double offset, int degree);

// Fits the relative-tube SVR on the N x N kernel matrix Omega and the N
// targets y with the options in opts; returns the twelve-element result
// list. Omega and y are read in place.
Rcpp::List kandu_smo_fit_rcpp(const Rcpp::NumericMatrix& Omega,
                              const Rcpp::NumericVector& y,
                              const Rcpp::List& opts);

// The fit of kandu_smo_fit_rcpp for the R layer, over the kernel source
// that setup$storage names:
//   "dense":     data is the N x N kernel matrix, read in place;
//   "on-demand": data is the N x p feature matrix, and the kernel
//                (setup$kernel_type, $sigma, $offset, $degree) is computed
//                column by column into a cache of setup$budget bytes.
// setup$threads threads split the passes' sweeps and, on demand, the
// kernel's columns and products.
// The same bits as kandu_smo_fit_rcpp on the dense matrix (on demand:
// whenever the kernel values are finite). While it runs it polls R for an
// interrupt (every few hundredths of a second, from R's thread); an
// interrupt, or an error such as setTimeLimit()'s, stops the fit: every
// thread is joined and every buffer released before R sees the condition.
// setup$progress, a function or NULL, is called from R's thread every
// setup$progress_interval seconds with a named vector (passes, gap,
// threshold, active, coefficients, reconstructions). setup$weights: NULL
// or empty (unweighted), else N finite case weights > 0, sample i's box
// becoming (100 C w_i) / y_i (refused with a fixed message otherwise).
// Returns the twelve elements of kandu_smo_fit_rcpp, then f (the final
// product K (alpha - alpha_star); the fitted values are f + b), storage,
// threads, cache (requests, hits, computed, columns; NULL for "dense"),
// and what the fit met of the kernel's curvature (kandu::CurvatureReport):
// nonpositive_curvature, negative_curvature (pair steps on eta <= 0, < 0),
// min_relative_curvature, min_diagonal and negative_diagonal.
Rcpp::List kandu_fit_source_rcpp(const Rcpp::NumericMatrix& data,
                                 const Rcpp::NumericVector& y,
                                 const Rcpp::List& opts, const Rcpp::List& setup);

// Option readers. An option is present when opts has names, some element
// is named exactly key (byte-wise, case-sensitive) and the first such
// element is not NULL; only that first element is ever read.
kandu::FitOptions read_fit_options(const Rcpp::List& opts);
bool has_option(const Rcpp::List& opts, const char* key);
double option_double(const Rcpp::List& opts, const char* key,
                     double fallback);
int option_int(const Rcpp::List& opts, const char* key, int fallback);
bool option_bool(const Rcpp::List& opts, const char* key, bool fallback);
std::vector<double> option_vector(const Rcpp::List& opts, const char* key);
std::string option_string(const Rcpp::List& opts, const char* key,
                          const std::string& fallback);

// Each warm-start vector of options must be empty or hold n values; throws
// with a fixed message otherwise.
void check_warm_starts(const kandu::FitOptions& options, std::int64_t n);

// The twelve elements of a fit's result list, in order (histories NULL
// unless traced; unmeasured rates NA); each R object is kept alive by its
// element.
using NamedElement = std::pair<std::string, Rcpp::RObject>;
std::vector<NamedElement> fit_result_elements(const kandu::FitResult& fit, bool trace);
// A named R list of the elements, in order.
Rcpp::List named_list(const std::vector<NamedElement>& elements);

// .Call entry points, registered by R_init_kandu.
RcppExport SEXP _kandu_kernel_rbf_cpp(SEXP X1SEXP, SEXP X2SEXP,
                                      SEXP sigmaSEXP);
RcppExport SEXP _kandu_kernel_linear_cpp(SEXP X1SEXP, SEXP X2SEXP);
RcppExport SEXP _kandu_kernel_poly_cpp(SEXP X1SEXP, SEXP X2SEXP,
                                       SEXP offsetSEXP, SEXP degreeSEXP);
RcppExport SEXP _kandu_kandu_smo_fit_rcpp(SEXP OmegaSEXP, SEXP ySEXP,
                                          SEXP optsSEXP);
RcppExport SEXP _kandu_kandu_fit_source_rcpp(SEXP dataSEXP, SEXP ySEXP,
                                             SEXP optsSEXP, SEXP setupSEXP);
RcppExport SEXP _kandu_kernel_matrix_cpp(SEXP X1SEXP, SEXP X2SEXP,
                                         SEXP kernel_typeSEXP, SEXP sigmaSEXP,
                                         SEXP offsetSEXP, SEXP degreeSEXP,
                                         SEXP threadsSEXP);

// The memory room of each source (available, cgroup, address_space, data;
// NA where a source does not apply), read below proc_root and cgroup_root
// ("/proc" and "/sys/fs/cgroup" for the real ones).
Rcpp::NumericVector memory_sources_cpp(const std::string& proc_root,
                                       const std::string& cgroup_root);
// A fit's footprint (pinned_columns, own_bytes) for n rows, p features,
// max_iter passes, trace, storage "dense" or "on-demand", and solver
// "pairs" or "working-set" (sets of set_size samples; 0 for the default).
Rcpp::NumericVector fit_footprint_cpp(double n, double p, double max_iter, bool trace,
                                      const std::string& storage, const std::string& solver,
                                      double set_size);
// The address space each thread of a pool reserves (stack, arena, and the
// free arenas a new thread takes first), read below proc_root.
Rcpp::NumericVector thread_reservation_cpp(const std::string& proc_root);
RcppExport SEXP _kandu_memory_sources_cpp(SEXP proc_rootSEXP, SEXP cgroup_rootSEXP);
RcppExport SEXP _kandu_thread_reservation_cpp(SEXP proc_rootSEXP);
RcppExport SEXP _kandu_fit_footprint_cpp(SEXP nSEXP, SEXP pSEXP, SEXP max_iterSEXP,
                                         SEXP traceSEXP, SEXP storageSEXP, SEXP solverSEXP,
                                         SEXP set_sizeSEXP);

#endif  // KANDU_BINDING_BINDING_H

// Host-facing kernel functions: argument checks, allocation of the R result
// and the call into the core kernels.
#include <cstdint>
#include <string>

#include "binding/binding.h"
#include "binding/interrupt_poll.h"
#include "kernels/kernel_params.h"
#include "kernels/kernel_threaded.h"
#include "kernels/kernels.h"
#include "memory/huge_pages.h"
#include "threads/thread_pool.h"

namespace {

struct KernelShape {
  std::int64_t m;  // rows of X1
  std::int64_t n;  // rows of X2
  std::int64_t p;  // columns of both
};

KernelShape check_columns(const Rcpp::NumericMatrix& X1,
                          const Rcpp::NumericMatrix& X2) {
  const KernelShape shape{X1.nrow(), X2.nrow(), X1.ncol()};
  if (X2.ncol() != shape.p) {
    Rcpp::stop("X1 and X2 must have the same number of columns");
  }
  return shape;
}

// A fresh m x n double matrix whose entries are left for the kernel to
// write: the core writes every one of them, so zero-filling first would
// only cost a pass over memory (and take the page faults early, on one
// thread). Transparent huge pages are asked for before that first touch: on
// a virtual machine, 4 KiB page faults cost several times the kernel's own
// run time for a 5000 x 5000 matrix. The length is computed in 64 bits, so
// results beyond 2^31 - 1 entries are possible. R's allocation runs under
// unwind protection: if R runs out of memory, its error becomes a C++
// exception that destroys the converted arguments before R resumes the
// error, instead of a long jump over them.
Rcpp::NumericMatrix allocate_result(const KernelShape& shape) {
  SEXP result = Rcpp::unwindProtect([&shape]() -> SEXP {
    const R_xlen_t length =
        static_cast<R_xlen_t>(shape.m) * static_cast<R_xlen_t>(shape.n);
    SEXP values = PROTECT(Rf_allocVector(REALSXP, length));
    kandu::advise_huge_pages(REAL(values),
                             static_cast<std::size_t>(length) * sizeof(double));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(shape.m);
    INTEGER(dim)[1] = static_cast<int>(shape.n);
    Rf_setAttrib(values, R_DimSymbol, dim);
    UNPROTECT(2);
    return values;
  });
  Rcpp::Shield<SEXP> guard(result);
  return Rcpp::NumericMatrix(result);
}

}  // namespace

Rcpp::NumericMatrix kernel_linear_cpp(const Rcpp::NumericMatrix& X1,
                                      const Rcpp::NumericMatrix& X2) {
  const KernelShape shape = check_columns(X1, X2);
  Rcpp::NumericMatrix out = allocate_result(shape);
  kandu::kernel_linear(X1.begin(), X2.begin(), shape.m, shape.n, shape.p,
                       out.begin());
  return out;
}

Rcpp::NumericMatrix kernel_rbf_cpp(const Rcpp::NumericMatrix& X1,
                                   const Rcpp::NumericMatrix& X2,
                                   double sigma) {
  const KernelShape shape = check_columns(X1, X2);
  // sigma <= 0 rather than !(sigma > 0): a NaN width is let through and
  // yields a matrix of NaN.
  if (sigma <= 0) {
    Rcpp::stop("`sigma` must be positive");
  }
  Rcpp::NumericMatrix out = allocate_result(shape);
  kandu::kernel_rbf(X1.begin(), X2.begin(), shape.m, shape.n, shape.p, sigma,
                    out.begin());
  return out;
}

Rcpp::NumericMatrix kernel_poly_cpp(const Rcpp::NumericMatrix& X1,
                                    const Rcpp::NumericMatrix& X2,
                                    double offset, int degree) {
  const KernelShape shape = check_columns(X1, X2);
  // An NA degree arrives as the smallest int and fails here.
  if (degree < 1) {
    Rcpp::stop("`degree` must be >= 1");
  }
  Rcpp::NumericMatrix out = allocate_result(shape);
  kandu::kernel_poly(X1.begin(), X2.begin(), shape.m, shape.n, shape.p,
                     offset, static_cast<std::int32_t>(degree), out.begin());
  return out;
}

kandu::KernelParams kernel_params_of(const std::string& kernel_type, double sigma,
                              double offset, int degree) {
  kandu::KernelParams params;
  params.sigma = sigma;
  params.offset = offset;
  params.degree = static_cast<std::int32_t>(degree);
  if (kernel_type == "rbf") {
    params.type = kandu::KernelType::rbf;
    if (sigma <= 0) {
      Rcpp::stop("`sigma` must be positive");
    }
  } else if (kernel_type == "poly") {
    params.type = kandu::KernelType::poly;
    if (degree < 1) {
      Rcpp::stop("`degree` must be >= 1");
    }
  } else if (kernel_type == "linear") {
    params.type = kandu::KernelType::linear;
  } else {
    Rcpp::stop("`kernel_type` must be \"linear\", \"rbf\" or \"poly\"");
  }
  return params;
}

Rcpp::NumericMatrix kernel_matrix_cpp(const Rcpp::NumericMatrix& X1,
                                      const Rcpp::NumericMatrix& X2,
                                      const std::string& kernel_type,
                                      double sigma, double offset, int degree,
                                      int threads) {
  const KernelShape shape = check_columns(X1, X2);
  const kandu::KernelParams params = kernel_params_of(kernel_type, sigma, offset, degree);
  // An NA count arrives as the smallest int and fails here.
  if (threads < 1) {
    Rcpp::stop("`threads` must be >= 1");
  }
  // An allocation that fails (R's result, the packed rows, a thread's
  // stack) stops with the tagged message that the R layer recognises.
  const std::string what = "the kernel matrix of " + std::to_string(shape.m) + " x " +
                           std::to_string(shape.n) + " rows";
  return binding::memory_guarded(what, [&]() {
    Rcpp::NumericMatrix out = allocate_result(shape);
    // The workers only write into out's memory; they never call R. The
    // pool is joined before R sees the result, also when an exception
    // passes: an interrupt, polled from R's thread between tiles, stops
    // the work within a tile's time.
    kandu::ThreadPool pool(threads);
    binding::InterruptPoll interrupts;
    kandu::kernel_matrix_threaded(params, X1.begin(), X2.begin(), shape.m, shape.n,
                                  shape.p, out.begin(), pool,
                                  &binding::InterruptPoll::poll, &interrupts);
    return out;
  });
}

// The .Call entry point of kernel_matrix_cpp, in the shape of the others
// (see entry_points.cpp for why it catches everything and converts
// jump-safe). The scalars are converted in argument order before the call.
RcppExport SEXP _kandu_kernel_matrix_cpp(SEXP X1SEXP, SEXP X2SEXP,
                                         SEXP kernel_typeSEXP, SEXP sigmaSEXP,
                                         SEXP offsetSEXP, SEXP degreeSEXP,
                                         SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X1(
      binding::cast_jump_safe<REALSXP>(X1SEXP));
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X2(
      binding::cast_jump_safe<REALSXP>(X2SEXP));
  const std::string kernel_type = binding::as_jump_safe<std::string>(kernel_typeSEXP);
  const double sigma = binding::as_jump_safe<double>(sigmaSEXP);
  const double offset = binding::as_jump_safe<double>(offsetSEXP);
  const int degree = binding::as_jump_safe<int>(degreeSEXP);
  const int threads = binding::as_jump_safe<int>(threadsSEXP);
  rcpp_result_gen = Rcpp::wrap(kernel_matrix_cpp(X1, X2, kernel_type, sigma,
                                                 offset, degree, threads));
  return rcpp_result_gen;
  END_RCPP
}

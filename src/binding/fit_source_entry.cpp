// Host-facing fit for the R layer over a kernel source (the dense matrix,
// or columns computed on demand with a thread pool), with polling for R's
// interrupts, progress reports, and the final product in the result.
#include <R_ext/Utils.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "binding/interrupt_poll.h"
#include "columns/on_demand_kernel.h"
#include "solver/dense_kernel.h"
#include "solver/fit_monitor.h"
#include "solver/smo_source.h"
#include "solver/working_set.h"
#include "threads/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a fit looks for an interrupt: often enough that Ctrl-C stops it
// at once, rarely enough that the look costs nothing.
constexpr std::chrono::milliseconds kPollEvery{25};

// The fit's monitor in R's thread. R's interrupt check (which also raises
// setTimeLimit()'s errors) and the progress callback run under unwind
// protection: an interrupt or an R error becomes a C++ exception that
// leaves the solver, the kernel and the pool (every worker joined, every
// buffer freed) before the entry point resumes R's jump.
class RMonitor final : public kandu::FitMonitor {
 public:
  // callback: an R function or R_NilValue, kept alive by the caller.
  RMonitor(SEXP callback, double interval_seconds)
      : callback_(callback),
        interval_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(interval_seconds))),
        next_poll_(Clock::now() + kPollEvery),
        next_report_(Clock::now() + interval_) {}

  void passes(const kandu::FitProgress& progress) override {
    const Clock::time_point now = Clock::now();
    if (now >= next_poll_) poll(now);
    if (callback_ != R_NilValue && now >= next_report_) {
      report(progress);
      const Clock::time_point after = Clock::now();
      next_report_ = after + interval_;
      // The callback ran R code, during which the user may have pressed
      // Ctrl-C: answer at once.
      poll(after);
    }
  }

  void working() override {
    const Clock::time_point now = Clock::now();
    if (now >= next_poll_) poll(now);
  }

 private:
  void poll(Clock::time_point now) {
    next_poll_ = now + kPollEvery;
    binding::run_jump_safe([]() { R_CheckUserInterrupt(); });
  }

  void report(const kandu::FitProgress& p) {
    const double values[] = {static_cast<double>(p.passes),
                             p.gap,
                             p.threshold,
                             static_cast<double>(p.active),
                             static_cast<double>(p.coefficients),
                             static_cast<double>(p.reconstructions)};
    const char* names[] = {"passes", "gap", "threshold", "active", "coefficients",
                           "reconstructions"};
    SEXP callback = callback_;
    binding::run_jump_safe([callback, &values, &names]() {
      SEXP vec = PROTECT(Rf_allocVector(REALSXP, 6));
      SEXP vec_names = PROTECT(Rf_allocVector(STRSXP, 6));
      for (int k = 0; k < 6; ++k) {
        REAL(vec)[k] = values[k];
        SET_STRING_ELT(vec_names, k, Rf_mkChar(names[k]));
      }
      Rf_setAttrib(vec, R_NamesSymbol, vec_names);
      SEXP call = PROTECT(Rf_lang2(callback, vec));
      Rf_eval(call, R_GlobalEnv);
      UNPROTECT(3);
    });
  }

  SEXP callback_;
  Clock::duration interval_;
  Clock::time_point next_poll_;
  Clock::time_point next_report_;
};

// A byte count from R's double: whole, at least 0, at most 2^63.
std::uint64_t budget_bytes(double budget) {
  if (!(budget >= 0.0) || !std::isfinite(budget)) {
    Rcpp::stop("`budget` must be a finite number of bytes >= 0");
  }
  constexpr double limit = 9223372036854775808.0;  // 2^63
  return budget >= limit ? static_cast<std::uint64_t>(1) << 63
                         : static_cast<std::uint64_t>(budget);
}

// setup$weights: NULL or empty for an unweighted fit, else N finite case
// weights > 0 (read as doubles).
std::vector<double> read_weights(const Rcpp::List& setup, std::int64_t n) {
  std::vector<double> weights = option_vector(setup, "weights");
  if (weights.empty()) return weights;
  bool valid = static_cast<std::int64_t>(weights.size()) == n;
  for (std::size_t i = 0; valid && i < weights.size(); ++i) {
    valid = std::isfinite(weights[i]) && weights[i] > 0.0;
  }
  if (!valid) {
    Rcpp::stop("`weights` must be NULL or N (= " + std::to_string(n) +
               ") finite numbers > 0");
  }
  return weights;
}

}  // namespace

Rcpp::List kandu_fit_source_rcpp(const Rcpp::NumericMatrix& data,
                                 const Rcpp::NumericVector& y,
                                 const Rcpp::List& opts, const Rcpp::List& setup) {
  const std::int64_t n = data.nrow();
  if (static_cast<std::int64_t>(y.size()) != n) {
    Rcpp::stop("length(y) must equal nrow(data)");
  }
  const std::string storage = option_string(setup, "storage", "");
  const kandu::FitOptions options = read_fit_options(opts);
  check_warm_starts(options, n);
  const int threads = option_int(setup, "threads", 1);
  if (threads < 1) Rcpp::stop("`threads` must be >= 1");
  const std::vector<double> weights = read_weights(setup, n);
  const double* weights_or_null = weights.empty() ? nullptr : weights.data();
  SEXP progress = R_NilValue;
  if (has_option(setup, "progress")) {
    progress = setup[std::string("progress")];
    if (!Rf_isFunction(progress)) Rcpp::stop("`progress` must be a function or NULL");
  }
  kandu::FitResult fit;
  kandu::CurvatureReport curvature;
  std::vector<double> f;
  RMonitor monitor(progress, option_double(setup, "progress_interval", 1.0));
  // The pair solver unless the working-set solver is asked for; both solve
  // the same problem.
  const std::string method = option_string(setup, "solver", "pairs");
  if (method != "pairs" && method != "working-set") {
    Rcpp::stop("`solver` must be \"pairs\" or \"working-set\"");
  }
  const bool working_set = method == "working-set";
  kandu::WorkingSetOptions ws;
  if (has_option(setup, "working_set_size")) {
    ws.size = option_int(setup, "working_set_size", static_cast<int>(ws.size));
    if (ws.size < 2) Rcpp::stop("`working_set_size` must be >= 2");
  }
  if (has_option(setup, "working_set_inner_share")) {
    ws.inner_share = option_double(setup, "working_set_inner_share", ws.inner_share);
    if (!(ws.inner_share >= 0.0 && ws.inner_share < 1.0)) {
      Rcpp::stop("`working_set_inner_share` must be in [0, 1)");
    }
  }
  // The R layer says so only for a kernel matrix it computed from one set
  // of rows (exactly symmetric); a caller's matrix is read in full.
  ws.symmetric_kernel = storage == "dense" && option_bool(setup, "symmetric_kernel", false);
  kandu::WorkingSetReport ws_report;
  // The fit on a kernel source, by the solver asked for.
  auto run = [&](auto& kernel, kandu::ThreadPool& pool) {
    return working_set
               ? kandu::working_set_fit_source(kernel, y.begin(), options, ws, &monitor, &f, &pool,
                                               weights_or_null, &curvature, &ws_report)
               : kandu::smo_fit_source(kernel, y.begin(), options, &monitor, &f, &pool,
                                       weights_or_null, &curvature);
  };

  int threads_used = 1;
  bool on_demand = false;
  kandu::ColumnCacheCounters counters;
  std::int64_t columns = 0;
  if (storage == "dense") {
    if (data.ncol() != n) Rcpp::stop("a dense kernel matrix must be square (N x N)");
    kandu::DenseKernel kernel(data.begin(), n);
    // The threads split the passes' sweeps; they never call R, and the pool
    // ends with this block, also when an interrupt or an error passes.
    kandu::ThreadPool pool(threads);
    fit = run(kernel, pool);
    threads_used = threads;
  } else if (storage == "on-demand") {
    const kandu::KernelParams params = kernel_params_of(
        option_string(setup, "kernel_type", ""), option_double(setup, "sigma", 1.0),
        option_double(setup, "offset", 0.0), option_int(setup, "degree", 2));
    const std::uint64_t budget = budget_bytes(option_double(setup, "budget", 0.0));
    // The workers compute kernel values only; they never call R. The pool
    // and the kernel (its cache and packed features) end with this block,
    // also when an interrupt or an error passes.
    kandu::ThreadPool pool(threads);
    kandu::OnDemandKernel kernel(data.begin(), n, data.ncol(), params, pool, budget);
    fit = run(kernel, pool);
    counters = kernel.cache().counters();
    columns = kernel.cache().capacity();
    threads_used = threads;
    on_demand = true;
  } else {
    Rcpp::stop("`storage` must be \"dense\" or \"on-demand\"");
  }

  // The R objects are made only now that the solver has finished.
  std::vector<NamedElement> elements = fit_result_elements(fit, options.trace);
  elements.emplace_back("f", Rcpp::NumericVector(f.begin(), f.end()));
  elements.emplace_back("storage", Rcpp::wrap(storage));
  elements.emplace_back("threads", Rcpp::wrap(threads_used));
  elements.emplace_back("method", Rcpp::wrap(method));
  // Working sets solved (0 for the pair solver), as a double: it may pass
  // R's integer range.
  elements.emplace_back("working_sets",
                        Rcpp::wrap(static_cast<double>(ws_report.outer_iterations)));
  Rcpp::RObject cache;  // NULL for the dense matrix
  if (on_demand) {
    Rcpp::NumericVector c = Rcpp::NumericVector::create(
        Rcpp::Named("requests") = static_cast<double>(counters.requests),
        Rcpp::Named("hits") = static_cast<double>(counters.hits),
        Rcpp::Named("computed") = static_cast<double>(counters.computed),
        Rcpp::Named("columns") = static_cast<double>(columns));
    cache = c;
  }
  elements.emplace_back("cache", cache);
  // Counts as doubles: they may pass R's integer range.
  elements.emplace_back("nonpositive_curvature",
                        Rcpp::wrap(static_cast<double>(curvature.nonpositive_steps)));
  elements.emplace_back("negative_curvature",
                        Rcpp::wrap(static_cast<double>(curvature.negative_steps)));
  elements.emplace_back("min_relative_curvature", Rcpp::wrap(curvature.min_relative_curvature));
  elements.emplace_back("min_diagonal", Rcpp::wrap(curvature.min_diagonal));
  elements.emplace_back("negative_diagonal",
                        Rcpp::wrap(static_cast<double>(curvature.negative_diagonal)));
  return named_list(elements);
}

// The .Call entry point, in the shape of the others (see entry_points.cpp
// for why it catches everything and converts jump-safe).
RcppExport SEXP _kandu_kandu_fit_source_rcpp(SEXP dataSEXP, SEXP ySEXP,
                                             SEXP optsSEXP, SEXP setupSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type data(
      binding::cast_jump_safe<REALSXP>(dataSEXP));
  Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type y(
      binding::cast_jump_safe<REALSXP>(ySEXP));
  Rcpp::traits::input_parameter<const Rcpp::List&>::type opts(optsSEXP);
  Rcpp::traits::input_parameter<const Rcpp::List&>::type setup(setupSEXP);
  // A failed allocation (the solver's vectors, the cache, a thread) stops
  // with the tagged message that the R layer recognises.
  rcpp_result_gen = binding::memory_guarded(
      "the fit of " + std::to_string(Rf_xlength(ySEXP)) + " rows",
      [&]() { return Rcpp::wrap(kandu_fit_source_rcpp(data, y, opts, setup)); });
  return rcpp_result_gen;
  END_RCPP
}

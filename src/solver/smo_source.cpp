// smo_fit over a kernel-column source, with a monitor and the final product.
#include "solver/smo_source.h"

#include <cmath>
#include <limits>

#include "solver/smo_state.h"
#include "solver/source_support.h"
#include "solver/smo_sweep.h"
#include "solver/sweep_threads.h"

namespace kandu {

// Runs a whole fit over a kernel-column source: set-up, the monitored loop, then the final
// product, all sharing one local SolverState. The curvature report copies counters the loop
// gathered and scans the diagonal that set-up stored, so it must come after both.
void report_curvature(const SolverState& s, CurvatureReport* report) {
  report->nonpositive_steps = s.nonpositive_steps;
  report->negative_steps = s.negative_steps;
  report->min_relative_curvature = s.min_relative_curvature;
  double smallest = std::numeric_limits<double>::infinity();
  std::int64_t negative = 0;
  for (const double d : s.kdiag) {
    // Once smallest is NaN, no later number compares below it: {1, NaN, -2} gives NaN, while the
    // negative count still reaches 1.
    if (d < smallest || std::isnan(d)) smallest = d;  // a NaN entry shows as NaN
    negative += d < 0.0;
  }
  report->min_diagonal = smallest;
  report->negative_diagonal = negative;
}

template <class Kernel>
FitResult smo_fit_source(Kernel& kernel, const double* y, const FitOptions& opts,
                         FitMonitor* monitor, std::vector<double>* f, ThreadPool* pool,
                         const double* weights, CurvatureReport* curvature) {
  const WorkingHook<Kernel> hook(kernel, monitor);
  FitResult result;
  SolverState state;
  setup_state(state, kernel, y, opts, weights);
  SweepThreads threads(pool, kernel.rows());
  // The monitored build is needed even without a monitor: the other one drops the threads and
  // records no curvature.
  run_loop<Kernel, true>(state, kernel, detect_sweep_isa(), monitor, &threads);
  if (curvature != nullptr) report_curvature(state, curvature);
  finish(state, kernel, result, f);
  return result;
}

// The header declares these extern, so another kernel type needs instantiations here and of
// run_loop, setup_state and recompute_margins.
template FitResult smo_fit_source<DenseKernel>(DenseKernel&, const double*, const FitOptions&,
                                               FitMonitor*, std::vector<double>*,
                                               ThreadPool*, const double*, CurvatureReport*);
template FitResult smo_fit_source<OnDemandKernel>(OnDemandKernel&, const double*,
                                                  const FitOptions&, FitMonitor*,
                                                  std::vector<double>*, ThreadPool*,
                                                  const double*, CurvatureReport*);

}  // namespace kandu

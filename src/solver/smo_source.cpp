// smo_fit over a kernel-column source, with a monitor and the final product.
#include "solver/smo_source.h"

#include <type_traits>

#include "solver/smo_state.h"
#include "solver/smo_sweep.h"
#include "solver/sweep_threads.h"

namespace kandu {

namespace {

void monitor_working(void* monitor) { static_cast<FitMonitor*>(monitor)->working(); }

// While a fit runs, the products of an on-demand kernel report to the
// fit's monitor between their blocks of rows; the hook is removed on every
// way out.
template <class Kernel>
class WorkingHook {
 public:
  WorkingHook(Kernel& kernel, FitMonitor* monitor) : kernel_(kernel) {
    if constexpr (std::is_same_v<Kernel, OnDemandKernel>) {
      if (monitor != nullptr) kernel_.set_between_blocks(monitor_working, monitor);
    }
  }
  ~WorkingHook() {
    if constexpr (std::is_same_v<Kernel, OnDemandKernel>) {
      kernel_.set_between_blocks(nullptr, nullptr);
    }
  }
  WorkingHook(const WorkingHook&) = delete;
  WorkingHook& operator=(const WorkingHook&) = delete;

 private:
  Kernel& kernel_;
};

}  // namespace

template <class Kernel>
FitResult smo_fit_source(Kernel& kernel, const double* y, const FitOptions& opts,
                         FitMonitor* monitor, std::vector<double>* f, ThreadPool* pool) {
  const WorkingHook<Kernel> hook(kernel, monitor);
  FitResult result;
  SolverState state;
  setup_state(state, kernel, y, opts);
  SweepThreads threads(pool, kernel.rows());
  run_loop<Kernel, true>(state, kernel, detect_sweep_isa(), monitor, &threads);
  finish(state, kernel, result, f);
  return result;
}

template FitResult smo_fit_source<DenseKernel>(DenseKernel&, const double*, const FitOptions&,
                                               FitMonitor*, std::vector<double>*,
                                               ThreadPool*);
template FitResult smo_fit_source<OnDemandKernel>(OnDemandKernel&, const double*,
                                                  const FitOptions&, FitMonitor*,
                                                  std::vector<double>*, ThreadPool*);

}  // namespace kandu

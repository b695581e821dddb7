// What the fits over a kernel-column source share whatever loop they run:
// the monitor's hook into an on-demand kernel's products, and the
// curvature report. Private to src/solver.
#ifndef KANDU_SOLVER_SOURCE_SUPPORT_H
#define KANDU_SOLVER_SOURCE_SUPPORT_H

#include <type_traits>

#include "columns/on_demand_kernel.h"
#include "solver/fit_monitor.h"
#include "solver/smo_source.h"
#include "solver/smo_state.h"

namespace kandu {

inline void monitor_working(void* monitor) { static_cast<FitMonitor*>(monitor)->working(); }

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

// The diagonal's part of the curvature report (the loop records the
// steps' part in the state).
void report_curvature(const SolverState& s, CurvatureReport* report);

}  // namespace kandu

#endif  // KANDU_SOLVER_SOURCE_SUPPORT_H

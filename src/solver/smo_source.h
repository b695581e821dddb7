// The solver over a kernel-column source chosen at compile time: the dense
// matrix, or columns computed on demand within a byte budget; with a
// monitor that hears of the fit as it runs, and the final product returned.
#ifndef KANDU_SOLVER_SMO_SOURCE_H
#define KANDU_SOLVER_SMO_SOURCE_H

#include <cstdint>
#include <vector>

#include "columns/on_demand_kernel.h"
#include "solver/dense_kernel.h"
#include "solver/fit_monitor.h"
#include "solver/smo.h"
#include "threads/thread_pool.h"

namespace kandu {

// smo_fit on the kernel matrix of `kernel` (kernel.rows() samples), reading
// it only through the kernel's columns, diagonal and full product. With
// the same values and the same product (DenseKernel on Omega; or
// OnDemandKernel, whose values and product equal the dense matrix's and the
// reference BLAS's whenever the kernel values are finite), the result has
// the bits of smo_fit(Omega, ...): every coefficient, b, the pass count and
// every history; so does *f.
//   y: kernel.rows() targets, read only.
//   monitor: may be null; see FitMonitor. An exception it throws leaves
//     this function unchanged (nothing is kept).
//   f: when not null, receives the final product K (alpha - alpha_star),
//     from which the fitted values are f + b.
//   pool: when not null, the threads to split each pass's sweeps across
//     (SweepThreads; the same bits); it may be the on-demand kernel's own.
// Throws what smo_fit throws, and what the kernel throws.
template <class Kernel>
FitResult smo_fit_source(Kernel& kernel, const double* y, const FitOptions& opts,
                         FitMonitor* monitor, std::vector<double>* f,
                         ThreadPool* pool = nullptr);

extern template FitResult smo_fit_source<DenseKernel>(DenseKernel&, const double*,
                                                      const FitOptions&, FitMonitor*,
                                                      std::vector<double>*, ThreadPool*);
extern template FitResult smo_fit_source<OnDemandKernel>(OnDemandKernel&, const double*,
                                                         const FitOptions&, FitMonitor*,
                                                         std::vector<double>*, ThreadPool*);

}  // namespace kandu

#endif  // KANDU_SOLVER_SMO_SOURCE_H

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

// What a fit met of its kernel's curvature, so that a caller can tell an
// indefinite kernel (on which the loop still "converges", to a point that
// is no optimum) from a positive semi-definite one. A pair step's
// curvature is eta = K_ii - 2 K_ij + K_jj; on eta <= 0 the step goes to
// the nearer bound. A positive semi-definite kernel gives eta >= 0 up to
// rounding: exactly 0 for duplicated rows, about -1e-16 times the entries
// for collinear rows of a linear kernel; the relative value below tells
// these from a truly negative curvature, which is of the entries' order.
struct CurvatureReport {
  std::int64_t nonpositive_steps = 0;  // pair steps taken on eta <= 0
  std::int64_t negative_steps = 0;     // pair steps taken on eta < 0
  // Smallest eta / (|K_ii| + 2 |K_ij| + |K_jj|) over the pair steps taken
  // (in [-1, 1]; 0 when eta is 0); +infinity when no step was taken.
  double min_relative_curvature = 0.0;
  // Smallest diagonal entry K_ii (+infinity for no sample), and how many
  // diagonal entries are negative: a kernel matrix with one is indefinite.
  double min_diagonal = 0.0;
  std::int64_t negative_diagonal = 0;
};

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
//   weights: null (unweighted), or kernel.rows() finite case weights
//     w_i > 0 (not checked here): sample i's box becomes (100 C w_i) / y_i,
//     the box of w_i copies of the sample (w_i = 1: the unweighted fit's
//     bits; C / 2^k with weights 2^k w: the bits of C with w). Nothing
//     else of the fit depends on the weights.
//   curvature: when not null, receives what the fit met of the kernel's
//     curvature (recording it changes no bit of the fit).
// Throws what smo_fit throws, and what the kernel throws.
template <class Kernel>
FitResult smo_fit_source(Kernel& kernel, const double* y, const FitOptions& opts,
                         FitMonitor* monitor, std::vector<double>* f,
                         ThreadPool* pool = nullptr, const double* weights = nullptr,
                         CurvatureReport* curvature = nullptr);

extern template FitResult smo_fit_source<DenseKernel>(DenseKernel&, const double*,
                                                      const FitOptions&, FitMonitor*,
                                                      std::vector<double>*, ThreadPool*,
                                                      const double*, CurvatureReport*);
extern template FitResult smo_fit_source<OnDemandKernel>(OnDemandKernel&, const double*,
                                                         const FitOptions&, FitMonitor*,
                                                         std::vector<double>*, ThreadPool*,
                                                         const double*, CurvatureReport*);

}  // namespace kandu

#endif  // KANDU_SOLVER_SMO_SOURCE_H

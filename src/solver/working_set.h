// The working-set solver: the same dual problem as smo_fit_source, solved
// by moving many coefficients per outer iteration with the kernel values
// of a block of samples in hand.
#ifndef KANDU_SOLVER_WORKING_SET_H
#define KANDU_SOLVER_WORKING_SET_H

#include <cstdint>
#include <vector>

#include "columns/on_demand_kernel.h"
#include "solver/dense_kernel.h"
#include "solver/fit_monitor.h"
#include "solver/smo.h"
#include "solver/smo_source.h"
#include "solver/smo_sweep.h"
#include "threads/thread_pool.h"

namespace kandu {

// How the working-set solver cuts its work. The defaults are the fastest
// measured (bench/working-set.md); no value changes what the fit solves,
// only the path to it.
struct WorkingSetOptions {
  // Samples per working set (q); 0 for working_set_size(n, 0). Both
  // coefficients of a sample share its kernel column, so a set of q
  // samples holds 2 q coefficients.
  std::int64_t size = 0;
  // The inner solve stops when the set's own gap has fallen to this share
  // of the whole problem's gap (or meets the stopping rule) ...
  double inner_share = 0.1;
  // ... or after this many pair steps per sample of the set.
  std::int64_t inner_steps_per_sample = 20;
  // The build of the vector sweeps that run the steps inside a set; every
  // build gives the same bits.
  SweepIsa sweeps = detect_sweep_isa();
  // The dense kernel matrix is symmetric to the bit (K(i, j) and K(j, i)
  // the same double, as in a kernel matrix computed from one set of rows):
  // a set's block is then read from the matrix on and above its diagonal
  // only, half the scattered reads. Never set for a matrix of unknown
  // origin; it changes nothing on demand.
  bool symmetric_kernel = false;
};

// The set size for n samples: `requested` when positive, otherwise n / 4
// within [256, 1024]. Larger sets take fewer outer iterations, fewer pair
// steps and fewer columns in the gradient updates, while a step's sweeps
// of the set stay cheap next to them (bench/working-set.md).
std::int64_t working_set_size(std::int64_t n, std::int64_t requested);

// Bytes the working-set solver allocates besides the state it shares with
// the pair solver, for n rows of p features and sets of q samples: its
// ranked candidate lists (both coefficients of every sample, 2 n entries
// each), its set flags, and the set's kernel block, vectors and packed rows
// (q as in WorkingSetOptions::size).
double working_set_own_bytes(std::int64_t n, std::int64_t p, std::int64_t q);

// What the working-set solver did, besides the FitResult.
struct WorkingSetReport {
  std::int64_t outer_iterations = 0;  // working sets solved
  std::int64_t pair_steps = 0;        // pair steps inside them
  std::int64_t columns_moved = 0;     // kernel columns in the gradient updates
  std::int64_t reconstructions = 0;   // full products taken to confirm a stop
};

// The fit of smo_fit_source's problem (same boxes, tube, equality
// constraint, case weights and warm start) by working sets:
//
//  1. every margin is current; the maximal violating pair (i, j0) is found
//     over all coefficients, and the stopping rule delta <= tol max(y_i,
//     y_j0) is tested. A stop is confirmed on margins recomputed by the
//     full product (kernel.product), so the rule holds on the exact
//     margins of the result; otherwise the loop goes on from them.
//  2. the working set: i, j0, the samples with the largest up-set values
//     and the low-set samples with the largest second-order gain against i
//     (the pair solver's partner rule), q samples in all, in ascending
//     order.
//  3. their q x q kernel block is gathered, and pair steps (maximal
//     violating pair within the set, partner by second-order gain, the
//     analytic step with the same room, step length and clipping) run on
//     it until the set's gap falls to inner_share of the outer gap or the
//     stopping rule, or the step cap.
//  4. f = K (alpha - alpha_star) is updated once for the columns whose
//     coefficient difference moved, in ascending sample order (each row's
//     sum in that order, rounded at every addition: the same bits on any
//     number of threads, in any grouping of the columns), and every margin
//     is recomputed from f.
//
// Every coefficient stays in the selection (no freezing): a coefficient at
// its bound that does not violate is never chosen, which is what freezing
// buys the pair solver. Results are bit-identical for any thread count,
// for the dense and the on-demand kernel (whose values and product are the
// dense matrix's) and for any cache budget.
//
// FitResult: iterations counts pair steps plus the outer checks that took
// no step (a stop, confirmed or not), capped by max_iter; joint_updates
// and k2_fallbacks are 0 and the rates -1; with trace, one history entry
// per outer iteration (its delta, and 2N active coefficients).
template <class Kernel>
FitResult working_set_fit_source(Kernel& kernel, const double* y, const FitOptions& opts,
                                 const WorkingSetOptions& ws, FitMonitor* monitor,
                                 std::vector<double>* f, ThreadPool* pool = nullptr,
                                 const double* weights = nullptr,
                                 CurvatureReport* curvature = nullptr,
                                 WorkingSetReport* report = nullptr);

extern template FitResult working_set_fit_source<DenseKernel>(
    DenseKernel&, const double*, const FitOptions&, const WorkingSetOptions&, FitMonitor*,
    std::vector<double>*, ThreadPool*, const double*, CurvatureReport*, WorkingSetReport*);
extern template FitResult working_set_fit_source<OnDemandKernel>(
    OnDemandKernel&, const double*, const FitOptions&, const WorkingSetOptions&, FitMonitor*,
    std::vector<double>*, ThreadPool*, const double*, CurvatureReport*, WorkingSetReport*);

}  // namespace kandu

#endif  // KANDU_SOLVER_WORKING_SET_H

// Finish of a fit: final margins, intercept, usage rates of the joint step,
// and the hand-over of the working vectors to the result.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "columns/on_demand_kernel.h"
#include "solver/dense_kernel.h"
#include "solver/smo_state.h"

namespace kandu {

namespace {

// Mean selection value of the free coefficients; without any, the midpoint
// of the bounds that the coefficients at a bound put on b.
double intercept(const SolverState& s) {
  const std::int64_t n = s.n;
  if (n == 0) return 0.0;
  const double* alpha = s.alpha.data();
  const double* alpha_star = s.alpha_star.data();
  const double* box = s.box.data();
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();

  long double sum = 0.0L;  // many terms of similar size: extended precision
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double upper = box[i] - bound_margin;
    if (alpha[i] > bound_margin && alpha[i] < upper) {
      sum += lo[i];
      ++count;
    }
    if (alpha_star[i] > bound_margin && alpha_star[i] < upper) {
      sum += hi[i];
      ++count;
    }
  }
  if (count >= 1) return static_cast<double>(sum / static_cast<long double>(count));

  constexpr double inf = std::numeric_limits<double>::infinity();
  double ub = -inf, lb = inf;
  bool has_ub = false, has_lb = false;
  for (std::int64_t i = 0; i < n; ++i) {
    const double upper = box[i] - bound_margin;
    if (alpha[i] < upper) {
      has_ub = true;
      ub = std::max(ub, lo[i]);
    }
    if (alpha_star[i] > bound_margin) {
      has_ub = true;
      ub = std::max(ub, hi[i]);
    }
    if (alpha[i] > bound_margin) {
      has_lb = true;
      lb = std::min(lb, lo[i]);
    }
    if (alpha_star[i] < upper) {
      has_lb = true;
      lb = std::min(lb, hi[i]);
    }
  }
  if (has_ub && has_lb) return (lb + ub) * 0.5;
  if (has_ub) return ub;
  if (has_lb) return lb;
  return 0.0;
}

std::int64_t count_used(const std::vector<std::uint8_t>& used, std::int64_t from,
                        std::int64_t to) {
  std::int64_t c = 0;
  for (std::int64_t k = from; k < to; ++k) c += used[k] == 1;
  return c;
}

}  // namespace

template <class Kernel>
void finish(SolverState& s, Kernel& kernel, FitResult& result, std::vector<double>* f) {
  // A fit that converges in the pass after a reconstruction, with nothing
  // moved since, has its final product already: the same product of the
  // same coefficients, so the same bits.
  if (!s.f_fresh) recompute_margins(s, kernel);
  result.b = intercept(s);
  result.converged = s.converged;
  result.iterations = s.iter;
  result.joint_updates = s.joint_updates;
  result.k2_fallbacks = s.k2_fallbacks;

  const std::int64_t tried = s.joint_updates + s.k2_fallbacks;
  if (s.opts->block_k4_enabled && tried > 0) {
    const std::int64_t iter = s.iter;
    result.decoupling_rate =
        static_cast<double>(s.joint_updates) / static_cast<double>(tried);
    // Windows count passes, reconstruction and converging passes included.
    std::int64_t early = static_cast<std::int64_t>(std::ceil(static_cast<double>(iter) * 0.25));
    early = std::min(std::max<std::int64_t>(early, 50), iter);
    result.early_phase_decoupling_rate =
        static_cast<double>(count_used(s.block_used, 0, early)) / static_cast<double>(early);
    std::int64_t start =
        static_cast<std::int64_t>(std::ceil((static_cast<double>(iter) * 3.0) * 0.25));
    start = std::max<std::int64_t>(start, 50);
    if (start <= iter) {
      result.late_phase_decoupling_rate =
          static_cast<double>(count_used(s.block_used, start - 1, iter)) /
          static_cast<double>(iter - start + 1);
    }
  }

  result.alpha = std::move(s.alpha);
  result.alpha_star = std::move(s.alpha_star);
  result.delta_history = std::move(s.delta_history);
  result.active_history = std::move(s.active_history);
  if (f != nullptr) *f = std::move(s.f_vec);
}

void finish(SolverState& s, FitResult& result) {
  DenseKernel kernel(s.Omega, s.n);
  finish(s, kernel, result, nullptr);
}

template void finish<DenseKernel>(SolverState&, DenseKernel&, FitResult&, std::vector<double>*);
template void finish<OnDemandKernel>(SolverState&, OnDemandKernel&, FitResult&,
                                     std::vector<double>*);

}  // namespace kandu

// The plain reference solver (see plain_solver.h).
#include "plain_solver.h"

#include <algorithm>
#include <limits>

namespace kandu_test {

using kandu::SolverState;

// Membership is read from the coefficients as they stand, so the lists go stale after a move. A
// coefficient more than bound_margin from both ends of its box is in both its up and its low list;
// one at 0 is only in the up list, one at its box only in the low list.
PlainLists plain_lists(const SolverState& s) {
  PlainLists l;
  for (std::int64_t k = 0; k < s.n; ++k)
    if (s.active_alpha[k] != 0) l.active_alpha.push_back(k);
  for (std::int64_t k = 0; k < s.n; ++k)
    if (s.active_star[k] != 0) l.active_star.push_back(k);
  for (std::int64_t k : l.active_alpha) {
    if (s.alpha[k] < s.box[k] - kandu::bound_margin) l.up_alpha.push_back(k);
    if (s.alpha[k] > kandu::bound_margin) l.low_alpha.push_back(k);
  }
  for (std::int64_t k : l.active_star) {
    if (s.alpha_star[k] > kandu::bound_margin) l.low_star.push_back(k);
    if (s.alpha_star[k] < s.box[k] - kandu::bound_margin) l.up_star.push_back(k);
  }
  return l;
}

namespace {

std::int64_t size_of(const IndexList& l) { return static_cast<std::int64_t>(l.size()); }

}  // namespace

bool plain_two_variable_step(SolverState& s, const PlainLists& l, const kandu::PassPair& pair) {
  kandu::StepLength step;
  if (!kandu::step_length(s, pair, s.column(pair.i), &step)) return false;
  kandu::BlockK4Result joint;
  if (s.opts->block_k4_enabled) {
    // Chosen on the selection values and coefficients from before the move.
    joint = kandu::try_block_k4(
        s.n, s.Omega, pair.i, pair.j, pair.i_is_alpha, pair.j_is_alpha, step.eta_ij,
        step.gap_ij, s.column(pair.i), s.column(pair.j), s.kdiag.data(), s.lo_margin.data(),
        s.hi_margin.data(), s.alpha.data(), s.alpha_star.data(), s.box.data(),
        l.up_alpha.data(), size_of(l.up_alpha), l.low_star.data(), size_of(l.low_star),
        l.low_alpha.data(), size_of(l.low_alpha), l.up_star.data(), size_of(l.up_star),
        s.tol_abs, s.opts->alpha_couple);
  }
  // The lists in l date from before this move; below, only their active members are used, and a
  // move of coefficients leaves those flags' lists usable.
  const kandu::MarginChange c =
      kandu::move_pairs(s, pair, step.t, joint, s.column(pair.i), s.column(pair.j),
                        joint.found ? s.column(joint.q) : nullptr);
  // Frozen samples are left out, so their margins go stale until plain_loop recomputes them. The
  // two pairs are subtracted one after the other; merging them into one expression could round
  // differently.
  for (std::int64_t k : l.active_alpha) {
    s.lo_margin[k] -= (c.col_i[k] - c.col_j[k]) * c.t;
    if (c.pairs == 2) s.lo_margin[k] -= (c.col_p[k] - c.col_q[k]) * c.s;
  }
  for (std::int64_t k : l.active_star) {
    s.hi_margin[k] -= (c.col_i[k] - c.col_j[k]) * c.t;
    if (c.pairs == 2) s.hi_margin[k] -= (c.col_p[k] - c.col_q[k]) * c.s;
  }
  return true;
}

// Each pass picks i, measures the gap to j0, then picks a partner j and moves the pair. Only a
// small gap with nothing frozen sets converged; the other exits leave it as it was.
void plain_loop(SolverState& s) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const kandu::FitOptions& o = *s.opts;
  if (o.max_iter <= 0) return;
  // Taken once for all passes, so the margin vectors must not reallocate while the loop runs.
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  for (;;) {
    const PlainLists l = plain_lists(s);
    if ((l.up_alpha.empty() && l.low_star.empty()) || (l.low_alpha.empty() && l.up_star.empty()))
      return;
    // i: the largest value of the up set, the alpha side winning ties.
    std::int64_t ua = -1, ls = -1;
    // The lists ascend and the comparison is strict, so equal values keep the lowest index.
    for (std::int64_t k : l.up_alpha)
      if (ua < 0 || lo[k] > lo[ua]) ua = k;
    for (std::int64_t k : l.low_star)
      if (ls < 0 || hi[k] > hi[ls]) ls = k;
    kandu::PassPair pair;
    if (ua < 0) {
      pair.i = ls;
      pair.i_is_alpha = false;
    } else if (ls < 0 || lo[ua] >= hi[ls]) {
      pair.i = ua;
      pair.i_is_alpha = true;
    } else {
      pair.i = ls;
      pair.i_is_alpha = false;
    }
    pair.m_up = pair.i_is_alpha ? lo[pair.i] : hi[pair.i];
    // j0: the smallest of the low set, low_alpha scanned first.
    std::int64_t j0 = -1;
    double m_low = 0.0;
    for (std::int64_t k : l.low_alpha) {
      if (j0 < 0 || lo[k] < m_low) {
        j0 = k;
        m_low = lo[k];
      }
    }
    for (std::int64_t k : l.up_star) {
      // Strict again: if low_alpha gave 0.2, an up_star value of 0.2 does not replace it.
      if (j0 < 0 || hi[k] < m_low) {
        j0 = k;
        m_low = hi[k];
      }
    }
    const double delta = pair.m_up - m_low;
    if (o.trace) kandu::record_trace(s, delta);
    // The tolerance scales with the larger y of the two: with tol 0.001 and y 200 and 50, the gap
    // must be at most 0.2.
    if (delta <= o.tol * std::max(s.y[pair.i], s.y[j0])) {
      if (s.active_count == 2 * s.n) {
        s.converged = true;
        return;
      }
      // The gap was small only among the active coefficients. Margins are recomputed before
      // everything is made active again, so that the next pass tests the gap over all 2n; this
      // counts as an iteration.
      kandu::recompute_margins(s);
      std::fill(s.freeze_count_alpha.begin(), s.freeze_count_alpha.end(), 0);
      std::fill(s.freeze_count_star.begin(), s.freeze_count_star.end(), 0);
      std::fill(s.active_alpha.begin(), s.active_alpha.end(), 1);
      std::fill(s.active_star.begin(), s.active_star.end(), 1);
      s.active_count = 2 * s.n;
      if (s.iter >= o.max_iter) return;
      ++s.iter;
      continue;
    }
    // Partner: every candidate scored, strictly greater replaces.
    const double* col_i = s.column(pair.i);
    double best = -inf;
    std::int64_t j = -1;
    bool j_is_alpha = true;
    // Scores a candidate by squared gap over curvature: a gap of 0.6 with curvature 1 - 2 * 0.75 +
    // 1 = 0.5 gives 0.72. The floor bounds the divisor from below when the columns nearly
    // coincide. The negated test also drops a NaN margin.
    auto consider = [&](std::int64_t k, double m, bool is_alpha) {
      if (!(m < pair.m_up - s.tol_abs)) return;
      const double d = pair.m_up - m;
      const double score = (d * d) / std::max(kandu::curvature_floor,
                                              (col_i[pair.i] - 2.0 * col_i[k]) + s.kdiag[k]);
      if (score > best) {
        best = score;
        j = k;
        j_is_alpha = is_alpha;
      }
    };
    for (std::int64_t k : l.low_alpha) consider(k, lo[k], true);
    for (std::int64_t k : l.up_star) consider(k, hi[k], false);
    // Reached when no candidate lies more than tol_abs below m_up although the gap exceeds the
    // relative tolerance.
    if (j < 0) {
      j = j0;
      j_is_alpha = s.active_alpha[j0] != 0 && s.alpha[j0] > kandu::bound_margin;
    }
    pair.j = j;
    pair.j_is_alpha = j_is_alpha;
    pair.m_j = j_is_alpha ? lo[j] : hi[j];

    if (!plain_two_variable_step(s, l, pair)) return;
    // m_up and m_low are the values from before the step just taken.
    if (s.iter % s.check_interval == 0) kandu::freeze_check(s, pair.m_up, m_low);
    if (s.iter >= o.max_iter) return;
    ++s.iter;
  }
}

kandu::FitResult plain_fit(const double* omega, std::int64_t n, const double* y,
                           const kandu::FitOptions& o) {
  kandu::FitResult r;
  SolverState s;
  // Must come first: plain_loop dereferences s.opts at once.
  kandu::setup_state(s, omega, n, y, o);
  plain_loop(s);
  kandu::finish(s, r);
  return r;
}

}  // namespace kandu_test

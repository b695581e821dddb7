// smo_fit and its main loop: index lists, maximal violating pair, stopping
// rule with reconstruction, second-order partner, end-of-pass stage.
#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/smo_state.h"

namespace kandu {

namespace {

// Stage 1 of a pass: refills the six index lists in ascending order with one
// sweep over the samples.
void rebuild_lists(SolverState& s) {
  const std::int64_t n = s.n;
  std::int64_t* aai = s.active_alpha_idx.idx.data();
  std::int64_t* asi = s.active_star_idx.idx.data();
  std::int64_t* ua = s.up_alpha.idx.data();
  std::int64_t* la = s.low_alpha.idx.data();
  std::int64_t* us = s.up_star.idx.data();
  std::int64_t* ls = s.low_star.idx.data();
  std::int64_t n_aa = 0, n_as = 0, n_ua = 0, n_la = 0, n_us = 0, n_ls = 0;
  const double* alpha = s.alpha.data();
  const double* alpha_star = s.alpha_star.data();
  const double* box = s.box.data();
  for (std::int64_t k = 0; k < n; ++k) {
    const double upper = box[k] - bound_margin;
    if (s.active_alpha[k]) {
      aai[n_aa++] = k;
      ua[n_ua] = k;
      n_ua += alpha[k] < upper;
      la[n_la] = k;
      n_la += alpha[k] > bound_margin;
    }
    if (s.active_star[k]) {
      asi[n_as++] = k;
      ls[n_ls] = k;
      n_ls += alpha_star[k] > bound_margin;
      us[n_us] = k;
      n_us += alpha_star[k] < upper;
    }
  }
  s.active_alpha_idx.size = n_aa;
  s.active_star_idx.size = n_as;
  s.up_alpha.size = n_ua;
  s.low_alpha.size = n_la;
  s.up_star.size = n_us;
  s.low_star.size = n_ls;
}

// First element wins, later ones only when strictly greater: ties go to the
// lowest sample index. Returns -1 for an empty list.
std::int64_t argmax_first(const IndexList& list, const double* value) {
  std::int64_t best = -1;
  double best_value = 0.0;
  for (std::int64_t t = 0; t < list.size; ++t) {
    const std::int64_t k = list.idx[t];
    if (best < 0 || value[k] > best_value) {
      best = k;
      best_value = value[k];
    }
  }
  return best;
}

// Second-order partner of i among the low set: largest
// (m_up - m_k)^2 / max(1e-12, curvature) over the k with m_k < threshold.
// Scores that are not numbers never win. Returns false when nothing wins.
bool choose_partner(const SolverState& s, std::int64_t i, double m_up,
                    std::int64_t* j, bool* j_is_alpha) {
  const double threshold = m_up - s.tol_abs;
  const double* col_i = s.column(i);
  const double k_ii = col_i[i];
  const double* kdiag = s.kdiag.data();
  double best_score = -std::numeric_limits<double>::infinity();
  std::int64_t best = -1;
  bool best_is_alpha = true;
  const double* lo = s.lo_margin.data();
  for (std::int64_t t = 0; t < s.low_alpha.size; ++t) {
    const std::int64_t k = s.low_alpha.idx[t];
    const double m_k = lo[k];
    if (m_k < threshold) {
      const double curvature = (k_ii - 2.0 * col_i[k]) + kdiag[k];
      const double d = m_up - m_k;
      const double score = (d * d) / std::max(curvature_floor, curvature);
      if (score > best_score) {
        best_score = score;
        best = k;
        best_is_alpha = true;
      }
    }
  }
  const double* hi = s.hi_margin.data();
  for (std::int64_t t = 0; t < s.up_star.size; ++t) {
    const std::int64_t k = s.up_star.idx[t];
    const double m_k = hi[k];
    if (m_k < threshold) {
      const double curvature = (k_ii - 2.0 * col_i[k]) + kdiag[k];
      const double d = m_up - m_k;
      const double score = (d * d) / std::max(curvature_floor, curvature);
      if (score > best_score) {
        best_score = score;
        best = k;
        best_is_alpha = false;
      }
    }
  }
  if (best < 0) return false;
  *j = best;
  *j_is_alpha = best_is_alpha;
  return true;
}

}  // namespace

void record_trace(SolverState& s, double delta) {
  s.delta_history.push_back(delta);
  s.active_history.push_back(static_cast<std::int32_t>(s.active_count));
}

void run_loop(SolverState& s) {
  const FitOptions& opts = *s.opts;
  if (opts.max_iter <= 0) return;  // no pass: iter stays 0
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();

  for (;;) {
    rebuild_lists(s);
    const bool up_empty = s.up_alpha.size == 0 && s.low_star.size == 0;
    const bool low_empty = s.low_alpha.size == 0 && s.up_star.size == 0;
    if (up_empty || low_empty) return;  // nothing to pair: not converged

    // Maximal violating pair. i: the largest selection value of the up set,
    // the alpha side winning ties; an empty low_star counts as -infinity, so
    // the up_alpha winner is taken then, even when its value is NaN.
    PassPair pair;
    const std::int64_t best_ua = argmax_first(s.up_alpha, lo);
    const std::int64_t best_ls = argmax_first(s.low_star, hi);
    if (best_ua < 0) {
      pair.i = best_ls;
      pair.i_is_alpha = false;
    } else if (best_ls < 0 || lo[best_ua] >= hi[best_ls]) {
      pair.i = best_ua;
      pair.i_is_alpha = true;
    } else {
      pair.i = best_ls;
      pair.i_is_alpha = false;
    }
    pair.m_up = pair.i_is_alpha ? lo[pair.i] : hi[pair.i];

    // j0: the smallest selection value of the low set, one scan over
    // low_alpha then up_star; later elements win only when strictly smaller.
    std::int64_t j0 = -1;
    double m_low = 0.0;
    for (std::int64_t t = 0; t < s.low_alpha.size; ++t) {
      const std::int64_t k = s.low_alpha.idx[t];
      if (j0 < 0 || lo[k] < m_low) {
        j0 = k;
        m_low = lo[k];
      }
    }
    for (std::int64_t t = 0; t < s.up_star.size; ++t) {
      const std::int64_t k = s.up_star.idx[t];
      if (j0 < 0 || hi[k] < m_low) {
        j0 = k;
        m_low = hi[k];
      }
    }
    const double delta = pair.m_up - m_low;

    if (opts.trace) record_trace(s, delta);

    // Stopping rule: the gap relative to the pair's own targets.
    if (delta <= opts.tol * std::max(s.y[pair.i], s.y[j0])) {
      if (s.active_count == 2 * s.n) {
        s.converged = true;
        return;
      }
      // Frozen margins are stale: recompute all of them, bring every
      // coefficient back and look again in the next pass.
      recompute_margins(s);
      std::fill(s.freeze_count_alpha.begin(), s.freeze_count_alpha.end(), 0);
      std::fill(s.freeze_count_star.begin(), s.freeze_count_star.end(), 0);
      std::fill(s.active_alpha.begin(), s.active_alpha.end(), 1);
      std::fill(s.active_star.begin(), s.active_star.end(), 1);
      s.active_count = 2 * s.n;
      if (s.iter >= opts.max_iter) return;
      ++s.iter;
      continue;
    }

    if (!choose_partner(s, pair.i, pair.m_up, &pair.j, &pair.j_is_alpha)) {
      // No candidate beyond tol_abs: fall back to j0, on the alpha side when
      // j0 is in low_alpha.
      pair.j = j0;
      pair.j_is_alpha = s.active_alpha[j0] != 0 && s.alpha[j0] > bound_margin;
    }
    pair.m_j = pair.j_is_alpha ? lo[pair.j] : hi[pair.j];

    if (!two_variable_step(s, pair)) return;  // no room: not converged

    if (s.iter % s.check_interval == 0) freeze_check(s, pair.m_up, m_low);
    if (s.iter >= opts.max_iter) return;
    ++s.iter;
  }
}

FitResult smo_fit(const double* Omega, std::int64_t n, const double* y,
                  const FitOptions& opts) {
  FitResult result;
  SolverState state;
  setup_state(state, Omega, n, y, opts);
  run_loop(state);
  finish(state, result);
  return result;
}

}  // namespace kandu

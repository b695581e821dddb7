// smo_fit and its main loop: index lists, maximal violating pair, stopping
// rule with reconstruction, second-order partner, end-of-pass stage.
#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/smo_state.h"

namespace kandu {

namespace {

// Result of stages 1 and 2 of a pass: the winners of the up scans and the
// low-set extreme.
struct Selection {
  std::int64_t best_up_alpha = -1;  // up_alpha member with the largest lo_margin
  std::int64_t best_low_star = -1;  // low_star member with the largest hi_margin
  std::int64_t j0 = -1;             // low-set member with the smallest value
  double m_low = 0.0;
};

// Stages 1 and 2 in one sweep over the samples: refills the six index lists
// in ascending order and tracks the scans of the maximal violating pair as
// they would run over the finished lists.
//   Up scans: the first member is taken, later ones only when strictly
//   greater, so equal maxima go to the lowest index (and a NaN taken first
//   stays).
//   j0: one scan over low_alpha, then up_star, each element replacing the
//   best only when strictly smaller. An up_star member therefore wins only
//   when it is strictly below the low_alpha result; among up_star members
//   the first occurrence of the smallest non-NaN value is the one that
//   would have replaced last. With low_alpha empty the scan starts at the
//   first up_star member, which stays when it is NaN.
Selection rebuild_and_select(SolverState& s) {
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
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  const std::uint8_t* act_a = s.active_alpha.data();
  const std::uint8_t* act_s = s.active_star.data();

  Selection sel;
  double ua_best = 0.0, ls_best = 0.0;
  std::int64_t la_best = -1;
  double la_best_value = 0.0;
  std::int64_t us_first = -1;
  std::int64_t us_min = -1;  // first occurrence of the smallest non-NaN value
  double us_min_value = 0.0;
  for (std::int64_t k = 0; k < n; ++k) {
    const double upper = box[k] - bound_margin;
    if (act_a[k]) {
      aai[n_aa++] = k;
      const double a = alpha[k];
      const double v = lo[k];
      if (a < upper) {
        ua[n_ua++] = k;
        if (sel.best_up_alpha < 0 || v > ua_best) {
          sel.best_up_alpha = k;
          ua_best = v;
        }
      }
      if (a > bound_margin) {
        la[n_la++] = k;
        if (la_best < 0 || v < la_best_value) {
          la_best = k;
          la_best_value = v;
        }
      }
    }
    if (act_s[k]) {
      asi[n_as++] = k;
      const double a = alpha_star[k];
      const double v = hi[k];
      if (a > bound_margin) {
        ls[n_ls++] = k;
        if (sel.best_low_star < 0 || v > ls_best) {
          sel.best_low_star = k;
          ls_best = v;
        }
      }
      if (a < upper) {
        us[n_us++] = k;
        if (us_first < 0) us_first = k;
        if (v == v && (us_min < 0 || v < us_min_value)) {
          us_min = k;
          us_min_value = v;
        }
      }
    }
  }
  s.active_alpha_idx.size = n_aa;
  s.active_star_idx.size = n_as;
  s.up_alpha.size = n_ua;
  s.low_alpha.size = n_la;
  s.up_star.size = n_us;
  s.low_star.size = n_ls;

  if (la_best >= 0) {
    sel.j0 = la_best;
    sel.m_low = la_best_value;
    if (us_min >= 0 && us_min_value < la_best_value) {
      sel.j0 = us_min;
      sel.m_low = us_min_value;
    }
  } else if (us_first >= 0) {
    const bool first_is_nan = !(hi[us_first] == hi[us_first]);
    sel.j0 = (first_is_nan || us_min < 0) ? us_first : us_min;
    sel.m_low = hi[sel.j0];
  }
  return sel;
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
      const double floored = std::max(curvature_floor, curvature);
      if (quotient_cannot_exceed(d * d, floored, best_score)) continue;
      const double score = (d * d) / floored;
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
      const double floored = std::max(curvature_floor, curvature);
      if (quotient_cannot_exceed(d * d, floored, best_score)) continue;
      const double score = (d * d) / floored;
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
    const Selection sel = rebuild_and_select(s);
    const bool up_empty = s.up_alpha.size == 0 && s.low_star.size == 0;
    const bool low_empty = s.low_alpha.size == 0 && s.up_star.size == 0;
    if (up_empty || low_empty) return;  // nothing to pair: not converged

    // Maximal violating pair. i: the largest selection value of the up set,
    // the alpha side winning ties; an empty low_star counts as -infinity, so
    // the up_alpha winner is taken then, even when its value is NaN.
    PassPair pair;
    const std::int64_t best_ua = sel.best_up_alpha;
    const std::int64_t best_ls = sel.best_low_star;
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
    const std::int64_t j0 = sel.j0;
    const double m_low = sel.m_low;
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

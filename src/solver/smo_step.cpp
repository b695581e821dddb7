// The two-variable step of a pass: analytic step length, clipping of both
// samples' coefficients, the joint step's second pair, margin updates.
#include "solver/smo_state.h"

namespace kandu {

namespace {

// Into [0, b]: the value if at most b, else b; then +0.0 unless positive
// (so -0.0 and anything below 0 become +0.0).
inline double clip_to_box(double v, double b) {
  const double r = v <= b ? v : b;
  return r > 0.0 ? r : 0.0;
}

inline void clip_sample(SolverState& s, std::int64_t a, std::int64_t b) {
  s.alpha[a] = clip_to_box(s.alpha[a], s.box[a]);
  s.alpha[b] = clip_to_box(s.alpha[b], s.box[b]);
  s.alpha_star[a] = clip_to_box(s.alpha_star[a], s.box[a]);
  s.alpha_star[b] = clip_to_box(s.alpha_star[b], s.box[b]);
}

// Moves a pair by step: alpha_u - alpha_star_u rises, alpha_w - alpha_star_w
// falls, each on the side it moves.
inline void move_pair(SolverState& s, std::int64_t u, bool u_is_alpha,
                      std::int64_t w, bool w_is_alpha, double step) {
  if (u_is_alpha) {
    s.alpha[u] += step;
  } else {
    s.alpha_star[u] -= step;
  }
  if (w_is_alpha) {
    s.alpha[w] -= step;
  } else {
    s.alpha_star[w] += step;
  }
}

// Margins of the active coefficients follow the steps: f changes by
// t (col_i - col_j) (plus step (col_p - col_q) for a second pair, applied
// after the first and rounded on its own), so both margins fall by that
// amount. Frozen margins are left stale.
//   With most coefficients active, a contiguous sweep that selects the old
// value for frozen entries does the same arithmetic on the active ones and
// vectorises; with many frozen, the index lists touch only the active.
template <bool Joint>
void update_margins(SolverState& s, const double* col_i, const double* col_j,
                    double t, const double* col_p, const double* col_q,
                    double step) {
  double* lo = s.lo_margin.data();
  double* hi = s.hi_margin.data();
  const std::int64_t n = s.n;
  if (2 * s.active_alpha_idx.size >= n && 2 * s.active_star_idx.size >= n) {
    const std::uint8_t* act_a = s.active_alpha.data();
    const std::uint8_t* act_s = s.active_star.data();
    for (std::int64_t k = 0; k < n; ++k) {
      const double d1 = (col_i[k] - col_j[k]) * t;
      double new_lo = lo[k] - d1;
      double new_hi = hi[k] - d1;
      if (Joint) {
        const double d2 = (col_p[k] - col_q[k]) * step;
        new_lo -= d2;
        new_hi -= d2;
      }
      lo[k] = act_a[k] ? new_lo : lo[k];
      hi[k] = act_s[k] ? new_hi : hi[k];
    }
    return;
  }
  for (std::int64_t u = 0; u < s.active_alpha_idx.size; ++u) {
    const std::int64_t k = s.active_alpha_idx.idx[u];
    lo[k] -= (col_i[k] - col_j[k]) * t;
    if (Joint) lo[k] -= (col_p[k] - col_q[k]) * step;
  }
  for (std::int64_t u = 0; u < s.active_star_idx.size; ++u) {
    const std::int64_t k = s.active_star_idx.idx[u];
    hi[k] -= (col_i[k] - col_j[k]) * t;
    if (Joint) hi[k] -= (col_p[k] - col_q[k]) * step;
  }
}

}  // namespace

bool two_variable_step(SolverState& s, const PassPair& pair) {
  const std::int64_t i = pair.i;
  const std::int64_t j = pair.j;
  const double* col_i = s.column(i);
  const double* col_j = s.column(j);

  // Step lengths use the curvature as it is; only gains are floored.
  const double eta_ij = (col_i[i] - 2.0 * col_i[j]) + s.kdiag[j];
  const double gap_ij = pair.m_up - pair.m_j;

  const double room_i = pair.i_is_alpha ? s.box[i] - s.alpha[i] : s.alpha_star[i];
  const double room_j = pair.j_is_alpha ? s.alpha[j] : s.box[j] - s.alpha_star[j];
  const double room = room_j < room_i ? room_j : room_i;
  if (!(room > 0.0)) return false;

  // A non-positive curvature always moves to the nearer bound.
  double t = room;
  if (eta_ij > 0.0) {
    const double q = gap_ij / eta_ij;
    if (q < room) t = q;
  }

  const FitOptions& opts = *s.opts;
  BlockK4Result joint;
  if (opts.block_k4_enabled) {
    // Chosen on the selection values and coefficients from before the move.
    joint = try_block_k4(
        s.n, s.Omega, i, j, pair.i_is_alpha, pair.j_is_alpha, eta_ij, gap_ij,
        col_i, col_j, s.kdiag.data(), s.lo_margin.data(), s.hi_margin.data(),
        s.alpha.data(), s.alpha_star.data(), s.box.data(),
        s.up_alpha.data(), s.up_alpha.size, s.low_star.data(), s.low_star.size,
        s.low_alpha.data(), s.low_alpha.size, s.up_star.data(), s.up_star.size,
        s.tol_abs, opts.alpha_couple);
  }

  move_pair(s, i, pair.i_is_alpha, j, pair.j_is_alpha, t);
  // All four coefficients of both samples, also the two that did not move:
  // this pulls an out-of-box warm start back into its box.
  clip_sample(s, i, j);

  if (joint.found) {
    const double step = joint.step_pq;
    move_pair(s, joint.p, joint.p_is_alpha, joint.q, joint.q_is_alpha, step);
    clip_sample(s, joint.p, joint.q);
    ++s.joint_updates;
    s.block_used[s.iter - 1] = 1;
    // Margins move by the unclipped steps.
    update_margins<true>(s, col_i, col_j, t, joint.col_p, s.column(joint.q), step);
  } else {
    if (opts.block_k4_enabled) ++s.k2_fallbacks;
    update_margins<false>(s, col_i, col_j, t, nullptr, nullptr, 0.0);
  }
  return true;
}

}  // namespace kandu

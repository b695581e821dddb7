// The two-variable step of a pass: analytic step length, the move and
// clipping of both pairs' coefficients, and the margin update.
#include "solver/smo_state.h"
#include "solver/smo_sweep.h"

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

}  // namespace

bool step_length(const SolverState& s, const PassPair& pair, const double* col_i,
                 StepLength* step) {
  const std::int64_t i = pair.i;
  const std::int64_t j = pair.j;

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
  step->eta_ij = eta_ij;
  step->gap_ij = gap_ij;
  step->t = t;
  return true;
}

MarginChange move_pairs(SolverState& s, const PassPair& pair, double t,
                        const BlockK4Result& joint, const double* col_i,
                        const double* col_j, const double* col_q) {
  move_pair(s, pair.i, pair.i_is_alpha, pair.j, pair.j_is_alpha, t);
  s.f_fresh = false;
  // All four coefficients of both samples, also the two that did not move:
  // this pulls an out-of-box warm start back into its box.
  clip_sample(s, pair.i, pair.j);

  // Margins move by the unclipped steps.
  MarginChange change;
  change.pairs = 1;
  change.col_i = col_i;
  change.col_j = col_j;
  change.t = t;
  if (joint.found) {
    move_pair(s, joint.p, joint.p_is_alpha, joint.q, joint.q_is_alpha, joint.step_pq);
    clip_sample(s, joint.p, joint.q);
    ++s.joint_updates;
    s.block_used[s.iter - 1] = 1;
    change.pairs = 2;
    change.col_p = joint.col_p;
    change.col_q = col_q;
    change.s = joint.step_pq;
  } else if (s.opts->block_k4_enabled) {
    ++s.k2_fallbacks;
  }
  return change;
}

void update_margins(SolverState& s, const MarginChange& change, SweepIsa isa) {
  if (change.pairs == 0) return;
  sweep::UpdateInput in;
  in.n = s.n;
  in.lo = s.lo_margin.data();
  in.hi = s.hi_margin.data();
  in.active_alpha = s.active_alpha.data();
  in.active_star = s.active_star.data();
  in.change = change;
  update_sweep(isa, in);
}

}  // namespace kandu

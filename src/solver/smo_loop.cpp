// smo_fit and its main loop. A pass runs these stages:
//
//   1. select:         apply the previous pass's margin change and find the
//                      maximal violating pair (i, j0) and its gap delta;
//   2. stopping rule:  converge, or reconstruct the margins and bring every
//                      coefficient back when some are frozen;
//   3. partner:        score the low set against i (and, for the joint step,
//                      against the second up candidate p) in one sweep, and
//                      take the best as j;
//   4. step:           the pair's step length; the joint step's second pair
//                      (p, q) from the same sweep; the move;
//   5. end of pass:    the freezing check every check_interval passes, and
//                      the cap on passes.
//
// A pass reads the samples twice: the select sweep and the partner sweep
// (smo_sweep.h). It requests each kernel column it needs from the kernel
// source once, in this order: i (stage 3), p when the joint step may use it
// (stage 3), j (stage 4, once the pair has room), q when the second pair
// moves (stage 4); the stages get these pointers. The margin change of a step is deferred to the next pass's
// select sweep, except before a freezing check. The index lists are never
// built: membership is tested from the flags and coefficients, and every
// scan's order (ascending samples; low_alpha before up_star) is kept by
// settling ties on the sample index.
#include <algorithm>
#include <cmath>
#include <limits>

#include "columns/on_demand_kernel.h"
#include "solver/dense_kernel.h"
#include "solver/smo_state.h"
#include "solver/smo_sweep.h"
#include "solver/sweep_threads.h"

namespace kandu {

namespace {

// The stages below are called from run_loop only; they are inlined into
// each build of it, as they were when the loop had a single build.
constexpr double minus_inf = -std::numeric_limits<double>::infinity();

// What stage 1 finds: the maximal violating pair and the joint step's up
// candidates.
struct Selection {
  bool up_empty = true;
  bool low_empty = true;
  std::int64_t i = -1;
  bool i_is_alpha = true;
  double m_up = 0.0;
  std::int64_t j0 = -1;
  double m_low = 0.0;
  UpCandidates second;  // best up candidate of each side other than i
  // Places (in the partner sweep's numbering) of the smallest member of each
  // low list, where known: likely partners.
  std::int64_t low_places[2] = {-1, -1};
};

// i and m_up from the winners of up_alpha (ua) and low_star (ls), -1 for an
// empty list, at least one of them a member: the larger value, the alpha
// side winning ties. An empty low_star counts as -infinity, so the up_alpha
// winner is taken then, even when its value is NaN.
void choose_i(const SolverState& s, std::int64_t ua, std::int64_t ls, Selection& sel) {
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  if (ua < 0) {
    sel.i = ls;
    sel.i_is_alpha = false;
  } else if (ls < 0 || lo[ua] >= hi[ls]) {
    sel.i = ua;
    sel.i_is_alpha = true;
  } else {
    sel.i = ls;
    sel.i_is_alpha = false;
  }
  sel.m_up = sel.i_is_alpha ? lo[sel.i] : hi[sel.i];
}

// The maximal violating pair from the four lists' extremes (ranked by value,
// ties to the lower index); they equal the scans' results when every margin
// is finite. i: the largest value of the up set, the alpha side winning ties.
// j0: the smallest of the low set, up_star winning only when strictly below.
KANDU_INLINE Selection select_from_extremes(const SolverState& s, const sweep::SelectResult& r) {
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  Selection sel;
  const std::int64_t ua = r.up_alpha[0];
  const std::int64_t ls = r.low_star[0];
  sel.up_empty = ua < 0 && ls < 0;
  sel.low_empty = r.low_alpha < 0 && r.up_star < 0;
  if (sel.up_empty || sel.low_empty) return sel;

  choose_i(s, ua, ls, sel);

  if (r.low_alpha >= 0) {
    sel.j0 = r.low_alpha;
    sel.m_low = lo[r.low_alpha];
    if (r.up_star >= 0 && hi[r.up_star] < sel.m_low) {
      sel.j0 = r.up_star;
      sel.m_low = hi[r.up_star];
    }
  } else {
    sel.j0 = r.up_star;
    sel.m_low = hi[r.up_star];
  }

  sel.low_places[0] = r.low_alpha;
  sel.low_places[1] = r.up_star >= 0 ? s.n + r.up_star : -1;

  // i excluded on its own side: that side's second best.
  sel.second.p_alpha = sel.i_is_alpha ? r.up_alpha[1] : ua;
  sel.second.d_value = sel.second.p_alpha >= 0 ? lo[sel.second.p_alpha] : minus_inf;
  sel.second.p_star = sel.i_is_alpha ? ls : r.low_star[1];
  sel.second.e_value = sel.second.p_star >= 0 ? hi[sel.second.p_star] : minus_inf;
  return sel;
}

// The same by the plain scans over the lists in ascending order, for passes
// in which some margin is not finite: the first member is taken, later ones
// only when strictly better (so a NaN taken first stays, and NaN never
// replaces).
Selection select_by_scans(const SolverState& s) {
  const std::int64_t n = s.n;
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  const double* alpha = s.alpha.data();
  const double* alpha_star = s.alpha_star.data();
  const double* upper = s.box_upper.data();
  const std::uint8_t* act_a = s.active_alpha.data();
  const std::uint8_t* act_s = s.active_star.data();
  auto in_up_alpha = [&](std::int64_t k) { return act_a[k] && alpha[k] < upper[k]; };
  auto in_low_alpha = [&](std::int64_t k) { return act_a[k] && alpha[k] > bound_margin; };
  auto in_low_star = [&](std::int64_t k) { return act_s[k] && alpha_star[k] > bound_margin; };
  auto in_up_star = [&](std::int64_t k) { return act_s[k] && alpha_star[k] < upper[k]; };

  Selection sel;
  std::int64_t best_ua = -1, best_ls = -1, n_low = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    if (in_up_alpha(k) && (best_ua < 0 || lo[k] > lo[best_ua])) best_ua = k;
    if (in_low_star(k) && (best_ls < 0 || hi[k] > hi[best_ls])) best_ls = k;
    n_low += in_low_alpha(k) || in_up_star(k);
  }
  sel.up_empty = best_ua < 0 && best_ls < 0;
  sel.low_empty = n_low == 0;
  if (sel.up_empty || sel.low_empty) return sel;

  choose_i(s, best_ua, best_ls, sel);

  // j0: one scan over low_alpha, then up_star.
  std::int64_t j0 = -1;
  double m_low = 0.0;
  for (std::int64_t k = 0; k < n; ++k) {
    if (in_low_alpha(k) && (j0 < 0 || lo[k] < m_low)) {
      j0 = k;
      m_low = lo[k];
    }
  }
  for (std::int64_t k = 0; k < n; ++k) {
    if (in_up_star(k) && (j0 < 0 || hi[k] < m_low)) {
      j0 = k;
      m_low = hi[k];
    }
  }
  sel.j0 = j0;
  sel.m_low = m_low;
  sel.low_places[0] = j0;
  sel.low_places[1] = n + j0;

  // Up candidates of the joint step: i skipped on its own side.
  UpCandidates& c = sel.second;
  c.d_value = minus_inf;
  c.e_value = minus_inf;
  for (std::int64_t k = 0; k < n; ++k) {
    if (in_up_alpha(k) && !(sel.i_is_alpha && k == sel.i) &&
        (c.p_alpha < 0 || lo[k] > c.d_value)) {
      c.p_alpha = k;
      c.d_value = lo[k];
    }
    if (in_low_star(k) && !(!sel.i_is_alpha && k == sel.i) &&
        (c.p_star < 0 || hi[k] > c.e_value)) {
      c.p_star = k;
      c.e_value = hi[k];
    }
  }
  return sel;
}

void refresh_membership(SolverState& s) {
  for (std::int64_t k = 0; k < s.n; ++k) s.member[k] = membership(s, k);
}

// What a pass hands to the next: the margin change still to be applied, and
// the partner sweep's winners, which margins that change a little per pass
// tend to keep.
struct Carry {
  MarginChange pending;
  std::int64_t winners[4];
  int n_winners = 0;
  std::int64_t seeds[6];  // the partner sweep's seeds, built per pass
};

// Stage 1: the previous pass's margin change, then the maximal violating
// pair; `second`: also the joint step's up candidates. threads: null, or
// the threads to split the sweep across.
KANDU_INLINE Selection select_pair(SolverState& s, SweepIsa isa, bool second,
                                   const MarginChange& pending, SweepThreads* threads) {
  sweep::SelectInput in;
  in.n = s.n;
  in.lo = s.lo_margin.data();
  in.hi = s.hi_margin.data();
  in.member = s.member.data();
  in.update = pending;
  sweep::SelectResult extremes;
  if (threads != nullptr) {
    threads->select(isa, in, second, extremes);
  } else {
    select_sweep(isa, in, second, extremes);
  }
  return extremes.finite ? select_from_extremes(s, extremes) : select_by_scans(s);
}

// Stage 2, when frozen coefficients remain: their margins are stale, so all
// margins are recomputed from scratch and every coefficient comes back.
template <class Kernel>
void reconstruct(SolverState& s, Kernel& kernel) {
  recompute_margins(s, kernel);
  ++s.reconstructions;
  std::fill(s.freeze_count_alpha.begin(), s.freeze_count_alpha.end(), 0);
  std::fill(s.freeze_count_star.begin(), s.freeze_count_star.end(), 0);
  std::fill(s.active_alpha.begin(), s.active_alpha.end(), 1);
  std::fill(s.active_star.begin(), s.active_star.end(), 1);
  s.active_count = 2 * s.n;
  refresh_membership(s);
}

// The joint step's p, as far as it is known before j: the second pair is
// scored in the partner sweep when p may be used.
KANDU_INLINE SecondUp second_up(const SolverState& s, const Selection& sel) {
  SecondUp up = choose_second_up(sel.second);
  if (up.found && (up.p == sel.i || !(up.m_p > s.tol_abs))) up.found = false;
  return up;
}

// Stage 3's input: i, its threshold and column; p and its column when
// found; and the seeds: the smallest member of each low list and the last
// pass's winners.
KANDU_INLINE sweep::PartnerInput partner_input(const SolverState& s, const Selection& sel,
                                  const SecondUp& up, const double* col_i,
                                  const double* col_p, Carry& carry) {
  sweep::PartnerInput in;
  in.n = s.n;
  in.lo = s.lo_margin.data();
  in.hi = s.hi_margin.data();
  in.member = s.member.data();
  in.kdiag = s.kdiag.data();
  in.col_i = col_i;
  in.k_ii = in.col_i[sel.i];
  in.m_up = sel.m_up;
  in.threshold = sel.m_up - s.tol_abs;
  if (up.found) {
    in.with_q = true;
    in.i = sel.i;
    in.p = up.p;
    in.col_p = col_p;
    in.k_pp = in.col_p[up.p];
    in.m_p = up.m_p;
    in.threshold_p = up.m_p - s.tol_abs;
    in.kdiag_i = s.kdiag[sel.i];
    in.alpha_couple = s.opts->alpha_couple;
    in.unit_diagonal = s.unit_diagonal;
  }
  int n_seeds = 0;
  for (std::int64_t place : sel.low_places)
    if (place >= 0) carry.seeds[n_seeds++] = place;
  for (int t = 0; t < carry.n_winners; ++t) carry.seeds[n_seeds++] = carry.winners[t];
  in.seeds = carry.seeds;
  in.n_seeds = n_seeds;
  return in;
}

KANDU_INLINE void remember_winners(const sweep::PartnerResult& scored, Carry& carry) {
  carry.n_winners = 0;
  if (scored.partner.count > 0) carry.winners[carry.n_winners++] = scored.partner.at[0].place;
  for (int r = 0; r < scored.second.count && r < 3; ++r)
    carry.winners[carry.n_winners++] = scored.second.at[r].place;
}

// Stage 3's choice: the best-scored partner, or, when no candidate lies
// beyond tol_abs, j0 (on the alpha side when j0 is in low_alpha).
KANDU_INLINE PassPair choose_partner(const SolverState& s, const Selection& sel,
                        const sweep::PartnerResult& scored) {
  PassPair pair;
  pair.i = sel.i;
  pair.i_is_alpha = sel.i_is_alpha;
  pair.m_up = sel.m_up;
  if (scored.partner.count > 0) {
    const std::int64_t place = scored.partner.at[0].place;
    pair.j_is_alpha = place < s.n;
    pair.j = pair.j_is_alpha ? place : place - s.n;
  } else {
    pair.j = sel.j0;
    pair.j_is_alpha = s.active_alpha[sel.j0] != 0 && s.alpha[sel.j0] > bound_margin;
  }
  pair.m_j = pair.j_is_alpha ? s.lo_margin[pair.j] : s.hi_margin[pair.j];
  return pair;
}

// Stage 4's second pair: q is the best-rated candidate that is not sample j
// (which the sweep could not skip, and which holds at most two of the three
// places kept); then the joint step's acceptance tests. col_i, col_j, col_p:
// the columns of i, j and p.
KANDU_INLINE BlockK4Result choose_second_pair(const SolverState& s, const PassPair& pair, const SecondUp& up,
                                 const StepLength& step, const sweep::Podium<3>& rated,
                                 const double* col_i, const double* col_j,
                                 const double* col_p) {
  if (!up.found || up.p == pair.j) return BlockK4Result();
  for (int r = 0; r < rated.count; ++r) {
    const std::int64_t place = rated.at[r].place;
    const bool q_is_alpha = place < s.n;
    const std::int64_t q = q_is_alpha ? place : place - s.n;
    if (q == pair.j) continue;
    return finish_block_k4(up, col_p, q, q_is_alpha, rated.at[r].score, step.eta_ij,
                           step.gap_ij, col_i, col_j, s.kdiag.data(),
                           s.lo_margin.data(), s.hi_margin.data(), s.alpha.data(),
                           s.alpha_star.data(), s.box.data());
  }
  return BlockK4Result();
}

// After the move: clipping may change all four coefficients of each moved
// sample, so their member bytes are refreshed.
KANDU_INLINE void refresh_moved(SolverState& s, const PassPair& pair, const BlockK4Result& second) {
  s.member[pair.i] = membership(s, pair.i);
  s.member[pair.j] = membership(s, pair.j);
  if (second.found) {
    s.member[second.p] = membership(s, second.p);
    s.member[second.q] = membership(s, second.q);
  }
}

// Stage 5: the freezing check every check_interval passes (it reads this
// pass's margins, so the change is applied first), then the cap. False when
// the loop ends here, with every change applied.
KANDU_INLINE bool end_of_pass(SolverState& s, SweepIsa isa, const Selection& sel, MarginChange& pending) {
  if (s.iter % s.check_interval == 0) {
    update_margins(s, pending, isa);
    pending = MarginChange();
    freeze_check(s, sel.m_up, sel.m_low);
    refresh_membership(s);
  }
  if (s.iter >= s.opts->max_iter) {
    update_margins(s, pending, isa);
    return false;
  }
  return true;
}

// The curvature of a step about to be taken, against the scale of the
// entries it is formed from, so that rounding (about 1e-16 of that scale)
// stays apart from a negative curvature of the kernel itself. Reads the
// pair's entries only; the step itself does not depend on it.
KANDU_INLINE void note_curvature(SolverState& s, const PassPair& pair, const double* col_i,
                                 double eta) {
  if (!(eta > 0.0)) {
    ++s.nonpositive_steps;
    if (eta < 0.0) ++s.negative_steps;
  }
  double relative = 0.0;
  if (eta != 0.0) {
    const double scale =
        (std::fabs(col_i[pair.i]) + 2.0 * std::fabs(col_i[pair.j])) + std::fabs(s.kdiag[pair.j]);
    relative = eta / scale;
  }
  if (relative < s.min_relative_curvature) s.min_relative_curvature = relative;
}

}  // namespace

void record_trace(SolverState& s, double delta) {
  s.delta_history.push_back(delta);
  s.active_history.push_back(static_cast<std::int32_t>(s.active_count));
}

template <class Kernel, bool Monitored>
void run_loop(SolverState& s, Kernel& kernel, SweepIsa isa, FitMonitor* monitor,
              SweepThreads* threads) {
  if constexpr (!Monitored) threads = nullptr;
  const FitOptions& opts = *s.opts;
  if (opts.max_iter <= 0) return;  // no pass: iter stays 0
  const bool joint = opts.block_k4_enabled;
  Carry carry;
  refresh_membership(s);

  for (;; ++s.iter) {
    // 1. Select.
    const Selection sel = select_pair(s, isa, joint, carry.pending, threads);
    carry.pending = MarginChange();
    if (sel.up_empty || sel.low_empty) return;  // nothing to pair: not converged
    const double delta = sel.m_up - sel.m_low;
    if (opts.trace) record_trace(s, delta);
    const double threshold = opts.tol * std::max(s.y[sel.i], s.y[sel.j0]);
    if constexpr (Monitored) {
      if (monitor != nullptr && s.iter % FitMonitor::kPassesPerReport == 0) {
        FitProgress progress;
        progress.passes = s.iter;
        progress.gap = delta;
        progress.threshold = threshold;
        progress.active = s.active_count;
        progress.coefficients = 2 * s.n;
        progress.reconstructions = s.reconstructions;
        monitor->passes(progress);
      }
    }

    // 2. Stopping rule: the gap relative to the pair's own targets.
    if (delta <= threshold) {
      if (s.active_count == 2 * s.n) {
        s.converged = true;
        return;
      }
      reconstruct(s, kernel);
      if (s.iter >= opts.max_iter) return;
      continue;
    }

    // 3. Partner of i by second-order gain over the low set.
    const SecondUp up = joint ? second_up(s, sel) : SecondUp();
    const double* col_i = kernel.column(sel.i);
    const double* col_p = up.found ? kernel.column(up.p) : nullptr;
    sweep::PartnerResult scored;
    const sweep::PartnerInput partner_in = partner_input(s, sel, up, col_i, col_p, carry);
    if (threads != nullptr) {
      threads->partner(isa, partner_in, scored);
    } else {
      partner_sweep(isa, partner_in, scored);
    }
    remember_winners(scored, carry);
    const PassPair pair = choose_partner(s, sel, scored);

    // 4. Step, with the second pair when the joint step accepts one.
    StepLength step;
    if (!step_length(s, pair, col_i, &step)) return;  // no room: not converged
    if constexpr (Monitored) note_curvature(s, pair, col_i, step.eta_ij);
    const double* col_j = kernel.column(pair.j);
    const BlockK4Result second =
        choose_second_pair(s, pair, up, step, scored.second, col_i, col_j, col_p);
    const double* col_q = second.found ? kernel.column(second.q) : nullptr;
    carry.pending = move_pairs(s, pair, step.t, second, col_i, col_j, col_q);
    refresh_moved(s, pair, second);

    // 5. End of pass.
    if (!end_of_pass(s, isa, sel, carry.pending)) return;
  }
}

template void run_loop<DenseKernel, false>(SolverState&, DenseKernel&, SweepIsa, FitMonitor*,
                                           SweepThreads*);
template void run_loop<DenseKernel, true>(SolverState&, DenseKernel&, SweepIsa, FitMonitor*,
                                          SweepThreads*);
template void run_loop<OnDemandKernel, true>(SolverState&, OnDemandKernel&, SweepIsa,
                                             FitMonitor*, SweepThreads*);

void run_loop(SolverState& s, SweepIsa isa) {
  DenseKernel kernel(s.Omega, s.n);
  run_loop<DenseKernel, false>(s, kernel, isa, nullptr, nullptr);
}

FitResult smo_fit_with_sweeps(const double* Omega, std::int64_t n, const double* y,
                              const FitOptions& opts, SweepIsa isa) {
  FitResult result;
  SolverState state;
  DenseKernel kernel(Omega, n);
  state.Omega = Omega;
  setup_state(state, kernel, y, opts);
  run_loop<DenseKernel, false>(state, kernel, isa, nullptr, nullptr);
  finish(state, kernel, result, nullptr);
  return result;
}

FitResult smo_fit(const double* Omega, std::int64_t n, const double* y,
                  const FitOptions& opts) {
  return smo_fit_with_sweeps(Omega, n, y, opts, detect_sweep_isa());
}

}  // namespace kandu

// smo_fit and its main loop: selection of the maximal violating pair,
// stopping rule with reconstruction, second-order partner, joint step,
// end-of-pass stage; and the builds of the pass's sweeps.
//
// A pass reads the samples twice. The select sweep applies the previous
// pass's margin change (deferred to it, except before a freezing check) and
// finds the extremes of the four lists; the partner sweep scores the low
// set against i and, for the joint step, against p. The index lists are
// never built: membership is tested from the flags and coefficients, and
// every scan's order (ascending samples; low_alpha before up_star) is kept
// by settling ties on the sample index.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "solver/smo_state.h"
#include "solver/smo_sweep.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif


namespace kandu {

// ---------------------------------------------------------------------------
// Builds of the sweeps: the lane code once per instruction set, each in its
// own namespace so that no function is shared between builds.

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(_WIN32)
// AVX2 and AVX-512 builds, chosen at run time. (Not on Windows, where the
// stack is not kept aligned for 32-byte spills.)
#define KANDU_SWEEP_X86 1
#else
#define KANDU_SWEEP_X86 0
#endif

namespace sweep_generic {
#define KANDU_SWEEP_WIDTH 2
#if defined(__x86_64__) && defined(__SSE2__)
#define KANDU_SWEEP_ISA 2
#else
#define KANDU_SWEEP_ISA 0
#endif
#include "solver/smo_sweep_lanes.inc"
#undef KANDU_SWEEP_WIDTH
#undef KANDU_SWEEP_ISA
}  // namespace sweep_generic

#if KANDU_SWEEP_X86
#pragma GCC push_options
#pragma GCC target("avx2")
namespace sweep_avx2 {
#define KANDU_SWEEP_WIDTH 4
#define KANDU_SWEEP_ISA 4
#include "solver/smo_sweep_lanes.inc"
#undef KANDU_SWEEP_WIDTH
#undef KANDU_SWEEP_ISA
}  // namespace sweep_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
namespace sweep_avx512 {
#define KANDU_SWEEP_WIDTH 8
#define KANDU_SWEEP_ISA 8
#include "solver/smo_sweep_lanes.inc"
#undef KANDU_SWEEP_WIDTH
#undef KANDU_SWEEP_ISA
}  // namespace sweep_avx512
#pragma GCC pop_options
#endif

bool sweep_isa_supported(SweepIsa isa) {
  switch (isa) {
    case SweepIsa::generic:
      return true;
#if KANDU_SWEEP_X86
    case SweepIsa::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case SweepIsa::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#endif
    default:
      return false;
  }
}

SweepIsa detect_sweep_isa() {
  if (sweep_isa_supported(SweepIsa::avx512)) return SweepIsa::avx512;
  if (sweep_isa_supported(SweepIsa::avx2)) return SweepIsa::avx2;
  return SweepIsa::generic;
}

void select_sweep(SweepIsa isa, const sweep::SelectInput& in, bool second,
                  sweep::SelectResult& out) {
#if KANDU_SWEEP_X86
  if (isa == SweepIsa::avx512) return sweep_avx512::select(in, second, out);
  if (isa == SweepIsa::avx2) return sweep_avx2::select(in, second, out);
#endif
  (void)isa;
  sweep_generic::select(in, second, out);
}

void update_sweep(SweepIsa isa, const sweep::UpdateInput& in) {
#if KANDU_SWEEP_X86
  if (isa == SweepIsa::avx512) return sweep_avx512::update(in);
  if (isa == SweepIsa::avx2) return sweep_avx2::update(in);
#endif
  (void)isa;
  sweep_generic::update(in);
}

void partner_sweep(SweepIsa isa, const sweep::PartnerInput& in, sweep::PartnerResult& out) {
#if KANDU_SWEEP_X86
  if (isa == SweepIsa::avx512) return sweep_avx512::partner(in, out);
  if (isa == SweepIsa::avx2) return sweep_avx2::partner(in, out);
#endif
  (void)isa;
  sweep_generic::partner(in, out);
}

// ---------------------------------------------------------------------------
// The loop.

namespace {

constexpr double minus_inf = -std::numeric_limits<double>::infinity();

// Stages 1 and 2 of a pass, and the joint step's up candidates.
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

// The maximal violating pair from the four lists' extremes (ranked by value,
// ties to the lower index); they equal the scans' results when every margin
// is finite. i: the largest value of the up set, the alpha side winning ties.
// j0: the smallest of the low set, up_star winning only when strictly below.
Selection select_from_extremes(const SolverState& s, const sweep::SelectResult& r) {
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  Selection sel;
  const std::int64_t ua = r.up_alpha[0];
  const std::int64_t ls = r.low_star[0];
  sel.up_empty = ua < 0 && ls < 0;
  sel.low_empty = r.low_alpha < 0 && r.up_star < 0;
  if (sel.up_empty || sel.low_empty) return sel;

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

  // An empty low_star counts as -infinity: the up_alpha winner is taken
  // then, even when its value is NaN.
  if (best_ua < 0) {
    sel.i = best_ls;
    sel.i_is_alpha = false;
  } else if (best_ls < 0 || lo[best_ua] >= hi[best_ls]) {
    sel.i = best_ua;
    sel.i_is_alpha = true;
  } else {
    sel.i = best_ls;
    sel.i_is_alpha = false;
  }
  sel.m_up = sel.i_is_alpha ? lo[sel.i] : hi[sel.i];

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
  const std::int64_t n = s.n;
  const bool joint = opts.block_k4_enabled;
  const SweepIsa isa = detect_sweep_isa();
  sweep::SelectInput sel_in;
  sel_in.n = n;
  sel_in.lo = s.lo_margin.data();
  sel_in.hi = s.hi_margin.data();
  sel_in.member = s.member.data();
  MarginChange pending;  // the last step's margin change, not yet applied
  refresh_membership(s);
  // Seeds of the partner sweep: the smallest member of each low list, and
  // the last pass's winners, which margins that change a little per pass
  // tend to keep.
  std::int64_t seeds[6];
  std::int64_t last_winners[4];
  int n_last = 0;

  for (;;) {
    sel_in.update = pending;
    sweep::SelectResult extremes;
    select_sweep(isa, sel_in, joint, extremes);
    pending = MarginChange();
    const Selection sel = extremes.finite ? select_from_extremes(s, extremes) : select_by_scans(s);
    if (sel.up_empty || sel.low_empty) return;  // nothing to pair: not converged

    PassPair pair;
    pair.i = sel.i;
    pair.i_is_alpha = sel.i_is_alpha;
    pair.m_up = sel.m_up;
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
      refresh_membership(s);
      if (s.iter >= opts.max_iter) return;
      ++s.iter;
      continue;
    }

    // The joint step's p, as far as it is known before j: the second pair
    // is scored in the same sweep as the partner when p may be used.
    SecondUp up;
    if (joint) {
      up = choose_second_up(sel.second);
      if (up.found && (up.p == pair.i || !(up.m_p > s.tol_abs))) up.found = false;
    }

    // Partner of i by second-order gain over the low set.
    sweep::PartnerInput pin;
    pin.n = n;
    pin.lo = lo;
    pin.hi = hi;
    pin.member = s.member.data();
    pin.kdiag = s.kdiag.data();
    pin.col_i = s.column(pair.i);
    pin.k_ii = pin.col_i[pair.i];
    pin.m_up = pair.m_up;
    pin.threshold = pair.m_up - s.tol_abs;
    if (up.found) {
      pin.with_q = true;
      pin.i = pair.i;
      pin.p = up.p;
      pin.col_p = s.column(up.p);
      pin.k_pp = pin.col_p[up.p];
      pin.m_p = up.m_p;
      pin.threshold_p = up.m_p - s.tol_abs;
      pin.kdiag_i = s.kdiag[pair.i];
      pin.alpha_couple = opts.alpha_couple;
      pin.unit_diagonal = s.unit_diagonal;
    }
    int n_seeds = 0;
    for (std::int64_t place : sel.low_places)
      if (place >= 0) seeds[n_seeds++] = place;
    for (int t = 0; t < n_last; ++t) seeds[n_seeds++] = last_winners[t];
    pin.seeds = seeds;
    pin.n_seeds = n_seeds;
    sweep::PartnerResult scored;
    partner_sweep(isa, pin, scored);
    n_last = 0;
    if (scored.partner.count > 0) last_winners[n_last++] = scored.partner.at[0].place;
    for (int r = 0; r < scored.second.count && r < 3; ++r) last_winners[n_last++] = scored.second.at[r].place;
    if (scored.partner.count > 0) {
      const std::int64_t place = scored.partner.at[0].place;
      pair.j_is_alpha = place < n;
      pair.j = pair.j_is_alpha ? place : place - n;
    } else {
      // No candidate beyond tol_abs: fall back to j0, on the alpha side when
      // j0 is in low_alpha.
      pair.j = j0;
      pair.j_is_alpha = s.active_alpha[j0] != 0 && s.alpha[j0] > bound_margin;
    }
    pair.m_j = pair.j_is_alpha ? lo[pair.j] : hi[pair.j];

    StepLength step;
    if (!step_length(s, pair, &step)) return;  // no room: not converged

    BlockK4Result second;
    if (up.found && up.p != pair.j) {
      // q: the best-rated candidate that is not sample j (which the scan
      // skips, and which holds at most two of the three places kept).
      for (int r = 0; r < scored.second.count; ++r) {
        const std::int64_t place = scored.second.at[r].place;
        const bool q_is_alpha = place < n;
        const std::int64_t q = q_is_alpha ? place : place - n;
        if (q == pair.j) continue;
        second = finish_block_k4(n, s.Omega, up, q, q_is_alpha, scored.second.at[r].score,
                                 step.eta_ij, step.gap_ij, pin.col_i, s.column(pair.j),
                                 s.kdiag.data(), lo, hi, s.alpha.data(), s.alpha_star.data(),
                                 s.box.data());
        break;
      }
    }
    pending = move_pairs(s, pair, step.t, second);
    // Clipping may move all four coefficients of each moved sample.
    s.member[pair.i] = membership(s, pair.i);
    s.member[pair.j] = membership(s, pair.j);
    if (second.found) {
      s.member[second.p] = membership(s, second.p);
      s.member[second.q] = membership(s, second.q);
    }

    if (s.iter % s.check_interval == 0) {
      // The check reads this pass's margins: apply the change now.
      update_margins(s, pending);
      pending = MarginChange();
      freeze_check(s, pair.m_up, m_low);
      refresh_membership(s);
    }
    if (s.iter >= opts.max_iter) {
      update_margins(s, pending);
      return;
    }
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

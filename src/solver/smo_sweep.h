// The two O(N) sweeps of a solver pass:
//
//   select sweep:  applies the previous pass's margin change and finds this
//                  pass's extremes (the best two members of each up list, the
//                  smallest member of each low list);
//   partner sweep: the second-order partner of i and, for the joint step,
//                  the three best-rated low candidates for the second pair.
//
// They run W samples at a time (smo_sweep_lanes.inc, built once per
// instruction set). Every floating-point operation is the one the plain
// scalar code does, on the same operands in the same order, and elementwise
// IEEE arithmetic gives the same bits in any lane width; lanes are merged by
// comparisons only, with the sample index settling ties, so the results do
// not depend on W. Private to src/solver.
#ifndef KANDU_SOLVER_SMO_SWEEP_H
#define KANDU_SOLVER_SMO_SWEEP_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "solver/smo_state.h"

#if defined(__GNUC__)
#define KANDU_INLINE inline __attribute__((always_inline))
#else
#define KANDU_INLINE inline
#endif

namespace kandu {
namespace sweep {

constexpr double inf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Select sweep.

// The lists a sample belongs to, one byte per sample (bits below), kept in
// step with the flags and coefficients by the loop.
struct SelectInput {
  std::int64_t n = 0;
  double* lo = nullptr;  // lo_margin, updated in place
  double* hi = nullptr;  // hi_margin, updated in place
  const std::uint8_t* member = nullptr;
  // The previous pass's change, applied to the active coefficients' margins
  // (each product rounded and subtracted on its own, first pair first).
  MarginChange update;
};

// A margin change alone, on the coefficients whose flag is set.
struct UpdateInput {
  std::int64_t n = 0;
  double* lo = nullptr;
  double* hi = nullptr;
  const std::uint8_t* active_alpha = nullptr;
  const std::uint8_t* active_star = nullptr;
  MarginChange change;
};

// Extremes of the four lists by the order "value, then lower index" (-1 for
// an empty list). They are the scans' results when every margin is finite;
// otherwise `finite` is false and the caller runs the plain scans.
struct SelectResult {
  std::int64_t up_alpha[2] = {-1, -1};  // largest two lo_margin of up_alpha
  std::int64_t low_star[2] = {-1, -1};  // largest two hi_margin of low_star
  std::int64_t low_alpha = -1;          // smallest lo_margin of low_alpha
  std::int64_t up_star = -1;            // smallest hi_margin of up_star
  bool finite = true;
};

// An extreme while lanes are merged: value and sample, -1 for none.
struct Ranked {
  double v;
  std::int64_t i;
};

// a before b: larger value first (Max) or smaller (Min), lower index on ties.
template <bool Max>
inline bool ranks_before(const Ranked& a, const Ranked& b) {
  if (a.i < 0) return false;
  if (b.i < 0) return true;
  if (a.v != b.v) return Max ? a.v > b.v : a.v < b.v;
  return a.i < b.i;
}

// Inserts c into the `keep` best, kept in rank order.
template <bool Max>
inline void offer(Ranked* best, int keep, Ranked c) {
  if (c.i < 0) return;
  for (int r = 0; r < keep; ++r) {
    if (ranks_before<Max>(c, best[r])) {
      for (int s = keep - 1; s > r; --s) best[s] = best[s - 1];
      best[r] = c;
      return;
    }
  }
}

// The extremes of a stretch of samples. Stretches merge (merge_from) into
// the extremes of their union whatever the order, since every rank is by
// value, then index.
struct SelectPartial {
  Ranked ua[2] = {{0.0, -1}, {0.0, -1}};  // up_alpha: largest lo_margin
  Ranked ls[2] = {{0.0, -1}, {0.0, -1}};  // low_star: largest hi_margin
  Ranked la[1] = {{0.0, -1}};             // low_alpha: smallest lo_margin
  Ranked us[1] = {{0.0, -1}};             // up_star: smallest hi_margin
  bool finite = true;

  void merge_from(const SelectPartial& o) {
    for (const Ranked& r : o.ua) offer<true>(ua, 2, r);
    for (const Ranked& r : o.ls) offer<true>(ls, 2, r);
    offer<false>(la, 1, o.la[0]);
    offer<false>(us, 1, o.us[0]);
    finite = finite && o.finite;
  }

  void finish(bool second, SelectResult& out) const {
    out.up_alpha[0] = ua[0].i;
    out.up_alpha[1] = second ? ua[1].i : -1;
    out.low_star[0] = ls[0].i;
    out.low_star[1] = second ? ls[1].i : -1;
    out.low_alpha = la[0].i;
    out.up_star = us[0].i;
    out.finite = finite;
  }
};

// ---------------------------------------------------------------------------
// Partner sweep.

struct PartnerInput {
  std::int64_t n = 0;
  const double* lo = nullptr;  // lo_margin: values of low_alpha members
  const double* hi = nullptr;  // hi_margin: values of up_star members
  const std::uint8_t* member = nullptr;
  const double* kdiag = nullptr;
  // Partner of i: candidates below threshold = m_up - tol_abs, scored
  // (m_up - m)^2 / max(1e-12, (K_ii - 2 K_ki) + K_kk).
  const double* col_i = nullptr;
  double k_ii = 0.0;
  double m_up = 0.0;
  double threshold = 0.0;
  // Second pair (with_q): low candidates other than i and p below
  // m_p - tol_abs, rated (1 - c) (m_p - m)^2 / max((K_pp - 2 K_kp) + K_kk, 1e-12).
  bool with_q = false;
  std::int64_t i = -1;
  std::int64_t p = -1;
  const double* col_p = nullptr;
  double k_pp = 0.0;
  double m_p = 0.0;
  double threshold_p = 0.0;
  double kdiag_i = 0.0;
  double alpha_couple = 0.0;
  bool unit_diagonal = false;  // every kdiag is 1
  // Places offered before the sweep (any values in [0, 2n), repeats
  // allowed): likely winners, so that the cuts start high. A podium is a
  // set, so the order of the offers does not change it.
  const std::int64_t* seeds = nullptr;
  int n_seeds = 0;
};

// A candidate's place in a scan over low_alpha then up_star: sample k of
// low_alpha is at k, of up_star at n + k. Scans keep the first of equal
// scores, which is the one with the lower place.
struct Scored {
  double score;
  std::int64_t place;
};

// The best `Keep` candidates by (score, then lower place); a candidate enters
// only with a score above -infinity (NaN never enters), as in a scan whose
// best starts at -infinity and is replaced only by a strictly greater score.
template <int Keep>
struct Podium {
  Scored at[Keep];
  int count = 0;

  // A place offered again (seeded, then met in the sweep) has the same
  // score: it is kept once. (One that was dropped cannot come back: those
  // kept since are better, and they only improve.)
  void offer(double score, std::int64_t place) {
    if (!(score > -inf)) return;
    for (int r = 0; r < count; ++r)
      if (at[r].place == place) return;
    int r = 0;
    while (r < count && (at[r].score > score || (at[r].score == score && at[r].place < place))) ++r;
    if (r == Keep) return;
    if constexpr (Keep > 1) {
      const int last = count < Keep ? count : Keep - 1;
      for (int s = last; s > r; --s) at[s] = at[s - 1];
    }
    at[r] = Scored{score, place};
    if (count < Keep) ++count;
  }

  // A factor c such that numerator < c x denominator proves that the
  // rounded quotient numerator / denominator (denominator at least 1e-12,
  // or NaN) is strictly below the lowest score kept, so the candidate cannot
  // enter: c is that score shortened by 2^-40, far more than the roundings
  // of c, the product and the quotient. It is -infinity (nothing is ruled
  // out) while there is room, and when the lowest score is not a positive
  // finite number large enough for the product to stay normal.
  double cut() const {
    if (count < Keep) return -inf;
    const double worst = at[Keep - 1].score;
    if (!(worst >= 0x1p-900 && worst < inf)) return -inf;
    return worst * (1.0 - 0x1p-40);
  }
};

struct PartnerResult {
  Podium<1> partner;
  Podium<3> second;
};

// Exact treatment of the candidate values of one sample; the lanes only
// rule samples out before it.
struct PartnerScalar {
  const PartnerInput& in;
  PartnerResult& out;

  KANDU_INLINE void partner(std::int64_t k, double m, std::int64_t place) {
    if (!(m < in.threshold)) return;
    const double curvature = (in.k_ii - 2.0 * in.col_i[k]) + in.kdiag[k];
    const double d = in.m_up - m;
    const double floored = curvature_floor < curvature ? curvature : curvature_floor;
    const double num = d * d;
    if (num < out.partner.cut() * floored) return;
    out.partner.offer(num / floored, place);
  }

  KANDU_INLINE void second(std::int64_t k, double m, std::int64_t place) {
    if (k == in.i || k == in.p) return;
    if (!(in.threshold_p > m)) return;
    const double eta_pa = (in.k_pp - 2.0 * in.col_p[k]) + in.kdiag[k];
    const double d = in.m_p - m;
    const double floored = eta_pa < curvature_floor ? curvature_floor : eta_pa;
    const double num = d * d;
    // With a non-negative alpha_couple the rating is at most the gain.
    if (in.alpha_couple >= 0.0 && num < out.second.cut() * floored) return;
    const double gain = num / floored;
    const double kk = in.kdiag[k] * in.kdiag_i;
    const double c =
        kk > 0.0 ? (std::fabs(in.col_i[k]) / std::sqrt(kk)) * in.alpha_couple : in.alpha_couple;
    out.second.offer((1.0 - c) * gain, place);
  }

  KANDU_INLINE void seed(std::int64_t place) {
    const std::uint8_t b = in.member[place < in.n ? place : place - in.n];
    if (place < in.n) {
      if (!(b & member_low_alpha)) return;
      partner(place, in.lo[place], place);
      if (in.with_q) second(place, in.lo[place], place);
    } else {
      const std::int64_t k = place - in.n;
      if (!(b & member_up_star)) return;
      partner(k, in.hi[k], place);
      if (in.with_q) second(k, in.hi[k], place);
    }
  }

  KANDU_INLINE void sample(std::int64_t k) {
    const std::uint8_t b = in.member[k];
    if (b & member_low_alpha) {
      partner(k, in.lo[k], k);
      if (in.with_q) second(k, in.lo[k], k);
    }
    if (b & member_up_star) {
      partner(k, in.hi[k], in.n + k);
      if (in.with_q) second(k, in.hi[k], in.n + k);
    }
  }
};

}  // namespace sweep

// Builds of the sweeps, one per instruction set (smo_sweep.cpp); all give
// identical results. generic is SSE2 on x86-64, portable code elsewhere.
enum class SweepIsa { generic = 0, avx2 = 1, avx512 = 2 };
constexpr SweepIsa all_sweep_isas[] = {SweepIsa::generic, SweepIsa::avx2, SweepIsa::avx512};
// The widest build the CPU runs.
SweepIsa detect_sweep_isa();
// True when the build is compiled in and the CPU runs it.
bool sweep_isa_supported(SweepIsa isa);
// "sse2" (or "portable" off x86-64), "avx2", "avx512".
const char* sweep_isa_name(SweepIsa isa);

// smo_fit with a given build of the sweeps (one that sweep_isa_supported
// accepts), for comparing the builds; smo_fit uses detect_sweep_isa().
FitResult smo_fit_with_sweeps(const double* Omega, std::int64_t n, const double* y,
                              const FitOptions& opts, SweepIsa isa);

// `second`: also find the second best of each up list (for the joint step).
void select_sweep(SweepIsa isa, const sweep::SelectInput& in, bool second,
                  sweep::SelectResult& out);
void update_sweep(SweepIsa isa, const sweep::UpdateInput& in);
void partner_sweep(SweepIsa isa, const sweep::PartnerInput& in, sweep::PartnerResult& out);

// The same sweeps over the samples [begin, end) only (begin a multiple of
// 8, end at most in.n), for running stretches on several threads: the
// select sweep applies the margin change to its stretch and gives its
// extremes; the partner sweep offers the seeds, then its stretch's
// candidates, to `out` (which may hold offers already). Stretches that
// cover [0, n) merge into the whole sweep's result (see SelectPartial;
// podiums by offering one's entries to another).
void select_sweep_range(SweepIsa isa, const sweep::SelectInput& in, bool second,
                        std::int64_t begin, std::int64_t end, sweep::SelectPartial& part);
void partner_sweep_range(SweepIsa isa, const sweep::PartnerInput& in, std::int64_t begin,
                         std::int64_t end, sweep::PartnerResult& out);

}  // namespace kandu

#endif  // KANDU_SOLVER_SMO_SWEEP_H

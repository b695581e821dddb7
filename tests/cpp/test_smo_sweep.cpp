// The solver's fast paths against plain ones, to the bit:
//  - whole fits, with every build of the sweeps this CPU runs, against the
//    plain loop (plain_solver.h), on random problems with ties, NaN and
//    infinity;
//  - the select, update and partner sweeps of every build against plain
//    scans, on one thread and split across 2 and 3 (SweepThreads).
// Each test prints the builds it exercised and fails when one that this
// CPU runs was skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "plain_solver.h"
#include "solver/smo.h"
#include "solver/smo_state.h"
#include "solver/smo_sweep.h"
#include "solver/sweep_threads.h"
#include "sweep_builds.h"
#include "threads/thread_pool.h"

namespace {

using kandu::FitOptions;
using kandu::FitResult;

// Expected and actual values can both be NaN here, and NaN == NaN is false, so doubles that may
// hold it are compared with same_bits.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Deterministic pseudo-random numbers (the same everywhere).
struct Rng {
  // Every draw advances this one state, so a seed stands for a fixed sequence of draws. Adding,
  // removing or reordering a draw in random_fit or sweep_case changes everything generated after
  // it for the same seed.
  std::uint64_t state;
  explicit Rng(std::uint64_t seed) : state(seed * 2654435761ULL + 1) {}
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the top 53 bits, as many as a double's significand holds, and the divisor is
    // 2^53, so the result is exact and lies in [0, 1). The low bits of such a generator are its
    // least random ones and are dropped.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  // An integer in [0, n); n must be positive, since the remainder by 0 is undefined.
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(uniform() * n) % n; }
  bool chance(double p) { return uniform() < p; }
};

// Stricter and looser than ==: -0.0 differs from 0.0, while a NaN equals a NaN with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_bits(a[k], b[k])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Random problems.

struct RandomFit {
  std::int64_t n = 0;
  // omega is n x n with entry (a, b) at a + b * n.
  std::vector<double> omega, y;
  FitOptions o;
  // Labels for the failure trace; the fit test also searches them for "bad" to count problems with
  // bad input.
  std::string what;
};

RandomFit random_fit(std::uint64_t seed) {
  Rng g(seed);
  RandomFit f;
  // Many sizes sit just below, at or just above a multiple of 8, so a loop that works in blocks
  // meets full blocks as well as leftovers. The list's length must match the 16 drawn below.
  const std::int64_t sizes[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 24, 31, 33, 40, 64, 97};
  const std::int64_t n = sizes[g.below(16)];
  f.n = n;
  // Points on a coarse grid so that rows, and kernel values, repeat.
  const int dims = 1 + static_cast<int>(g.below(3));
  // With 2.0 a coordinate is 0 or 0.5, with 8.0 a multiple of 1/8 below 1. In one dimension the
  // coarse grid has only two distinct points, so most rows are duplicates.
  const double grid = g.chance(0.3) ? 2.0 : 8.0;
  std::vector<double> x(static_cast<std::size_t>(n * dims));
  for (double& v : x) v = std::floor(g.uniform() * grid) / grid;
  const bool psd = g.chance(0.8);
  f.omega.assign(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t a = 0; a < n; ++a) {
    for (std::int64_t b = 0; b <= a; ++b) {
      double v;
      if (psd) {
        double d2 = 0.0;
        for (int c = 0; c < dims; ++c) {
          const double d = x[a * dims + c] - x[b * dims + c];
          d2 += d * d;
        }
        // Equal rows have d2 = 0 and give exactly 1.0; rows that differ by 0.5 in one coordinate
        // give exp(-0.25 / 0.5), about 0.61.
        v = std::exp(-d2 / 0.5);
      } else {
        // One of -0.25, 0, 0.25, 0.5 and 0.75, on the diagonal too, so zero and negative diagonal
        // entries occur.
        v = std::floor(g.uniform() * 5.0) / 4.0 - 0.25;
      }
      f.omega[a + b * n] = f.omega[b + a * n] = v;
    }
  }
  f.y.resize(static_cast<std::size_t>(n));
  // Four targets in ten are 10, 20, 30 or 40, which makes equal targets common; the others are
  // spread over [5, 100).
  for (double& v : f.y) v = g.chance(0.4) ? std::floor(1.0 + g.uniform() * 4.0) * 10.0 : 5.0 + 95.0 * g.uniform();
  f.what = psd ? "psd" : "indefinite";
  if (g.chance(0.12)) {
    // Only this entry is overwritten. Off the diagonal its mirror keeps the old value, so the
    // matrix is then not symmetric.
    f.omega[static_cast<std::size_t>(g.below(n * n))] = g.chance(0.5) ? nan_value : inf;
    f.what += " bad-omega";
  }
  if (g.chance(0.08)) {
    const double bad[] = {nan_value, inf, 0.0, -3.0};
    f.y[static_cast<std::size_t>(g.below(n))] = bad[g.below(4)];
    f.what += " bad-y";
  }
  const double Cs[] = {0.05, 1.0, 100.0, 1e5};
  const double epss[] = {0.0, 1.0, 5.0, 25.0};
  const double tols[] = {1e-3, 1e-8, 0.05};
  const std::int64_t checks[] = {-1, 0, 1, 3, 7};
  const std::int64_t freezes[] = {0, 1, 2, 5};
  // Values outside [0, 1] and NaN are included: the fast paths must agree with the plain loop on
  // these as well, whatever the fit then does.
  const double couples[] = {0.5, 0.0, 1.0, -0.5, 2.0, nan_value};
  // The small limits, 0 among them, compare fits cut off after a few passes as well as longer
  // ones.
  const std::int64_t iters[] = {0, 1, 2, 5, 60, 3000};
  f.o.C = Cs[g.below(4)];
  f.o.eps = epss[g.below(4)];
  f.o.tol = tols[g.below(3)];
  f.o.n_check = checks[g.below(5)];
  f.o.n_freeze = freezes[g.below(4)];
  f.o.block_k4_enabled = g.chance(0.7);
  f.o.alpha_couple = g.chance(0.6) ? 0.5 : couples[g.below(6)];
  f.o.max_iter = iters[g.below(6)];
  f.o.trace = g.chance(0.5);
  if (g.chance(0.2)) {
    f.o.alpha_init.resize(static_cast<std::size_t>(n));
    // About half the start values are 0, the rest lie in [-0.5, 2.5), so some are below the lower
    // bound of 0. Without this branch alpha_init stays empty.
    for (double& v : f.o.alpha_init) v = g.chance(0.5) ? 0.0 : g.uniform() * 3.0 - 0.5;
    f.what += " warm";
  }
  if (g.chance(0.15)) {
    f.o.alpha_star_init.resize(static_cast<std::size_t>(n));
    for (double& v : f.o.alpha_star_init) v = g.chance(0.5) ? 0.0 : g.uniform() * 3.0;
    f.what += " warm*";
  }
  return f;
}

// The checks are EXPECT, not ASSERT, so one run shows every field that differs. Floating-point
// fields go through same_bits, which also lets a NaN result match the same NaN.
void expect_same_fit(const FitResult& got, const FitResult& want) {
  EXPECT_TRUE(same_bits(got.alpha, want.alpha));
  EXPECT_TRUE(same_bits(got.alpha_star, want.alpha_star));
  EXPECT_TRUE(same_bits(got.b, want.b));
  EXPECT_EQ(got.converged, want.converged);
  EXPECT_EQ(got.iterations, want.iterations);
  EXPECT_EQ(got.joint_updates, want.joint_updates);
  EXPECT_EQ(got.k2_fallbacks, want.k2_fallbacks);
  EXPECT_TRUE(same_bits(got.decoupling_rate, want.decoupling_rate));
  EXPECT_TRUE(same_bits(got.early_phase_decoupling_rate, want.early_phase_decoupling_rate));
  EXPECT_TRUE(same_bits(got.late_phase_decoupling_rate, want.late_phase_decoupling_rate));
  EXPECT_TRUE(same_bits(got.delta_history, want.delta_history));
  EXPECT_EQ(got.active_history, want.active_history);
}

// The builds the library offers, counted as they run; the report names them
// and any build this CPU runs that never ran.
std::vector<kandu::SweepIsa> available_isas() {
  std::vector<kandu::SweepIsa> v;
  for (kandu::SweepIsa isa : kandu::all_sweep_isas)
    if (kandu::sweep_isa_supported(isa)) v.push_back(isa);
  return v;
}

// Call it after the loops: the tally must hold every build that was counted, and a non-empty
// skipped() fails the test.
void report_builds(const char* what, const kandu_test::BuildTally& tally) {
  std::printf("%s: builds exercised: %s\n", what, tally.exercised().c_str());
  EXPECT_EQ(tally.skipped(), "") << "builds this CPU runs that were skipped";
}

TEST(SweepBuilds, TheLibraryOffersEveryBuildThisCpuRuns) {
  // The widest build the CPU runs is the one smo_fit uses.
  kandu::SweepIsa widest = kandu::SweepIsa::generic;
  for (kandu::SweepIsa isa : kandu::all_sweep_isas) {
    SCOPED_TRACE(kandu::sweep_isa_name(isa));
    EXPECT_EQ(kandu::sweep_isa_supported(isa), kandu_test::cpu_runs(isa));
    // The last match wins, so this relies on all_sweep_isas being ordered from narrowest to
    // widest.
    if (kandu_test::cpu_runs(isa)) widest = isa;
  }
  EXPECT_EQ(kandu::detect_sweep_isa(), widest);
}

// For each seed the plain loop's result is computed once and serves as the reference for smo_fit,
// which is given no build, and then for each build passed by name.
TEST(SmoFastPaths, FitsMatchThePlainLoopBitForBit) {
  const std::vector<kandu::SweepIsa> isas = available_isas();
  kandu_test::BuildTally tally;
  int bad_inputs = 0, joint_used = 0, frozen = 0;
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    const RandomFit f = random_fit(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " n " << f.n << " " << f.what);
    const FitResult want = kandu_test::plain_fit(f.omega.data(), f.n, f.y.data(), f.o);
    {
      SCOPED_TRACE("smo_fit");
      expect_same_fit(kandu::smo_fit(f.omega.data(), f.n, f.y.data(), f.o), want);
    }
    for (kandu::SweepIsa isa : isas) {
      SCOPED_TRACE(kandu::sweep_isa_name(isa));
      expect_same_fit(kandu::smo_fit_with_sweeps(f.omega.data(), f.n, f.y.data(), f.o, isa),
                      want);
      tally.count(isa);
    }
    // Stops at the first seed that fails. The coverage counts after the loop may then fail too,
    // merely because few seeds ran; the first seed reported is the one to look at.
    if (HasFailure()) break;
    // About 286 of the 1500 problems are expected to be bad, as 1 - 0.88 * 0.92 = 0.19, well above
    // the 100 required below.
    bad_inputs += f.what.find("bad") != std::string::npos;
    joint_used += want.joint_updates > 0;
    // Each sample has two coefficients, so 2n means that all are active. This counts history
    // entries, not fits: with n = 40, every entry below 80 adds one.
    for (std::int32_t a : want.active_history) frozen += a < 2 * f.n;
  }
  report_builds("whole fits against the plain loop", tally);
  // The random problems reach the paths they are meant to reach.
  EXPECT_GT(bad_inputs, 100);
  EXPECT_GT(joint_used, 300);
  EXPECT_GT(frozen, 1000);
}

// ---------------------------------------------------------------------------
// The sweeps of every build against plain scans.

struct SweepCase {
  std::int64_t n;
  std::vector<double> lo, hi, kdiag;
  bool unit_diagonal = false;
  // Flag bits per sample, telling which margins the update moves and which candidate lists the
  // sample is in.
  std::vector<std::uint8_t> member;
  std::vector<double> omega;  // n x n, for the columns
};

SweepCase sweep_case(Rng& g) {
  SweepCase c;
  const std::int64_t n = 1 + g.below(70);
  c.n = n;
  // Few distinct values, so that ties are common; signed zeros too.
  auto value = [&](double scale) { return std::floor(g.uniform() * 6.0) * scale; };
  // Replaces one value in ten by a zero of either sign, which tie under < but differ under
  // same_bits.
  auto zero_or = [&](double v) { return g.chance(0.1) ? (g.chance(0.5) ? -0.0 : 0.0) : v; };
  const bool unit = g.chance(0.5);  // a unit diagonal, as the Gaussian kernel's
  for (std::int64_t k = 0; k < n; ++k) {
    c.lo.push_back(zero_or(value(1.0) - 2.0));
    // Mostly lo[k] plus 0 to 2.5, otherwise a value from -3 to 2 that can lie below lo[k]. The lo
    // value was pushed just before, so back() is this sample's.
    c.hi.push_back(zero_or(g.chance(0.9) ? c.lo.back() + value(0.5) : value(1.0) - 3.0));
    // Any combination of flags and lists, also the impossible ones.
    c.member.push_back(static_cast<std::uint8_t>(g.below(64)));
    // The other values run from 0 to 2.5; zeros reach the curvature floor and the branch for a
    // product of diagonals that is not positive.
    c.kdiag.push_back(unit || g.chance(0.8) ? 1.0 : value(0.5));
  }
  // Read off the values rather than copied from unit, since separate draws can also happen to give
  // only ones.
  c.unit_diagonal = std::all_of(c.kdiag.begin(), c.kdiag.end(), [](double d) { return d == 1.0; });
  c.omega.resize(static_cast<std::size_t>(n * n));
  // Neither symmetric nor in step with kdiag: a sweep that read a diagonal entry from the wrong
  // one of the two would give different scores.
  for (double& v : c.omega) v = zero_or(value(0.25) - 0.5);
  if (g.chance(0.2)) c.lo[static_cast<std::size_t>(g.below(n))] = nan_value;
  if (g.chance(0.1)) c.hi[static_cast<std::size_t>(g.below(n))] = -inf;
  if (g.chance(0.1)) c.omega[static_cast<std::size_t>(g.below(n * n))] = nan_value;
  return c;
}

// Best `keep` of (value, index) pairs: larger (Max) or smaller values first,
// lower index on ties; -1 when there are fewer.
template <bool Max>
std::vector<std::int64_t> plain_best(const std::vector<std::pair<double, std::int64_t>>& v,
                                     std::size_t keep) {
  // The pairs must come in ascending index order, because the stable sort settles ties by keeping
  // that order. For (2, 0), (3, 1), (3, 4) with Max and keep = 2 the result is 1, 4.
  std::vector<std::pair<double, std::int64_t>> s = v;
  std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) {
    return Max ? a.first > b.first : a.first < b.first;
  });
  std::vector<std::int64_t> out(keep, -1);
  for (std::size_t r = 0; r < keep && r < s.size(); ++r) out[r] = s[r].second;
  return out;
}

TEST(SmoFastPaths, SweepsMatchPlainScans) {
  const std::vector<kandu::SweepIsa> isas = available_isas();
  kandu_test::BuildTally tally;
  // The sweeps also run split into stretches of at least 4 samples on 2 and
  // 3 threads (SweepThreads); they must give the same results.
  kandu::ThreadPool pool2(2), pool3(3);
  kandu::ThreadPool* pools[] = {nullptr, &pool2, &pool3};
  // The tiny step is lost on a margin of 3.0 but turns a margin of 0.0 into a tiny nonzero one, so
  // it can break a tie between zeros.
  const double steps[] = {0.75, -0.0, 0.0, -1.25, 1e-300};
  const double tops[] = {4.0, 0.0, -0.0, 2.0};
  // A negative tolerance puts the threshold above the top: with m_up = 2 it is 2.25, and a margin
  // of exactly 2 is a candidate with score 0.
  const double tols[] = {0.5, 0.0, -0.25};
  const double couples[] = {0.5, 0.0, 1.0, -0.5};
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Rng g(seed);
    const SweepCase c = sweep_case(g);
    const std::int64_t n = c.n;
    const double* col = c.omega.data();
    using kandu::member_active_alpha;
    using kandu::member_active_star;

    // Select sweep: the change, then the extremes by (value, index).
    const int pairs = static_cast<int>(g.below(3));
    kandu::MarginChange change;
    change.pairs = pairs;
    change.col_i = col + g.below(n) * n;
    change.col_j = col + g.below(n) * n;
    change.t = steps[g.below(5)];
    change.col_p = col + g.below(n) * n;
    change.col_q = col + g.below(n) * n;
    change.s = steps[g.below(5)];
    std::vector<double> lo = c.lo, hi = c.hi;
    bool finite = true;
    for (std::int64_t k = 0; k < n; ++k) {
      if (pairs > 0) {
        // The order of operations is part of the expected bits: the difference first, then the
        // product. The two changes are also subtracted one after the other, not summed: 1 - 1 -
        // 1e-300 is -1e-300, but 1 - (1 + 1e-300) is 0.
        const double d1 = (change.col_i[k] - change.col_j[k]) * change.t;
        const double d2 = pairs == 2 ? (change.col_p[k] - change.col_q[k]) * change.s : 0.0;
        if (c.member[k] & member_active_alpha) {
          lo[k] -= d1;
          if (pairs == 2) lo[k] -= d2;
        }
        if (c.member[k] & member_active_star) {
          hi[k] -= d1;
          if (pairs == 2) hi[k] -= d2;
        }
      }
      // Covers every sample, even one with no flag set, so a NaN in a margin that no list uses
      // still makes it false.
      finite = finite && std::isfinite(lo[k]) && std::isfinite(hi[k]);
    }
    // Alpha lists take their values from lo, star lists from hi. The up_alpha and low_star lists
    // want their two largest, the low_alpha and up_star lists their smallest.
    std::vector<std::pair<double, std::int64_t>> ua, ls, la, us;
    for (std::int64_t k = 0; k < n; ++k) {
      if (c.member[k] & kandu::member_up_alpha) ua.push_back({lo[k], k});
      if (c.member[k] & kandu::member_low_star) ls.push_back({hi[k], k});
      if (c.member[k] & kandu::member_low_alpha) la.push_back({lo[k], k});
      if (c.member[k] & kandu::member_up_star) us.push_back({hi[k], k});
    }
    const std::vector<std::int64_t> want_ua = plain_best<true>(ua, 2);
    const std::vector<std::int64_t> want_ls = plain_best<true>(ls, 2);
    const std::int64_t want_la = plain_best<false>(la, 1)[0];
    const std::int64_t want_us = plain_best<false>(us, 1)[0];

    // Partner sweep on the updated margins, with random seeds.
    kandu::sweep::PartnerInput pin;
    pin.n = n;
    pin.lo = lo.data();
    pin.hi = hi.data();
    pin.member = c.member.data();
    pin.kdiag = c.kdiag.data();
    pin.i = g.below(n);
    pin.col_i = col + pin.i * n;
    // Taken from the column, not from kdiag, which may hold another value for the same sample.
    pin.k_ii = pin.col_i[pin.i];
    pin.m_up = tops[g.below(4)];
    pin.threshold = pin.m_up - tols[g.below(3)];
    pin.with_q = g.chance(0.8);
    pin.p = g.below(n);
    pin.col_p = col + pin.p * n;
    pin.k_pp = pin.col_p[pin.p];
    pin.m_p = tops[g.below(4)];
    pin.threshold_p = pin.m_p - tols[g.below(3)];
    pin.kdiag_i = c.kdiag[pin.i];
    pin.alpha_couple = couples[g.below(4)];
    pin.unit_diagonal = c.unit_diagonal;
    std::vector<std::int64_t> seeds;
    // Up to four places in [0, 2n), possibly repeated or in no list. The expected results below
    // never look at them, so seeds must not change what the sweep returns.
    for (int t = static_cast<int>(g.below(5)); t > 0; --t) seeds.push_back(g.below(2 * n));
    pin.seeds = seeds.data();
    pin.n_seeds = static_cast<int>(seeds.size());
    // Every entry scored the plain way; the podiums are the best by score,
    // then place, above -infinity.
    std::vector<std::pair<double, std::int64_t>> scores, ratings;
    for (int side = 0; side < 2; ++side) {
      for (std::int64_t k = 0; k < n; ++k) {
        const bool in_list =
            (c.member[k] & (side == 0 ? kandu::member_low_alpha : kandu::member_up_star)) != 0;
        if (!in_list) continue;
        const double m = side == 0 ? lo[k] : hi[k];
        // Places below n are alpha entries, the rest alpha_star entries: with n = 10, place 13 is
        // sample 3's alpha_star. Side 0 is pushed first, so alpha wins ties.
        const std::int64_t place = side * n + k;
        if (m < pin.threshold) {
          const double d = pin.m_up - m;
          // The argument order matters for NaN: std::max returns its first argument when the
          // comparison is false, so a NaN curvature becomes the floor and the entry keeps a score.
          // With m_up = 4, m = 1 and curvature 1.25 the score is 9 / 1.25 = 7.2.
          const double score = (d * d) / std::max(kandu::curvature_floor,
                                                  (pin.k_ii - 2.0 * pin.col_i[k]) + c.kdiag[k]);
          if (score > -inf) scores.push_back({score, place});
        }
        if (pin.with_q && k != pin.i && k != pin.p && pin.threshold_p > m) {
          const double d = pin.m_p - m;
          // Here the curvature comes first, so a NaN passes through std::max into the rating, and
          // the entry is dropped by the test against -inf.
          const double gain = (d * d) / std::max((pin.k_pp - 2.0 * pin.col_p[k]) + c.kdiag[k],
                                                 kandu::curvature_floor);
          const double kk = c.kdiag[k] * pin.kdiag_i;
          // The coupling discounts the gain: a column entry of -0.5 with kk = 1 and alpha_couple =
          // 0.5 gives 0.25, so the rating is 0.75 of the gain. Where kk is not positive,
          // alpha_couple itself is used and the root and division are avoided.
          const double cpl = kk > 0.0 ? (std::fabs(pin.col_i[k]) / std::sqrt(kk)) * pin.alpha_couple
                                      : pin.alpha_couple;
          const double rating = (1.0 - cpl) * gain;
          if (rating > -inf) ratings.push_back({rating, place});
        }
      }
    }
    const std::vector<std::int64_t> want_partner = plain_best<true>(scores, 1);
    const std::vector<std::int64_t> want_second = plain_best<true>(ratings, 3);

    for (kandu::SweepIsa isa : isas) {
      SCOPED_TRACE(kandu::sweep_isa_name(isa));
      tally.count(isa);
      for (kandu::ThreadPool* pool : pools) {
        SCOPED_TRACE(pool == nullptr ? 1 : pool->size());
        kandu::SweepThreads threads(pool, n, 4);
        // The sweep changes the margins in place, so each run needs its own copy of the starting
        // ones.
        std::vector<double> got_lo = c.lo, got_hi = c.hi;
        kandu::sweep::SelectInput in;
        in.n = n;
        in.lo = got_lo.data();
        in.hi = got_hi.data();
        in.member = c.member.data();
        in.update = change;
        kandu::sweep::SelectResult r;
        if (pool == nullptr) {
          kandu::select_sweep(isa, in, true, r);
        } else {
          threads.select(isa, in, true, r);
        }
        // A failed ASSERT leaves the whole test, so no later seed runs and no builds are reported.
        ASSERT_TRUE(same_bits(got_lo, lo));
        ASSERT_TRUE(same_bits(got_hi, hi));
        ASSERT_EQ(r.finite, finite);
        // The extremes are compared only for finite margins; with a NaN among them the sorted
        // order above means nothing.
        if (finite) {
          EXPECT_EQ(r.up_alpha[0], want_ua[0]);
          EXPECT_EQ(r.up_alpha[1], want_ua[1]);
          EXPECT_EQ(r.low_star[0], want_ls[0]);
          EXPECT_EQ(r.low_star[1], want_ls[1]);
          EXPECT_EQ(r.low_alpha, want_la);
          EXPECT_EQ(r.up_star, want_us);
        }

        kandu::sweep::PartnerResult pr;
        if (pool == nullptr) {
          kandu::partner_sweep(isa, pin, pr);
        } else {
          threads.partner(isa, pin, pr);
        }
        ASSERT_EQ(pr.partner.count, want_partner[0] < 0 ? 0 : 1);
        if (pr.partner.count == 1) EXPECT_EQ(pr.partner.at[0].place, want_partner[0]);
        if (pin.with_q) {
          for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            // Places past the count are read as -1, the padding of plain_best, so a podium that is
            // too short or too long fails.
            EXPECT_EQ(k < pr.second.count ? pr.second.at[k].place : -1, want_second[k]);
          }
        } else {
          EXPECT_EQ(pr.second.count, 0);
        }
      }
      // The update alone, by the flags.
      std::vector<std::uint8_t> act_a(n), act_s(n);
      for (std::int64_t k = 0; k < n; ++k) {
        act_a[k] = (c.member[k] & member_active_alpha) != 0;
        act_s[k] = (c.member[k] & member_active_star) != 0;
      }
      std::vector<double> up_lo = c.lo, up_hi = c.hi;
      kandu::sweep::UpdateInput u;
      u.n = n;
      u.lo = up_lo.data();
      u.hi = up_hi.data();
      u.active_alpha = act_a.data();
      u.active_star = act_s.data();
      u.change = change;
      kandu::update_sweep(isa, u);
      ASSERT_TRUE(same_bits(up_lo, lo));
      ASSERT_TRUE(same_bits(up_hi, hi));
    }
  }
  report_builds("sweeps against plain scans", tally);
}

}  // namespace

// The solver's fast paths against plain ones, to the bit:
//  - whole fits of smo_fit against a loop written the plain way (index lists
//    rebuilt every pass, scans in list order, try_block_k4, margin updates
//    over the active lists), on random problems with ties, NaN and infinity;
//  - the select and partner sweeps of every instruction set the CPU offers
//    against the portable build and against plain scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "solver/smo.h"
#include "solver/smo_state.h"
#include "solver/smo_sweep.h"

namespace {

using kandu::FitOptions;
using kandu::FitResult;
using kandu::SolverState;

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Deterministic pseudo-random numbers (the same everywhere).
struct Rng {
  std::uint64_t state;
  explicit Rng(std::uint64_t seed) : state(seed * 2654435761ULL + 1) {}
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(uniform() * n) % n; }
  bool chance(double p) { return uniform() < p; }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_bits(a[k], b[k])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The plain loop.

void fill_lists(SolverState& s) {
  auto& aa = s.active_alpha_idx;
  auto& as = s.active_star_idx;
  aa.size = as.size = s.up_alpha.size = s.low_alpha.size = s.up_star.size = s.low_star.size = 0;
  for (std::int64_t k = 0; k < s.n; ++k)
    if (s.active_alpha[k] != 0) aa.idx[aa.size++] = k;
  for (std::int64_t k = 0; k < s.n; ++k)
    if (s.active_star[k] != 0) as.idx[as.size++] = k;
  for (std::int64_t t = 0; t < aa.size; ++t) {
    const std::int64_t k = aa.idx[t];
    if (s.alpha[k] < s.box[k] - kandu::bound_margin) s.up_alpha.idx[s.up_alpha.size++] = k;
    if (s.alpha[k] > kandu::bound_margin) s.low_alpha.idx[s.low_alpha.size++] = k;
  }
  for (std::int64_t t = 0; t < as.size; ++t) {
    const std::int64_t k = as.idx[t];
    if (s.alpha_star[k] > kandu::bound_margin) s.low_star.idx[s.low_star.size++] = k;
    if (s.alpha_star[k] < s.box[k] - kandu::bound_margin) s.up_star.idx[s.up_star.size++] = k;
  }
}

void plain_loop(SolverState& s) {
  const FitOptions& o = *s.opts;
  if (o.max_iter <= 0) return;
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  for (;;) {
    fill_lists(s);
    if ((s.up_alpha.size == 0 && s.low_star.size == 0) ||
        (s.low_alpha.size == 0 && s.up_star.size == 0))
      return;
    std::int64_t ua = -1, ls = -1;
    for (std::int64_t t = 0; t < s.up_alpha.size; ++t) {
      const std::int64_t k = s.up_alpha.idx[t];
      if (ua < 0 || lo[k] > lo[ua]) ua = k;
    }
    for (std::int64_t t = 0; t < s.low_star.size; ++t) {
      const std::int64_t k = s.low_star.idx[t];
      if (ls < 0 || hi[k] > hi[ls]) ls = k;
    }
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
    if (o.trace) kandu::record_trace(s, delta);
    if (delta <= o.tol * std::max(s.y[pair.i], s.y[j0])) {
      if (s.active_count == 2 * s.n) {
        s.converged = true;
        return;
      }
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
    auto consider = [&](std::int64_t k, double m, bool is_alpha) {
      if (!(m < pair.m_up - s.tol_abs)) return;
      const double d = pair.m_up - m;
      const double score =
          (d * d) / std::max(kandu::curvature_floor, (col_i[pair.i] - 2.0 * col_i[k]) + s.kdiag[k]);
      if (score > best) {
        best = score;
        j = k;
        j_is_alpha = is_alpha;
      }
    };
    for (std::int64_t t = 0; t < s.low_alpha.size; ++t) consider(s.low_alpha.idx[t], lo[s.low_alpha.idx[t]], true);
    for (std::int64_t t = 0; t < s.up_star.size; ++t) consider(s.up_star.idx[t], hi[s.up_star.idx[t]], false);
    if (j < 0) {
      j = j0;
      j_is_alpha = s.active_alpha[j0] != 0 && s.alpha[j0] > kandu::bound_margin;
    }
    pair.j = j;
    pair.j_is_alpha = j_is_alpha;
    pair.m_j = j_is_alpha ? lo[j] : hi[j];

    kandu::StepLength step;
    if (!kandu::step_length(s, pair, &step)) return;
    kandu::BlockK4Result joint;
    if (o.block_k4_enabled) {
      joint = kandu::try_block_k4(
          s.n, s.Omega, pair.i, pair.j, pair.i_is_alpha, pair.j_is_alpha, step.eta_ij,
          step.gap_ij, col_i, s.column(pair.j), s.kdiag.data(), lo, hi, s.alpha.data(),
          s.alpha_star.data(), s.box.data(), s.up_alpha.data(), s.up_alpha.size,
          s.low_star.data(), s.low_star.size, s.low_alpha.data(), s.low_alpha.size,
          s.up_star.data(), s.up_star.size, s.tol_abs, o.alpha_couple);
    }
    const kandu::MarginChange c = kandu::move_pairs(s, pair, step.t, joint);
    for (std::int64_t t = 0; t < s.active_alpha_idx.size; ++t) {
      const std::int64_t k = s.active_alpha_idx.idx[t];
      s.lo_margin[k] -= (c.col_i[k] - c.col_j[k]) * c.t;
      if (c.pairs == 2) s.lo_margin[k] -= (c.col_p[k] - c.col_q[k]) * c.s;
    }
    for (std::int64_t t = 0; t < s.active_star_idx.size; ++t) {
      const std::int64_t k = s.active_star_idx.idx[t];
      s.hi_margin[k] -= (c.col_i[k] - c.col_j[k]) * c.t;
      if (c.pairs == 2) s.hi_margin[k] -= (c.col_p[k] - c.col_q[k]) * c.s;
    }
    if (s.iter % s.check_interval == 0) kandu::freeze_check(s, pair.m_up, m_low);
    if (s.iter >= o.max_iter) return;
    ++s.iter;
  }
}

FitResult plain_fit(const std::vector<double>& omega, std::int64_t n, const std::vector<double>& y,
                    const FitOptions& o) {
  FitResult r;
  SolverState s;
  kandu::setup_state(s, omega.data(), n, y.data(), o);
  plain_loop(s);
  kandu::finish(s, r);
  return r;
}

// ---------------------------------------------------------------------------
// Random problems.

struct RandomFit {
  std::int64_t n = 0;
  std::vector<double> omega, y;
  FitOptions o;
  std::string what;
};

RandomFit random_fit(std::uint64_t seed) {
  Rng g(seed);
  RandomFit f;
  const std::int64_t sizes[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 24, 31, 33, 40, 64, 97};
  const std::int64_t n = sizes[g.below(16)];
  f.n = n;
  // Points on a coarse grid so that rows, and kernel values, repeat.
  const int dims = 1 + static_cast<int>(g.below(3));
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
        v = std::exp(-d2 / 0.5);
      } else {
        v = std::floor(g.uniform() * 5.0) / 4.0 - 0.25;
      }
      f.omega[a + b * n] = f.omega[b + a * n] = v;
    }
  }
  f.y.resize(static_cast<std::size_t>(n));
  for (double& v : f.y) v = g.chance(0.4) ? std::floor(1.0 + g.uniform() * 4.0) * 10.0 : 5.0 + 95.0 * g.uniform();
  f.what = psd ? "psd" : "indefinite";
  if (g.chance(0.12)) {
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
  const double couples[] = {0.5, 0.0, 1.0, -0.5, 2.0, nan_value};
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

TEST(SmoFastPaths, FitsMatchThePlainLoopBitForBit) {
  int bad_inputs = 0, joint_used = 0, frozen = 0;
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    const RandomFit f = random_fit(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " n " << f.n << " " << f.what);
    const FitResult want = plain_fit(f.omega, f.n, f.y, f.o);
    const FitResult got = kandu::smo_fit(f.omega.data(), f.n, f.y.data(), f.o);
    ASSERT_TRUE(same_bits(got.alpha, want.alpha));
    ASSERT_TRUE(same_bits(got.alpha_star, want.alpha_star));
    ASSERT_TRUE(same_bits(got.b, want.b));
    ASSERT_EQ(got.converged, want.converged);
    ASSERT_EQ(got.iterations, want.iterations);
    ASSERT_EQ(got.joint_updates, want.joint_updates);
    ASSERT_EQ(got.k2_fallbacks, want.k2_fallbacks);
    ASSERT_TRUE(same_bits(got.decoupling_rate, want.decoupling_rate));
    ASSERT_TRUE(same_bits(got.early_phase_decoupling_rate, want.early_phase_decoupling_rate));
    ASSERT_TRUE(same_bits(got.late_phase_decoupling_rate, want.late_phase_decoupling_rate));
    ASSERT_TRUE(same_bits(got.delta_history, want.delta_history));
    ASSERT_EQ(got.active_history, want.active_history);
    bad_inputs += f.what.find("bad") != std::string::npos;
    joint_used += got.joint_updates > 0;
    for (std::int32_t a : got.active_history) frozen += a < 2 * f.n;
  }
  // The random problems reach the paths they are meant to reach.
  EXPECT_GT(bad_inputs, 100);
  EXPECT_GT(joint_used, 300);
  EXPECT_GT(frozen, 1000);
}

// ---------------------------------------------------------------------------
// The sweeps of every instruction set against the portable build.

std::vector<kandu::SweepIsa> wider_isas() {
  std::vector<kandu::SweepIsa> v;
  for (kandu::SweepIsa isa : {kandu::SweepIsa::avx2, kandu::SweepIsa::avx512})
    if (kandu::sweep_isa_supported(isa)) v.push_back(isa);
  return v;
}

struct SweepCase {
  std::int64_t n;
  std::vector<double> lo, hi, kdiag;
  bool unit_diagonal = false;
  std::vector<std::uint8_t> member;
  std::vector<double> omega;  // n x n, for the columns
};

SweepCase sweep_case(std::uint64_t seed) {
  Rng g(seed);
  SweepCase c;
  const std::int64_t n = 1 + g.below(70);
  c.n = n;
  auto value = [&](double scale) {
    // Few distinct values, so that ties are common.
    return std::floor(g.uniform() * 6.0) * scale;
  };
  const bool unit = g.chance(0.5);  // a unit diagonal, as the Gaussian kernel's
  for (std::int64_t k = 0; k < n; ++k) {
    c.lo.push_back(value(1.0) - 2.0);
    c.hi.push_back(c.lo.back() + value(0.5));
    // Any combination of flags and lists, also the impossible ones.
    c.member.push_back(static_cast<std::uint8_t>(g.below(64)));
    c.kdiag.push_back(unit || g.chance(0.8) ? 1.0 : value(0.5));
  }
  c.unit_diagonal = std::all_of(c.kdiag.begin(), c.kdiag.end(), [](double d) { return d == 1.0; });
  c.omega.resize(static_cast<std::size_t>(n * n));
  for (double& v : c.omega) v = value(0.25) - 0.5;
  if (g.chance(0.2)) c.lo[static_cast<std::size_t>(g.below(n))] = nan_value;
  if (g.chance(0.1)) c.omega[static_cast<std::size_t>(g.below(n * n))] = nan_value;
  return c;
}

TEST(SmoFastPaths, SweepsAgreeAcrossInstructionSets) {
  const std::vector<kandu::SweepIsa> isas = wider_isas();
  if (isas.empty()) GTEST_SKIP() << "only the portable build runs on this CPU";
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const SweepCase c = sweep_case(seed);
    Rng g(seed + 77);
    const std::int64_t n = c.n;
    for (kandu::SweepIsa isa : isas) {
      SCOPED_TRACE(static_cast<int>(isa));
      // Select sweep, with each kind of pending change.
      for (int pairs = 0; pairs <= 2; ++pairs) {
        std::vector<double> lo[2] = {c.lo, c.lo}, hi[2] = {c.hi, c.hi};
        kandu::sweep::SelectResult r[2];
        for (int b = 0; b < 2; ++b) {
          kandu::sweep::SelectInput in;
          in.n = n;
          in.lo = lo[b].data();
          in.hi = hi[b].data();
          in.member = c.member.data();
          in.update.pairs = pairs;
          in.update.col_i = c.omega.data();
          in.update.col_j = c.omega.data() + (n - 1) * n;
          in.update.t = 0.75;
          in.update.col_p = c.omega.data() + (n / 2) * n;
          in.update.col_q = c.omega.data() + (n / 3) * n;
          in.update.s = 1.5;
          kandu::select_sweep(b == 0 ? kandu::SweepIsa::generic : isa, in, true, r[b]);
        }
        ASSERT_TRUE(same_bits(lo[0], lo[1]));
        ASSERT_TRUE(same_bits(hi[0], hi[1]));
        ASSERT_EQ(r[0].finite, r[1].finite);
        if (!r[0].finite) continue;
        ASSERT_EQ(r[0].up_alpha[0], r[1].up_alpha[0]);
        ASSERT_EQ(r[0].up_alpha[1], r[1].up_alpha[1]);
        ASSERT_EQ(r[0].low_star[0], r[1].low_star[0]);
        ASSERT_EQ(r[0].low_star[1], r[1].low_star[1]);
        ASSERT_EQ(r[0].low_alpha, r[1].low_alpha);
        ASSERT_EQ(r[0].up_star, r[1].up_star);
      }
      // Partner sweep on the margins of the case.
      kandu::sweep::PartnerResult r[2];
      const std::int64_t i = g.below(n), p = g.below(n);
      const double couples[] = {0.5, 0.0, 1.0, -0.5};
      const double couple = couples[g.below(4)];
      const bool with_q = g.chance(0.8);
      for (int b = 0; b < 2; ++b) {
        kandu::sweep::PartnerInput in;
        in.n = n;
        in.lo = c.lo.data();
        in.hi = c.hi.data();
        in.member = c.member.data();
        in.kdiag = c.kdiag.data();
        in.col_i = c.omega.data() + i * n;
        in.k_ii = in.col_i[i];
        in.m_up = 4.0;
        in.threshold = 4.0 - 0.5;
        in.with_q = with_q;
        in.i = i;
        in.p = p;
        in.col_p = c.omega.data() + p * n;
        in.k_pp = in.col_p[p];
        in.m_p = 3.0;
        in.threshold_p = 2.5;
        in.kdiag_i = c.kdiag[i];
        in.alpha_couple = couple;
        in.unit_diagonal = c.unit_diagonal;
        kandu::partner_sweep(b == 0 ? kandu::SweepIsa::generic : isa, in, r[b]);
      }
      ASSERT_EQ(r[0].partner.count, r[1].partner.count);
      for (int k = 0; k < r[0].partner.count; ++k) {
        ASSERT_EQ(r[0].partner.at[k].place, r[1].partner.at[k].place);
        ASSERT_TRUE(same_bits(r[0].partner.at[k].score, r[1].partner.at[k].score));
      }
      ASSERT_EQ(r[0].second.count, r[1].second.count);
      for (int k = 0; k < r[0].second.count; ++k) {
        ASSERT_EQ(r[0].second.at[k].place, r[1].second.at[k].place);
        ASSERT_TRUE(same_bits(r[0].second.at[k].score, r[1].second.at[k].score));
      }
    }
  }
}

}  // namespace

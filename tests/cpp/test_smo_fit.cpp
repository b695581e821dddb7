// smo_fit end to end on hand-built problems: set-up values, every way out of
// the loop, the intercept, the usage-rate windows and the length errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "plain_solver.h"
#include "solver/smo.h"
#include "solver/smo_state.h"
#include "solver/smo_sweep.h"
#include "test_util.h"

namespace {

using kandu::FitOptions;
using kandu::FitResult;
using kandu::SolverState;

std::vector<double> zeros(std::int64_t n) { return std::vector<double>(n * n, 0.0); }

std::vector<double> identity(std::int64_t n) {
  std::vector<double> m(n * n, 0.0);
  for (std::int64_t i = 0; i < n; ++i) m[i * (n + 1)] = 1.0;
  return m;
}

TEST(SmoSetup, BoxesAndTubeEdges) {
  // C = 1, y = 40: box 2.5. eps = 25: tube (30, 50) exactly. eps = 10 and
  // y = 50: 1 + e is the double nearest 1.1, so the upper edge is one
  // rounding step above 55.
  const std::vector<double> y = {40.0, 50.0};
  const std::vector<double> k = zeros(2);
  FitOptions o;
  o.eps = 25.0;
  SolverState s;
  kandu::setup_state(s, k.data(), 2, y.data(), o);
  EXPECT_EQ(s.box[0], 2.5);
  EXPECT_EQ(s.lo_margin[0], 30.0);
  EXPECT_EQ(s.hi_margin[0], 50.0);

  o.eps = 10.0;
  SolverState s10;
  kandu::setup_state(s10, k.data(), 2, y.data(), o);
  EXPECT_EQ(s10.lo_margin[1], 45.0);
  EXPECT_EQ(s10.hi_margin[1], 55.00000000000001);
  EXPECT_GT(s10.hi_margin[1], 55.0);
}

TEST(SmoSetup, FreezeLimits) {
  // y_mean = 4: y = 4 -> (5, 5); y = 8 -> ceil(2.5) = 3 raised to 5, and 10;
  // y = 1 -> 20 and floor(1.25) = 1; y = 3 -> ceil(6.67) = 7 and floor(3.75) = 3.
  const std::vector<double> y = {4.0, 8.0, 1.0, 3.0};
  const std::vector<double> k = identity(4);
  FitOptions o;
  SolverState s;
  kandu::setup_state(s, k.data(), 4, y.data(), o);
  EXPECT_EQ(s.y_mean, 4.0);
  EXPECT_EQ(s.freeze_limit_alpha, (std::vector<std::int64_t>{5, 5, 20, 7}));
  EXPECT_EQ(s.freeze_limit_star, (std::vector<std::int64_t>{5, 10, 1, 3}));

  o.n_freeze = 0;
  SolverState s0;
  kandu::setup_state(s0, k.data(), 4, y.data(), o);
  EXPECT_EQ(s0.freeze_limit_alpha, (std::vector<std::int64_t>(4, 5)));
  EXPECT_EQ(s0.freeze_limit_star, (std::vector<std::int64_t>(4, 1)));

  // Non-finite quotients (a zero target) give the floors.
  const std::vector<double> y0 = {0.0, 8.0};
  SolverState sz;
  o.n_freeze = 5;
  kandu::setup_state(sz, k.data(), 2, y0.data(), o);
  EXPECT_EQ(sz.freeze_limit_alpha[0], 5);
  EXPECT_EQ(sz.freeze_limit_star[0], 1);
}

TEST(SmoSetup, CheckInterval) {
  struct Case { const char* name; std::int64_t n_check, n, expected; };
  const Case cases[] = {
      {"default, N above the cap", -1, 1500, 1000},
      {"default, small N", -1, 10, 10},
      {"default, N = 0", -1, 0, 1},
      {"zero becomes one", 0, 10, 1},
      {"explicit, larger than N", 7, 3, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> k = identity(c.n);
    const std::vector<double> y(c.n, 2.0);
    FitOptions o;
    o.n_check = c.n_check;
    SolverState s;
    kandu::setup_state(s, k.data(), c.n, y.data(), o);
    EXPECT_EQ(s.check_interval, c.expected);
  }
}

TEST(SmoSetup, WarmStartIsUsedUnclippedAndSetsMarginsByProduct) {
  // Only alpha_star given: alpha stays zero, margins come from f = K(a - a*).
  const std::vector<double> y = {10.0, 20.0};
  const std::vector<double> k = {2.0, 1.0, 1.0, 3.0};
  FitOptions o;
  o.eps = 0.0;
  o.max_iter = 0;
  o.alpha_star_init = {0.0, 0.5};
  FitResult r = kandu::smo_fit(k.data(), 2, y.data(), o);
  EXPECT_EQ(r.alpha, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r.alpha_star, (std::vector<double>{0.0, 0.5}));
  // f = (-0.5, -1.5); no free alpha, alpha_star_1 is free: b = hi_1 = 21.5.
  EXPECT_EQ(r.b, 21.5);

  // An alpha above its box (C = 1, y = 10: box 10) is kept as given.
  o.alpha_star_init.clear();
  o.alpha_init = {12.0, -1.0};
  r = kandu::smo_fit(k.data(), 2, y.data(), o);
  EXPECT_EQ(r.alpha, (std::vector<double>{12.0, -1.0}));
}

TEST(SmoSetup, WarmStartOfWrongLengthIsRejected) {
  const std::vector<double> y = {10.0, 20.0};
  const std::vector<double> k = identity(2);
  FitOptions o;
  o.alpha_init = {1.0, 2.0, 3.0};
  EXPECT_THROW(kandu::smo_fit(k.data(), 2, y.data(), o), std::length_error);
  o.alpha_init.clear();
  o.alpha_star_init = {1.0};
  EXPECT_THROW(kandu::smo_fit(k.data(), 2, y.data(), o), std::length_error);
}

TEST(SmoSetup, LengthErrors) {
  const std::vector<double> y = {10.0, 20.0};
  const std::vector<double> k = identity(2);
  struct Case { const char* name; std::int64_t n; std::int64_t max_iter; bool block, trace; const char* message; };
  const Case cases[] = {
      {"negative max_iter with the joint step", 2, -1, true, false,
       "cannot create std::vector larger than max_size()"},
      {"negative max_iter with the joint step and tracing", 2, -5, true, true,
       "cannot create std::vector larger than max_size()"},
      {"negative max_iter with tracing only", 2, -1, false, true, "vector::reserve"},
      {"N beyond a vector of doubles", std::int64_t{1} << 62, 10, true, false,
       "cannot create std::vector larger than max_size()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitOptions o;
    o.max_iter = c.max_iter;
    o.block_k4_enabled = c.block;
    o.trace = c.trace;
    try {
      kandu::smo_fit(k.data(), c.n, y.data(), o);
      ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A negative max_iter without the joint step or tracing runs no pass.
  FitOptions o;
  o.max_iter = -3;
  o.block_k4_enabled = false;
  const FitResult r = kandu::smo_fit(k.data(), 2, y.data(), o);
  EXPECT_EQ(r.iterations, 0);
  EXPECT_FALSE(r.converged);
}

// Every way out of the loop with its converged flag and pass count.
TEST(SmoLoop, WaysOut) {
  const kandu_test::Problem pb = kandu_test::synthetic_problem(20, 3, 1.0, 1.0, 10.0);
  struct Case {
    const char* name;
    std::int64_t n;
    std::int64_t max_iter;
    bool converged;
    std::int64_t iterations;  // -1: any value in 2 ... max_iter - 1
  };
  const Case cases[] = {
      {"no pass, max_iter 0", 20, 0, false, 0},
      {"no pass, N = 0 and max_iter 0", 0, 0, false, 0},
      {"empty set, N = 0", 0, 5, false, 1},
      {"cap after one pass", 20, 1, false, 1},
      {"cap after seven passes", 20, 7, false, 7},
      {"converged", 20, 100000, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitOptions o;
    o.eps = 5.0;
    o.max_iter = c.max_iter;
    o.trace = true;
    const FitResult r = kandu::smo_fit(pb.K(), c.n, pb.y.data(), o);
    EXPECT_EQ(r.converged, c.converged);
    if (c.iterations >= 0) {
      EXPECT_EQ(r.iterations, c.iterations);
    } else {
      EXPECT_GT(r.iterations, 1);
      EXPECT_LT(r.iterations, c.max_iter);
    }
    // Every pass that found a pair is traced; an empty-set pass is not.
    const std::int64_t traced = (c.n == 0 && c.max_iter > 0) ? r.iterations - 1 : r.iterations;
    EXPECT_EQ(static_cast<std::int64_t>(r.delta_history.size()), traced);
    // Set-up activates every coefficient.
    if (!r.active_history.empty()) EXPECT_EQ(r.active_history.front(), 2 * c.n);
    // Wherever the loop stops, the coefficients are feasible: inside their
    // boxes, and the pair steps keep sum(alpha - alpha_star) at 0 up to
    // rounding.
    long double sum = 0.0L, abs_sum = 0.0L;
    for (std::int64_t k = 0; k < c.n; ++k) {
      const double box = 100.0 / pb.y[k];
      EXPECT_TRUE(r.alpha[k] >= 0.0 && r.alpha[k] <= box) << "alpha " << k;
      EXPECT_TRUE(r.alpha_star[k] >= 0.0 && r.alpha_star[k] <= box) << "alpha_star " << k;
      sum += static_cast<long double>(r.alpha[k]) - r.alpha_star[k];
      abs_sum += static_cast<long double>(r.alpha[k]) + r.alpha_star[k];
    }
    EXPECT_LE(std::fabs(static_cast<double>(sum)), 1e-12 * static_cast<double>(abs_sum));
    if (c.iterations != 0 && c.n > 0) EXPECT_GT(abs_sum, 0.0L);  // some pass moved
  }
}

TEST(SmoLoop, EmptySetWhenEveryBoxIsTiny) {
  // C so small that every box is below 1e-10: no coefficient can move.
  const std::vector<double> y = {1.0, 2.0, 3.0};
  const std::vector<double> k = identity(3);
  FitOptions o;
  o.C = 1e-14;
  o.trace = true;
  const FitResult r = kandu::smo_fit(k.data(), 3, y.data(), o);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 1);
  EXPECT_TRUE(r.delta_history.empty());
}

TEST(SmoLoop, SingleSample) {
  // delta = 30 - 50 = -20 meets the stopping rule in pass 1 with every flag
  // set; no free coefficient, so b is the midpoint (50 + 30) / 2.
  const std::vector<double> y = {40.0};
  const std::vector<double> k = {1.0};
  FitOptions o;
  o.eps = 25.0;
  o.trace = true;
  const FitResult r = kandu::smo_fit(k.data(), 1, y.data(), o);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 1);
  EXPECT_EQ(r.alpha, std::vector<double>{0.0});
  EXPECT_EQ(r.alpha_star, std::vector<double>{0.0});
  EXPECT_EQ(r.b, 40.0);
  EXPECT_EQ(r.delta_history, std::vector<double>{-20.0});
  EXPECT_EQ(r.active_history, std::vector<std::int32_t>{2});
  EXPECT_EQ(r.decoupling_rate, -1.0);
  EXPECT_EQ(r.joint_updates + r.k2_fallbacks, 0);
}

TEST(SmoLoop, NaNSelectionValueWithEmptyLowStarPicksTheUpAlphaMember) {
  // A NaN on the diagonal makes the first up_alpha value NaN while no
  // alpha_star is positive: i must be that up_alpha member, not a missing
  // low_star winner. The passes then follow the plain scans exactly, in
  // every build of the sweeps.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> k = {nan, 0.0, 0.0, 1.0};
  const std::vector<double> y = {2.0, 3.0};
  FitOptions o;
  o.alpha_init = {0.5, 0.0};
  o.max_iter = 20;
  o.trace = true;
  const FitResult want = kandu_test::plain_fit(k.data(), 2, y.data(), o);
  ASSERT_FALSE(want.delta_history.empty());
  EXPECT_TRUE(std::isnan(want.delta_history[0]));
  for (kandu::SweepIsa isa : kandu::all_sweep_isas) {
    if (!kandu::sweep_isa_supported(isa)) continue;
    SCOPED_TRACE(kandu::sweep_isa_name(isa));
    const FitResult r = kandu::smo_fit_with_sweeps(k.data(), 2, y.data(), o, isa);
    EXPECT_EQ(r.iterations, want.iterations);
    EXPECT_EQ(r.alpha, want.alpha);
    EXPECT_EQ(r.alpha_star, want.alpha_star);
    EXPECT_EQ(r.active_history, want.active_history);
    ASSERT_EQ(r.delta_history.size(), want.delta_history.size());
    EXPECT_TRUE(std::isnan(r.delta_history[0]));
  }
}

TEST(SmoFinish, InterceptExamples) {
  FitOptions o;
  o.max_iter = 0;
  // Cold start, no free coefficient: bounds max(30, 60) and min(50, 100).
  {
    const std::vector<double> y = {40.0, 80.0};
    const std::vector<double> k = identity(2);
    o.eps = 25.0;
    EXPECT_EQ(kandu::smo_fit(k.data(), 2, y.data(), o).b, 55.0);
  }
  // Two free coefficients with margins 1.0 and 2.0: their mean, whatever
  // the other margins are.
  {
    const std::vector<double> y = {1.0, 2.0};
    const std::vector<double> k = zeros(2);
    o.eps = 0.0;
    o.alpha_init = {0.5, 0.0};
    o.alpha_star_init = {0.0, 0.5};
    EXPECT_EQ(kandu::smo_fit(k.data(), 2, y.data(), o).b, 1.5);
  }
  // N = 0.
  {
    FitOptions empty;
    const FitResult r = kandu::smo_fit(nullptr, 0, nullptr, empty);
    EXPECT_EQ(r.b, 0.0);
    EXPECT_TRUE(r.alpha.empty() && r.alpha_star.empty());
  }
}

TEST(SmoFinish, RateWindows) {
  // Windows: early = passes 1..L, L = max(50, ceil(iter/4)) capped at iter;
  // late = passes S..iter, S = max(50, ceil(3 iter / 4)), unmeasured when
  // S > iter. Every pass applied the joint step, except the odd ones.
  struct Case { std::int64_t iter, early_len, late_start; };
  const Case cases[] = {{30, 30, -1}, {50, 50, 50}, {100, 50, 75}, {201, 51, 151}, {1000, 250, 750}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iter);
    FitOptions o;
    o.max_iter = c.iter;
    SolverState s;
    kandu::setup_state(s, nullptr, 0, nullptr, o);
    s.iter = c.iter;
    std::int64_t used = 0;
    for (std::int64_t k = 0; k < c.iter; ++k) {
      s.block_used[k] = (k + 1) % 2 == 0;  // even passes
      used += s.block_used[k];
    }
    s.joint_updates = used;
    s.k2_fallbacks = c.iter - used;
    FitResult r;
    kandu::finish(s, r);
    auto evens = [](std::int64_t from, std::int64_t to) {  // even numbers in [from, to]
      return to / 2 - (from - 1) / 2;
    };
    EXPECT_EQ(r.decoupling_rate, static_cast<double>(used) / static_cast<double>(c.iter));
    EXPECT_EQ(r.early_phase_decoupling_rate,
              static_cast<double>(evens(1, c.early_len)) / static_cast<double>(c.early_len));
    if (c.late_start < 0) {
      EXPECT_EQ(r.late_phase_decoupling_rate, -1.0);
    } else {
      const std::int64_t len = c.iter - c.late_start + 1;
      EXPECT_EQ(r.late_phase_decoupling_rate,
                static_cast<double>(evens(c.late_start, c.iter)) / static_cast<double>(len));
    }
  }
  // 12 joint passes and 15 plain ones.
  FitOptions o;
  o.max_iter = 27;
  SolverState s;
  kandu::setup_state(s, nullptr, 0, nullptr, o);
  s.iter = 27;
  s.joint_updates = 12;
  s.k2_fallbacks = 15;
  FitResult r;
  kandu::finish(s, r);
  EXPECT_EQ(r.decoupling_rate, 12.0 / 27.0);
}

TEST(SmoFinish, RatesUnmeasured) {
  const kandu_test::Problem pb = kandu_test::synthetic_problem(20, 3, 1.0, 1.0, 10.0);
  struct Case { const char* name; bool block; std::int64_t max_iter; };
  const Case cases[] = {{"joint step disabled", false, 100000}, {"no pass", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitOptions o;
    o.block_k4_enabled = c.block;
    o.max_iter = c.max_iter;
    const FitResult r = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
    EXPECT_EQ(r.decoupling_rate, -1.0);
    EXPECT_EQ(r.early_phase_decoupling_rate, -1.0);
    EXPECT_EQ(r.late_phase_decoupling_rate, -1.0);
    if (!c.block) EXPECT_EQ(r.joint_updates + r.k2_fallbacks, 0);
  }
}

TEST(SmoFit, WarmStartCheckChangesNothing) {
  const kandu_test::Problem pb = kandu_test::synthetic_problem(30, 2, 0.8, 5.0, 50.0);
  FitOptions o;
  o.trace = true;
  const FitResult a = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
  o.warm_start_check = true;
  const FitResult b = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
  EXPECT_EQ(a.alpha, b.alpha);
  EXPECT_EQ(a.alpha_star, b.alpha_star);
  EXPECT_EQ(a.b, b.b);
  EXPECT_EQ(a.delta_history, b.delta_history);
}

}  // namespace

namespace {

// Runs a fit stage by stage; finishes it twice: as the solver does, and
// with the final product recomputed regardless.
struct TwoFinishes {
  FitResult kept, recomputed;
  bool fresh_at_finish = false;
};

TwoFinishes finish_both_ways(const kandu_test::Problem& pb, const FitOptions& o) {
  TwoFinishes out;
  SolverState s;
  kandu::setup_state(s, pb.K(), pb.n, pb.y.data(), o);
  kandu::run_loop(s, kandu::detect_sweep_isa());
  out.fresh_at_finish = s.f_fresh;
  SolverState copy = s;
  copy.f_fresh = false;
  kandu::finish(s, out.kept);
  kandu::finish(copy, out.recomputed);
  return out;
}

}  // namespace

// The finish reuses the product of a reconstruction (or of a warm start)
// when no coefficient moved since: the same bits as recomputing it. Cases:
// fits that converge in the pass after their last reconstruction, one capped
// at the reconstruction pass, one with no pass after a warm start; and one
// that moved after its last product, which must not reuse it.
TEST(SmoFinish, ReusesAFreshProductOnlyWhenNothingMoved) {
  const kandu_test::Problem pb = kandu_test::synthetic_problem(60, 3, 0.7, 1.0, 10.0);
  FitOptions freeze;
  freeze.eps = 2.0;
  freeze.n_check = 1;
  freeze.n_freeze = 1;
  freeze.trace = true;
  // Find the pass of the last reconstruction of the freezing fit.
  const FitResult full = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), freeze);
  ASSERT_TRUE(full.converged);
  std::int64_t last_reconstruction = -1;  // the pass that reconstructed
  for (std::size_t t = 1; t < full.active_history.size(); ++t)
    if (full.active_history[t] > full.active_history[t - 1])
      last_reconstruction = static_cast<std::int64_t>(t);
  ASSERT_GT(last_reconstruction, 0);

  struct Case {
    const char* name;
    FitOptions o;
    bool fresh;
  };
  FitOptions capped = freeze;
  capped.max_iter = last_reconstruction;  // ends on the reconstruction pass
  FitOptions warm;
  warm.max_iter = 0;
  warm.alpha_init = full.alpha;
  warm.alpha_star_init = full.alpha_star;
  FitOptions never = freeze;
  never.n_check = 1000000;  // no freezing, no reconstruction: steps to the end
  // As freezing fits usually do, this one converges in the pass after its
  // last reconstruction.
  ASSERT_EQ(full.iterations, last_reconstruction + 1);
  const Case cases[] = {{"freezing fit to convergence", freeze, true},
                        {"capped at a reconstruction", capped, true},
                        {"warm start, no pass", warm, true},
                        {"no reconstruction", never, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoFinishes f = finish_both_ways(pb, c.o);
    EXPECT_EQ(f.fresh_at_finish, c.fresh);
    EXPECT_TRUE(kandu_test::same_fit_bits(f.kept, f.recomputed));
  }
}

// Freezing of coefficients at a bound: the periodic check's counting, and
// its place in the loop (which passes run it, what a reconstruction resets).
#include <gtest/gtest.h>

#include <vector>

#include "solver/smo_state.h"
#include "solver/smo_sweep.h"
#include "test_util.h"

namespace {

using kandu::FitOptions;
using kandu::SolverState;

// Two samples with y = (4, 4): limits 5 (alpha) and 5 (alpha_star), boxes 25.
struct FreezeFixture : ::testing::Test {
  std::vector<double> k = {1.0, 0.0, 0.0, 1.0};
  std::vector<double> y = {4.0, 4.0};
  FitOptions o;  // the state points at it
  SolverState s;
  void SetUp() override {
    s = SolverState();
    kandu::setup_state(s, k.data(), 2, y.data(), o);
    s.lo_margin = {1.0, 5.0};  // alpha_0 at 0 below m_low = 2: qualifies
    s.hi_margin = {5.0, 5.0};  // no alpha_star qualifies (at 0, not above m_up)
  }
};

TEST_F(FreezeFixture, FrozenAtTheLimitthConsecutiveQualifyingCheck) {
  for (int c = 1; c <= 4; ++c) {
    kandu::freeze_check(s, 10.0, 2.0);
    EXPECT_EQ(s.freeze_count_alpha[0], c);
    EXPECT_EQ(s.active_alpha[0], 1);
  }
  kandu::freeze_check(s, 10.0, 2.0);
  EXPECT_EQ(s.active_alpha[0], 0);
  EXPECT_EQ(s.active_count, 3);
  // While frozen, every check resets the counter and leaves the flag clear.
  kandu::freeze_check(s, 10.0, 2.0);
  EXPECT_EQ(s.freeze_count_alpha[0], 0);
  EXPECT_EQ(s.active_alpha[0], 0);
  EXPECT_EQ(s.active_count, 3);
  // Nothing else moved.
  EXPECT_EQ(s.active_alpha[1], 1);
  EXPECT_EQ(s.freeze_count_star, (std::vector<std::int64_t>{0, 0}));
}

TEST_F(FreezeFixture, StreakBrokenByOneNonQualifyingCheck) {
  for (int c = 0; c < 3; ++c) kandu::freeze_check(s, 10.0, 2.0);
  kandu::freeze_check(s, 10.0, 1.0);  // lo_margin equal to m_low: no point
  EXPECT_EQ(s.freeze_count_alpha[0], 0);
  for (int c = 0; c < 4; ++c) kandu::freeze_check(s, 10.0, 2.0);
  EXPECT_EQ(s.active_alpha[0], 1);
  kandu::freeze_check(s, 10.0, 2.0);
  EXPECT_EQ(s.active_alpha[0], 0);
}

TEST_F(FreezeFixture, StrictComparisonsOnEveryBound) {
  struct Case {
    const char* name;
    bool star;         // which side is tested (sample 0)
    double value;      // the coefficient
    double margin;     // its selection value
    double m_up, m_low;
    bool qualifies;
  };
  const double box = 25.0;
  const Case cases[] = {
      {"alpha at 0, equal to m_low", false, 0.0, 2.0, 10.0, 2.0, false},
      {"alpha at 0, just below m_low", false, 0.0, 1.9999999999999998, 10.0, 2.0, true},
      {"alpha at 1e-10 counts as 0", false, 1e-10, 1.0, 10.0, 2.0, true},
      {"alpha inside its box", false, 1.0, 1.0, 10.0, 2.0, false},
      {"alpha at its box, equal to m_up", false, box, 10.0, 10.0, 2.0, false},
      {"alpha at its box, above m_up", false, box, 10.5, 10.0, 2.0, true},
      {"alpha_star at its box, below m_low", true, box, 1.0, 10.0, 2.0, true},
      {"alpha_star at its box, equal to m_low", true, box, 2.0, 10.0, 2.0, false},
      {"alpha_star at 0, above m_up", true, 0.0, 11.0, 10.0, 2.0, true},
      {"alpha_star at 0, below m_low (it could rise)", true, 0.0, 1.0, 10.0, 2.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    s.lo_margin = {5.0, 5.0};
    if (c.star) {
      s.alpha_star[0] = c.value;
      s.hi_margin[0] = c.margin;
    } else {
      s.alpha[0] = c.value;
      s.lo_margin[0] = c.margin;
    }
    kandu::freeze_check(s, c.m_up, c.m_low);
    const std::int64_t count = c.star ? s.freeze_count_star[0] : s.freeze_count_alpha[0];
    EXPECT_EQ(count, c.qualifies ? 1 : 0);
  }
}

TEST(FreezeLimits, LimitOneFreezesAtTheFirstQualifyingCheck) {
  // y = (1, 7), mean 4: freeze_limit_star of sample 0 is floor(5 / 4) = 1.
  const std::vector<double> k = {1.0, 0.0, 0.0, 1.0};
  const std::vector<double> y = {1.0, 7.0};
  SolverState s;
  FitOptions o;
  kandu::setup_state(s, k.data(), 2, y.data(), o);
  ASSERT_EQ(s.freeze_limit_star[0], 1);
  s.alpha_star[0] = s.box[0];
  s.hi_margin = {0.5, 50.0};
  s.lo_margin = {50.0, 50.0};
  kandu::freeze_check(s, 10.0, 2.0);
  EXPECT_EQ(s.active_star[0], 0);
  EXPECT_EQ(s.active_star[1], 1);
}

// Loop level: y = (40, 40), eps = 25 meets the stopping rule in pass 1
// (delta = 30 - 50 = -20).
struct LoopFixture : ::testing::Test {
  std::vector<double> k = {1.0, 0.5, 0.5, 1.0};
  std::vector<double> y = {40.0, 40.0};
  FitOptions o;
  SolverState s;
  void start(std::int64_t max_iter) {
    o.eps = 25.0;
    o.n_check = 1;
    o.max_iter = max_iter;
    o.trace = true;
    kandu::setup_state(s, k.data(), 2, y.data(), o);
  }
};

TEST_F(LoopFixture, NoCheckInAPassThatMeetsTheStoppingRule) {
  start(1);
  s.freeze_count_alpha[0] = 2;  // alpha_0 would qualify (at 0, 30 < 50)
  kandu::run_loop(s, kandu::detect_sweep_isa());
  EXPECT_TRUE(s.converged);
  EXPECT_EQ(s.iter, 1);
  EXPECT_EQ(s.freeze_count_alpha[0], 2);
}

TEST_F(LoopFixture, ReconstructionResetsCountersAndFlags) {
  start(1);
  s.active_star[1] = 0;
  s.active_count = 3;
  s.freeze_count_alpha[0] = 3;
  s.freeze_count_star[1] = 4;
  s.lo_margin[1] = -1e9;  // a stale margin, rebuilt from scratch
  kandu::run_loop(s, kandu::detect_sweep_isa());
  // Cap at the reconstruction pass: not converged, everything reset.
  EXPECT_FALSE(s.converged);
  EXPECT_EQ(s.iter, 1);
  EXPECT_EQ(s.active_star[1], 1);
  EXPECT_EQ(s.active_count, 4);
  EXPECT_EQ(s.freeze_count_alpha, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(s.freeze_count_star, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(s.lo_margin[1], 30.0);
  EXPECT_EQ(s.active_history, (std::vector<std::int32_t>{3}));

  // With one more pass allowed, convergence follows in pass 2.
  SolverState s2;
  o.max_iter = 2;
  kandu::setup_state(s2, k.data(), 2, y.data(), o);
  s2.active_star[1] = 0;
  s2.active_count = 3;
  kandu::run_loop(s2, kandu::detect_sweep_isa());
  EXPECT_TRUE(s2.converged);
  EXPECT_EQ(s2.iter, 2);
  EXPECT_EQ(s2.active_history, (std::vector<std::int32_t>{3, 4}));
}

TEST(FreezeInLoop, LastPassChecksWhenMaxIterIsAMultiple) {
  const kandu_test::Problem pb = kandu_test::synthetic_problem(40, 3, 1.0, 1.0, 10.0);
  struct Case { std::int64_t max_iter, n_check; bool checked_last; };
  // 12 passes do not converge here; the only check, in pass 12, leaves
  // counters set; with n_check 13 no check runs at all.
  const Case cases[] = {{12, 12, true}, {12, 13, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max_iter " << c.max_iter << ", n_check " << c.n_check);
    FitOptions o;
    o.eps = 5.0;
    o.tol = 1e-6;
    o.max_iter = c.max_iter;
    o.n_check = c.n_check;
    SolverState s;
    kandu::setup_state(s, pb.K(), pb.n, pb.y.data(), o);
    kandu::run_loop(s, kandu::detect_sweep_isa());
    ASSERT_FALSE(s.converged);
    ASSERT_EQ(s.iter, c.max_iter);
    std::int64_t counted = 0;
    for (std::int64_t a = 0; a < pb.n; ++a)
      counted += s.freeze_count_alpha[a] + s.freeze_count_star[a];
    if (c.checked_last) {
      EXPECT_GT(counted, 0);
    } else {
      EXPECT_EQ(counted, 0);
    }
  }
}

TEST(FreezeInLoop, FreezingShowsInTheTraceAndReconstructionRestoresIt) {
  const kandu_test::Problem pb = kandu_test::synthetic_problem(60, 3, 0.7, 1.0, 10.0);
  FitOptions o;
  o.eps = 2.0;
  o.n_check = 1;
  o.n_freeze = 1;
  o.trace = true;
  const kandu::FitResult r = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
  ASSERT_TRUE(r.converged);
  const std::int32_t all = static_cast<std::int32_t>(2 * pb.n);
  EXPECT_EQ(r.active_history.front(), all);
  EXPECT_EQ(r.active_history.back(), all);  // convergence needs everything active
  bool froze = false;
  std::int64_t reconstructions = 0;
  for (std::size_t t = 1; t < r.active_history.size(); ++t) {
    if (r.active_history[t] < all) froze = true;
    // Flags return only through a reconstruction, and all at once.
    if (r.active_history[t] > r.active_history[t - 1]) {
      EXPECT_EQ(r.active_history[t], all);
      ++reconstructions;
    }
  }
  EXPECT_TRUE(froze);
  EXPECT_GE(reconstructions, 1);
  // Passes with a step: all but the reconstruction passes and the last one.
  EXPECT_EQ(r.joint_updates + r.k2_fallbacks, r.iterations - 1 - reconstructions);
}

}  // namespace

// The two-variable step on hand-built states: step length, clipping of both
// samples, self-pairs and the incremental margin update.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solver/smo_state.h"

namespace {

using kandu::FitOptions;
using kandu::PassPair;
using kandu::SolverState;

// A state over the given kernel and targets with every coefficient active;
// the active lists are filled, the up/low lists are left empty (only the
// joint step reads them, and it is off here). The state points into k, y
// and the options, so they live beside it.
struct StepState {
  std::vector<double> k;
  std::vector<double> y;
  FitOptions o;
  SolverState s;
  StepState(std::vector<double> kernel, std::vector<double> targets)
      : k(std::move(kernel)), y(std::move(targets)) {
    o.block_k4_enabled = false;
    o.eps = 0.0;
    const std::int64_t n = static_cast<std::int64_t>(y.size());
    kandu::setup_state(s, k.data(), n, y.data(), o);
    for (std::int64_t i = 0; i < n; ++i) {
      s.active_alpha_idx.idx[i] = i;
      s.active_star_idx.idx[i] = i;
    }
    s.active_alpha_idx.size = n;
    s.active_star_idx.size = n;
  }
};

TEST(SmoStep, AnalyticStepAndMarginUpdate) {
  // K = [[2, 1], [1, 2]]: eta = 2; gap = m_up - m_j = 4 - 1 = 3; t = 1.5
  // below the room (box 100 / y = 10 and 5).
  const std::vector<double> k = {2.0, 1.0, 1.0, 2.0};
  const std::vector<double> y = {10.0, 20.0};
  StepState st(k, y);
  SolverState& s = st.s;
  s.alpha[1] = 4.0;  // j = 1 on the alpha side falls
  PassPair pr;
  pr.i = 0; pr.i_is_alpha = true; pr.m_up = 4.0;
  pr.j = 1; pr.j_is_alpha = true; pr.m_j = 1.0;
  const double lo0 = s.lo_margin[0], lo1 = s.lo_margin[1];
  const double hi0 = s.hi_margin[0], hi1 = s.hi_margin[1];
  ASSERT_TRUE(kandu::two_variable_step(s, pr));
  EXPECT_EQ(s.alpha[0], 1.5);
  EXPECT_EQ(s.alpha[1], 2.5);
  // f changes by t (col_0 - col_1) = 1.5 (1, -1).
  EXPECT_EQ(s.lo_margin[0], lo0 - 1.5);
  EXPECT_EQ(s.lo_margin[1], lo1 + 1.5);
  EXPECT_EQ(s.hi_margin[0], hi0 - 1.5);
  EXPECT_EQ(s.hi_margin[1], hi1 + 1.5);
  EXPECT_EQ(s.k2_fallbacks, 0);  // joint step off: nothing counted
}

TEST(SmoStep, StepLengthCases) {
  struct Case {
    const char* name;
    std::vector<double> k;
    double gap;
    double expected_t;
  };
  // box of sample 0 is 100 / 50 = 2: room = min(2, alpha_1 = 3) = 2.
  const Case cases[] = {
      {"identical columns: eta 0, to the nearer bound", {1.0, 1.0, 1.0, 1.0}, 0.5, 2.0},
      {"negative eta: to the nearer bound", {1.0, 2.0, 2.0, 1.0}, 0.5, 2.0},
      {"gap / eta equal to the room", {1.0, 0.0, 0.0, 1.0}, 4.0, 2.0},
      {"gap / eta below the room", {1.0, 0.0, 0.0, 1.0}, 1.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepState st(c.k, {50.0, 10.0});
    SolverState& s = st.s;
    s.alpha[1] = 3.0;
    PassPair pr;
    pr.i = 0; pr.i_is_alpha = true; pr.m_up = c.gap;
    pr.j = 1; pr.j_is_alpha = true; pr.m_j = 0.0;
    ASSERT_TRUE(kandu::two_variable_step(s, pr));
    EXPECT_EQ(s.alpha[0], c.expected_t);
    EXPECT_EQ(s.alpha[1], 3.0 - c.expected_t);
  }
}

TEST(SmoStep, SelfPairLowersBothCoefficients) {
  // Sample 0 with alpha 0.75 and alpha_star 0.25: i on the alpha_star side,
  // j = i on the alpha side; eta = 0, t = 0.25; margins unchanged.
  const std::vector<double> k = {1.0, 0.3, 0.3, 1.0};
  const std::vector<double> y = {10.0, 10.0};
  StepState st(k, y);
  SolverState& s = st.s;
  s.alpha[0] = 0.75;
  s.alpha_star[0] = 0.25;
  const std::vector<double> lo = s.lo_margin, hi = s.hi_margin;
  PassPair pr;
  pr.i = 0; pr.i_is_alpha = false; pr.m_up = s.hi_margin[0];
  pr.j = 0; pr.j_is_alpha = true; pr.m_j = s.lo_margin[0];
  ASSERT_TRUE(kandu::two_variable_step(s, pr));
  EXPECT_EQ(s.alpha[0], 0.5);
  EXPECT_EQ(s.alpha_star[0], 0.0);
  EXPECT_EQ(s.lo_margin, lo);
  EXPECT_EQ(s.hi_margin, hi);
}

TEST(SmoStep, ClipsAllFourCoefficientsOfBothSamples) {
  // Warm-start values outside [0, box] on the sides that do not move are
  // pulled into the box; -0.0 becomes +0.0.
  const std::vector<double> k = {1.0, 0.0, 0.0, 1.0};
  const std::vector<double> y = {10.0, 20.0};  // boxes 10 and 5
  StepState st(k, y);
  SolverState& s = st.s;
  s.alpha[0] = 1.0;
  s.alpha_star[0] = 12.0;  // above its box
  s.alpha[1] = -0.0;
  s.alpha_star[1] = -3.0;  // below 0
  PassPair pr;
  pr.i = 0; pr.i_is_alpha = true; pr.m_up = 1.0;
  pr.j = 1; pr.j_is_alpha = false; pr.m_j = 0.0;  // alpha_star_1 rises
  ASSERT_TRUE(kandu::two_variable_step(s, pr));
  // t = gap / eta = 0.5; alpha_star_1 = -3 + 0.5 -> 0.
  EXPECT_EQ(s.alpha[0], 1.5);
  EXPECT_EQ(s.alpha_star[0], 10.0);
  EXPECT_FALSE(std::signbit(s.alpha[1]));
  EXPECT_EQ(s.alpha[1], 0.0);
  EXPECT_EQ(s.alpha_star[1], 0.0);
  EXPECT_FALSE(std::signbit(s.alpha_star[1]));
}

TEST(SmoStep, OvershootByRoundingIsSetToTheBox) {
  const std::vector<double> k = {1.0, 0.0, 0.0, 1.0};
  const std::vector<double> y = {3.0, 3.0};  // box 33.33...
  StepState st(k, y);
  SolverState& s = st.s;
  const double box = s.box[0];
  s.alpha[0] = box * 0.5;
  s.alpha[1] = 40.0;  // out of box, so room_j is not the limit
  PassPair pr;
  pr.i = 0; pr.i_is_alpha = true; pr.m_up = 1e6;
  pr.j = 1; pr.j_is_alpha = true; pr.m_j = 0.0;
  ASSERT_TRUE(kandu::two_variable_step(s, pr));
  EXPECT_EQ(s.alpha[0], box);
}

TEST(SmoStep, FrozenCoefficientKeepsItsStaleMargin) {
  // Sample 2's alpha is frozen, its alpha_star active: only hi_margin moves.
  const std::vector<double> k = {1.0, 0.2, 0.4, 0.2, 1.0, 0.5, 0.4, 0.5, 1.0};
  const std::vector<double> y = {10.0, 10.0, 10.0};
  StepState st(k, y);
  SolverState& s = st.s;
  s.active_alpha[2] = 0;
  s.active_alpha_idx.idx = {0, 1, 0};
  s.active_alpha_idx.size = 2;
  s.alpha[1] = 1.0;
  const double lo2 = s.lo_margin[2], hi2 = s.hi_margin[2];
  PassPair pr;
  pr.i = 0; pr.i_is_alpha = true; pr.m_up = 1.0;
  pr.j = 1; pr.j_is_alpha = true; pr.m_j = 0.0;
  ASSERT_TRUE(kandu::two_variable_step(s, pr));
  EXPECT_EQ(s.lo_margin[2], lo2);
  EXPECT_NE(s.hi_margin[2], hi2);
}

}  // namespace

namespace {

TEST(SmoStep, NoRoomChangesNothing) {
  // A pair whose moving coefficient already sits at its bound (here alpha_j
  // = 0 on the falling side): the step refuses, leaving every value as it was.
  const std::vector<double> k = {1.0, 0.0, 0.0, 1.0};
  const std::vector<double> y = {10.0, 20.0};
  kandu::FitOptions o;
  o.block_k4_enabled = true;
  o.max_iter = 10;
  kandu::SolverState s;
  kandu::setup_state(s, k.data(), 2, y.data(), o);
  s.active_alpha_idx.idx = {0, 1};
  s.active_alpha_idx.size = 2;
  s.active_star_idx.idx = {0, 1};
  s.active_star_idx.size = 2;
  const std::vector<double> lo = s.lo_margin;
  kandu::PassPair pr;
  pr.i = 0; pr.i_is_alpha = true; pr.m_up = 5.0;
  pr.j = 1; pr.j_is_alpha = true; pr.m_j = 0.0;
  EXPECT_FALSE(kandu::two_variable_step(s, pr));
  EXPECT_EQ(s.alpha, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(s.lo_margin, lo);
  EXPECT_EQ(s.joint_updates + s.k2_fallbacks, 0);  // the joint step was not consulted
}

}  // namespace

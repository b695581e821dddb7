// The two-variable step on hand-built states: step length, clipping of both
// samples, self-pairs and the incremental margin update.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solver/smo_state.h"
#include "solver/smo_sweep.h"

namespace {

using kandu::FitOptions;
using kandu::PassPair;
using kandu::SolverState;

// A state over the given kernel and targets with every coefficient active,
// the joint step off. The state points into k, y and the options, so they
// live beside it.
struct StepState {
  std::vector<double> k;
  std::vector<double> y;
  FitOptions o;
  SolverState s;
  StepState(std::vector<double> kernel, std::vector<double> targets)
      : k(std::move(kernel)), y(std::move(targets)) {
    o.block_k4_enabled = false;
    o.eps = 0.0;
    kandu::setup_state(s, k.data(), static_cast<std::int64_t>(y.size()), y.data(), o);
  }
};

// The library's two-variable step without a second pair, as the loop runs
// it: step length, move and clipping, margin update. False when the pair
// has no room.
bool step(SolverState& s, const PassPair& pair) {
  kandu::StepLength length;
  if (!kandu::step_length(s, pair, s.column(pair.i), &length)) return false;
  const kandu::MarginChange change = kandu::move_pairs(
      s, pair, length.t, kandu::BlockK4Result(), s.column(pair.i), s.column(pair.j), nullptr);
  kandu::update_margins(s, change, kandu::detect_sweep_isa());
  return true;
}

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
  ASSERT_TRUE(step(s, pr));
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
    ASSERT_TRUE(step(s, pr));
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
  ASSERT_TRUE(step(s, pr));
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
  ASSERT_TRUE(step(s, pr));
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
  ASSERT_TRUE(step(s, pr));
  EXPECT_EQ(s.alpha[0], box);
}

TEST(SmoStep, FrozenCoefficientKeepsItsStaleMargin) {
  // Sample 2's alpha is frozen, its alpha_star active: only hi_margin moves.
  const std::vector<double> k = {1.0, 0.2, 0.4, 0.2, 1.0, 0.5, 0.4, 0.5, 1.0};
  const std::vector<double> y = {10.0, 10.0, 10.0};
  StepState st(k, y);
  SolverState& s = st.s;
  s.active_alpha[2] = 0;
  s.alpha[1] = 1.0;
  const double lo2 = s.lo_margin[2], hi2 = s.hi_margin[2];
  PassPair pr;
  pr.i = 0; pr.i_is_alpha = true; pr.m_up = 1.0;
  pr.j = 1; pr.j_is_alpha = true; pr.m_j = 0.0;
  ASSERT_TRUE(step(s, pr));
  EXPECT_EQ(s.lo_margin[2], lo2);
  EXPECT_NE(s.hi_margin[2], hi2);
}

TEST(SmoStep, NoRoomRefusesTheStep) {
  // The room is the smaller of what the rising side can still gain and the
  // falling side can still lose; the step needs it strictly positive.
  // y = (10, 20): boxes 10 and 5.
  struct Case {
    const char* name;
    bool i_is_alpha, j_is_alpha;
    double alpha_i, alpha_star_i, alpha_j, alpha_star_j;
    bool moves;
  };
  const Case cases[] = {
      {"alpha_j at 0 cannot fall", true, true, 0.0, 0.0, 0.0, 0.0, false},
      {"alpha_j out of its box below 0", true, true, 0.0, 0.0, -1.0, 0.0, false},
      {"alpha_i at its box cannot rise", true, true, 10.0, 0.0, 1.0, 0.0, false},
      {"alpha_star_i at 0 cannot fall", false, true, 0.0, 0.0, 1.0, 0.0, false},
      {"alpha_star_j at its box cannot rise", true, false, 0.0, 0.0, 0.0, 5.0, false},
      {"alpha_star_j just below its box", true, false, 0.0, 0.0, 0.0, 4.5, true},
      {"alpha_j above 0", true, true, 0.0, 0.0, 1e-300, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepState st({1.0, 0.0, 0.0, 1.0}, {10.0, 20.0});
    SolverState& s = st.s;
    s.alpha = {c.alpha_i, c.alpha_j};
    s.alpha_star = {c.alpha_star_i, c.alpha_star_j};
    PassPair pr;
    pr.i = 0; pr.i_is_alpha = c.i_is_alpha; pr.m_up = 5.0;
    pr.j = 1; pr.j_is_alpha = c.j_is_alpha; pr.m_j = 0.0;
    kandu::StepLength length;
    EXPECT_EQ(kandu::step_length(s, pr, s.column(pr.i), &length), c.moves);
    if (c.moves) EXPECT_GT(length.t, 0.0);
  }
}

}  // namespace

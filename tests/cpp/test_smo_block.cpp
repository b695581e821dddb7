// Choice of the joint step's second pair, and its use inside fits.
#include <gtest/gtest.h>

#include <vector>

#include "solver/smo.h"
#include "test_util.h"

namespace {

using kandu::BlockK4Result;

// The five-sample example: identity kernel except Omega(1, 4) = 0.95;
// i = 4 (alpha side), j = 0 (alpha_star side), eta_ij = 2, gap_ij = 3.
struct Example {
  std::int64_t n = 5;
  std::vector<double> omega;
  std::vector<double> lo = {0.5, 1.0, 2.0, 3.0, 4.0};
  std::vector<double> hi = {1.0, 1.2, 2.5, 3.5, 4.5};
  std::vector<double> alpha = std::vector<double>(5, 0.0);
  std::vector<double> alpha_star = std::vector<double>(5, 0.0);
  std::vector<double> box = std::vector<double>(5, 1.0);
  std::vector<std::int64_t> up_alpha = {0, 1, 2, 3, 4};
  std::vector<std::int64_t> up_star = {0, 1, 2, 3, 4};
  std::vector<std::int64_t> low_alpha, low_star;
  std::int64_t i = 4, j = 0;
  bool i_is_alpha = true;
  double eta_ij = 2.0, gap_ij = 3.0, tol_abs = 0.01;

  Example() : omega(25, 0.0) {
    for (int d = 0; d < 5; ++d) omega[d * 6] = 1.0;
    omega[1 + 4 * 5] = omega[4 + 1 * 5] = 0.95;
  }
  std::vector<double> kdiag() const {
    std::vector<double> d(5);
    for (int k = 0; k < 5; ++k) d[k] = omega[k * 6];
    return d;
  }
  BlockK4Result run(double alpha_couple) const {
    const std::vector<double> diag = kdiag();
    return kandu::try_block_k4(
        n, omega.data(), i, j, i_is_alpha, false, eta_ij, gap_ij, omega.data() + i * n,
        omega.data() + j * n, diag.data(), lo.data(), hi.data(), alpha.data(),
        alpha_star.data(), box.data(), up_alpha.data(), (std::int64_t)up_alpha.size(),
        low_star.data(), (std::int64_t)low_star.size(), low_alpha.data(),
        (std::int64_t)low_alpha.size(), up_star.data(), (std::int64_t)up_star.size(),
        tol_abs, alpha_couple);
  }
};

void expect_none(const BlockK4Result& r) {
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.p, -1);
  EXPECT_EQ(r.q, -1);
  EXPECT_FALSE(r.p_is_alpha);
  EXPECT_FALSE(r.q_is_alpha);
  EXPECT_EQ(r.step_pq, 0.0);
  EXPECT_EQ(r.col_p, nullptr);
}

TEST(TryBlockK4, WorkedExample) {
  const Example ex;
  struct Case { double couple; std::int64_t q; double step; };
  // Gains of samples 1 and 2 are 1.62 and 0.125; with full coupling the
  // 0.95 correlation of sample 1 with i leaves it 0.05 x 1.62 < 0.125.
  const Case cases[] = {{0.0, 1, 0.9}, {0.5, 1, 0.9}, {1.0, 2, 0.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.couple);
    const BlockK4Result r = ex.run(c.couple);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.p, 3);
    EXPECT_TRUE(r.p_is_alpha);
    EXPECT_EQ(r.q, c.q);
    EXPECT_FALSE(r.q_is_alpha);
    EXPECT_EQ(r.step_pq, c.step);
    EXPECT_EQ(r.col_p, ex.omega.data() + 3 * 5);
  }
}

TEST(TryBlockK4, NoSecondPair) {
  struct Case { const char* name; void (*edit)(Example&); double couple; };
  const Case cases[] = {
      {"i is the only up member",
       [](Example& e) { e.up_alpha = {4}; }, 0.5},
      {"best up candidate is sample j",
       [](Example& e) { e.lo[0] = 3.9; }, 0.5},
      {"best up candidate is i on the other side",
       [](Example& e) { e.low_star = {4}; e.hi[4] = 3.95; }, 0.5},
      {"m_p equal to tol_abs",
       [](Example& e) { e.tol_abs = 3.0; }, 0.5},
      {"every q candidate perfectly coupled with i",
       [](Example& e) { e.up_star = {0, 1, 4}; e.omega[1 + 4 * 5] = e.omega[4 + 1 * 5] = 1.0; }, 1.0},
      {"winning q with non-positive eta is refused, no other tried",
       [](Example& e) { e.omega[1 + 3 * 5] = e.omega[3 + 1 * 5] = 1.0; }, 0.0},
      {"no room for the second pair",
       [](Example& e) { e.alpha[3] = 1.0; e.up_alpha = {0, 1, 2, 4}; e.low_alpha = {3}; e.lo[3] = 3.0; e.lo[2] = 2.9; e.alpha_star[1] = 1.0; e.alpha_star[2] = 1.0; e.up_star = {0, 3, 4}; }, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Example ex;
    c.edit(ex);
    expect_none(ex.run(c.couple));
  }
}

TEST(TryBlockK4, EqualUpValuesFavourTheAlphaSide) {
  Example ex;
  ex.low_star = {2};
  ex.alpha_star[2] = 0.5;
  ex.hi[2] = 3.0;  // equal to lo[3]
  const BlockK4Result r = ex.run(0.0);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.p, 3);
  EXPECT_TRUE(r.p_is_alpha);
}

TEST(TryBlockK4, StepLimitedByRoom) {
  Example ex;
  ex.alpha[3] = 0.7;  // room_p = 0.3 < gap_pq / eta_pq = 0.9
  const BlockK4Result r = ex.run(0.0);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.step_pq, 1.0 - 0.7);
}

// Every pass that makes a step counts once, as a joint update or a fallback;
// no pass ends with a step when it converges, so on a converged fit without
// freezing, passes with a step = iterations - 1.
TEST(SmoBlock, EveryStepCountsOnce) {
  const kandu_test::Problem pb = kandu_test::synthetic_problem(80, 4, 1.0, 2.0, 40.0);
  for (double couple : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE(couple);
    kandu::FitOptions o;
    o.eps = 2.0;
    o.C = 5.0;
    o.alpha_couple = couple;
    o.n_check = 1000000;  // no freezing, so no reconstruction pass
    const kandu::FitResult r = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
    ASSERT_TRUE(r.converged);
    EXPECT_EQ(r.joint_updates + r.k2_fallbacks, r.iterations - 1);
    EXPECT_GT(r.joint_updates, 0);
    EXPECT_GT(r.k2_fallbacks, 0);
  }
}

// The per-pass record of the joint step's use (behind the phase rates) and
// the joint_updates counter are kept apart; they must agree pass for pass.
// A run of at most 50 passes has all its passes in the early window, so the
// early rate is joint_updates / iterations, whichever passes used the step;
// a record written one pass off would fall outside the window of a capped
// run. A run stopped at pass 60 has its late window in passes 50 to 60.
TEST(SmoBlock, PhaseRatesCountThePassesThatUsedTheJointStep) {
  const kandu_test::Problem pb = kandu_test::synthetic_problem(80, 4, 1.0, 2.0, 40.0);
  for (std::int64_t cap : {1, 7, 40, 50}) {
    SCOPED_TRACE(cap);
    kandu::FitOptions o;
    o.eps = 2.0;
    o.C = 5.0;
    o.max_iter = cap;
    const kandu::FitResult r = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
    ASSERT_EQ(r.iterations, cap);
    EXPECT_EQ(r.early_phase_decoupling_rate,
              static_cast<double>(r.joint_updates) / static_cast<double>(cap));
  }
  // Passes 50 ... 60 against passes 1 ... 60 minus passes 1 ... 49, the
  // latter from the 49-pass run of the same problem (the first 49 passes of
  // both runs are the same passes).
  kandu::FitOptions o;
  o.eps = 2.0;
  o.C = 5.0;
  o.max_iter = 49;
  const kandu::FitResult head = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
  o.max_iter = 60;
  const kandu::FitResult whole = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
  ASSERT_EQ(whole.iterations, 60);
  EXPECT_GT(whole.joint_updates - head.joint_updates, 0);
  EXPECT_EQ(whole.late_phase_decoupling_rate,
            static_cast<double>(whole.joint_updates - head.joint_updates) / 11.0);
}

}  // namespace

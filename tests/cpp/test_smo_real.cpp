// Fits on real data (diamond prices, scaled features, RBF kernel): the
// solution satisfies the optimality conditions, and the joint step and
// freezing change the path but not the optimum.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "solver/smo.h"
#include "test_util.h"

namespace {

// The first n diamonds of the data shipped in inst/extdata, which the
// build decompresses into KANDU_DATA_DIR.
bool load(std::int64_t n, double sigma, kandu_test::Problem* pb) {
  std::vector<std::vector<double>> rows;
  std::vector<double> price;
  if (!kandu_test::read_diamonds(std::string(KANDU_DATA_DIR) + "/diamonds_5000.csv", n, &rows,
                                 &price))
    return false;
  *pb = kandu_test::rbf_problem(rows, std::move(price), sigma);
  return true;
}

// Passes that ended in a reconstruction show as a return to 2N active
// coefficients in the next trace entry.
std::int64_t reconstruction_passes(const kandu::FitResult& r, std::int64_t n) {
  std::int64_t c = 0;
  for (std::size_t t = 1; t < r.active_history.size(); ++t)
    c += r.active_history[t] == 2 * n && r.active_history[t - 1] < 2 * n;
  return c;
}

TEST(SmoReal, Diamonds300SatisfiesOptimalityConditions) {
  kandu_test::Problem pb;
  ASSERT_TRUE(load(300, 2.5, &pb)) << "cannot read the diamonds in " << KANDU_DATA_DIR;
  kandu::FitOptions o;
  o.C = 1e5;  // boxes 100 C / y between about 500 and 30000
  o.eps = 5.0;
  o.tol = 1e-3;
  const auto t0 = std::chrono::steady_clock::now();
  const kandu::FitResult r = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r.converged);
  const kandu_test::KktReport k = kandu_test::kkt_report(pb, r, o.C, o.eps, o.tol);
  std::printf("diamonds 300: %lld passes, %.4f s, max up %.6g, min low %.6g, "
              "violation %.3g (pairwise with own targets %.3g), sum(a - a*) = %.3g "
              "(sum |a - a*| = %.6g)\n",
              static_cast<long long>(r.iterations), secs, k.max_up, k.min_low,
              k.worst_violation, k.worst_pairwise, k.equality_residual, k.abs_sum);
  EXPECT_TRUE(k.inside_boxes);
  // Every up value at most every low value plus the tolerance of the
  // maximal pair; the margins here are recomputed independently, so allow
  // for rounding.
  EXPECT_LE(k.worst_violation, 1e-9 * k.abs_sum);
  EXPECT_LE(std::abs(k.equality_residual), 1e-12 * k.abs_sum);
}

TEST(SmoReal, Diamonds1000JointStepAndFreezingReachTheSameOptimum) {
  kandu_test::Problem pb;
  ASSERT_TRUE(load(1000, 2.5, &pb)) << "cannot read the diamonds in " << KANDU_DATA_DIR;
  struct Config { const char* name; bool joint; std::int64_t n_check; };
  const Config configs[] = {
      {"joint on,  freezing on ", true, -1},
      {"joint off, freezing on ", false, -1},
      {"joint on,  freezing off", true, 1000000000},
      {"joint off, freezing off", false, 1000000000},
  };
  const double C = 1e5, eps = 5.0, tol = 1e-3;
  std::vector<double> objectives;
  std::printf("diamonds 1000, RBF sigma 2.5, C %.0e, eps %.0f, tol %.0e\n", C, eps, tol);
  std::printf("%-24s %8s %8s %8s %8s %8s %22s %9s\n", "config", "passes", "joint", "k2",
              "rate", "late", "dual objective", "time s");
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    kandu::FitOptions o;
    o.C = C;
    o.eps = eps;
    o.tol = tol;
    o.block_k4_enabled = c.joint;
    o.n_check = c.n_check;
    o.trace = true;
    const auto t0 = std::chrono::steady_clock::now();
    const kandu::FitResult r = kandu::smo_fit(pb.K(), pb.n, pb.y.data(), o);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r.converged);
    const double obj = kandu_test::dual_objective(pb, r, eps);
    objectives.push_back(obj);
    std::printf("%-24s %8lld %8lld %8lld %8.4f %8.4f %22.12g %9.3f\n", c.name,
                static_cast<long long>(r.iterations), static_cast<long long>(r.joint_updates),
                static_cast<long long>(r.k2_fallbacks), r.decoupling_rate,
                r.late_phase_decoupling_rate, obj, secs);
    const kandu_test::KktReport k = kandu_test::kkt_report(pb, r, C, eps, tol);
    EXPECT_TRUE(k.inside_boxes);
    EXPECT_LE(k.worst_violation, 1e-9 * k.abs_sum);
    if (c.joint) {
      EXPECT_EQ(r.joint_updates + r.k2_fallbacks,
                r.iterations - 1 - reconstruction_passes(r, pb.n));
    } else {
      EXPECT_EQ(r.joint_updates + r.k2_fallbacks, 0);
    }
  }
  // The stopping rule bounds the gap by tol x the targets, so the objectives
  // agree to about tol relative to the objective's scale.
  for (double obj : objectives) EXPECT_NEAR(obj, objectives[0], 1e-3 * std::abs(objectives[0]));
}

}  // namespace

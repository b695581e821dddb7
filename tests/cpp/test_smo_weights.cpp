// Case weights, the curvature report and the scale of the targets in the
// solver over a kernel source: unit weights give the unweighted bits;
// weighted fits have the same bits on both sources and every thread count;
// a weight of 2 is a duplicated row; C and the weights trade powers of two
// without a bit changing; fit(2^k y, 4^k C) is 2^k fit(y, C) to the bit;
// indefinite kernels are told from positive semi-definite ones with exact
// or rounding-level zero curvatures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "columns/on_demand_kernel.h"
#include "kernel_cases.h"
#include "solver/dense_kernel.h"
#include "solver/smo.h"
#include "solver/smo_source.h"
#include "test_util.h"
#include "threads/thread_pool.h"

namespace {

using kandu::CurvatureReport;
using kandu::FitOptions;
using kandu::FitResult;
using kandu::KernelParams;
using kandu::KernelType;
using kandu_test::Matrix;
using kandu_test::same_bits;

using Data = kandu_test::FeatureData;
using kandu_test::Lcg;
using kandu_test::column_bytes;

Data make_data(std::int64_t n, std::int64_t p, std::uint64_t seed) {
  return kandu_test::make_feature_data(n, p, seed);
}

// Weights in [1/4, 4), spread on a log scale.
std::vector<double> make_weights(std::int64_t n, std::uint64_t seed) {
  Lcg rng{seed};
  std::vector<double> w(static_cast<std::size_t>(n));
  for (double& v : w) v = std::exp2(4.0 * rng.next() - 2.0);
  return w;
}

struct Fit {
  FitResult result;
  std::vector<double> f;
  CurvatureReport curvature;
};

Fit dense_fit(const Matrix& k, const std::vector<double>& y, const FitOptions& o,
              const double* weights, kandu::ThreadPool* pool = nullptr) {
  Fit fit;
  kandu::DenseKernel source(k.data(), static_cast<std::int64_t>(y.size()));
  fit.result =
      kandu::smo_fit_source(source, y.data(), o, nullptr, &fit.f, pool, weights, &fit.curvature);
  return fit;
}

::testing::AssertionResult same_report(const CurvatureReport& a, const CurvatureReport& b) {
  if (a.nonpositive_steps != b.nonpositive_steps || a.negative_steps != b.negative_steps ||
      a.negative_diagonal != b.negative_diagonal)
    return ::testing::AssertionFailure() << "curvature counts differ";
  const double av[] = {a.min_relative_curvature, a.min_diagonal};
  const double bv[] = {b.min_relative_curvature, b.min_diagonal};
  return same_bits(av, bv, 2);
}

struct WeightCase {
  const char* name;
  KernelParams kernel;
  double C;
  bool joint;
  std::int64_t n_check;  // -1: the default
  std::int64_t n_freeze;
  bool warm;  // start from the first 150 passes of the same fit
};

const WeightCase weight_cases[] = {
    {"rbf, joint step", {KernelType::rbf, 0.8, 0.0, 1}, 50.0, true, -1, 5, false},
    {"rbf, one pair per pass", {KernelType::rbf, 0.8, 0.0, 1}, 50.0, false, -1, 5, false},
    {"linear", {KernelType::linear, 1.0, 0.0, 1}, 2.0, true, -1, 5, false},
    {"poly 3", {KernelType::poly, 1.0, 0.5, 3}, 0.5, true, -1, 5, false},
    {"rbf, freezing with reconstructions", {KernelType::rbf, 0.5, 0.0, 1}, 200.0, true, 5, 1,
     false},
    {"rbf, warm start", {KernelType::rbf, 0.8, 0.0, 1}, 50.0, true, -1, 5, true},
};

FitOptions case_options(const WeightCase& c, std::int64_t max_iter) {
  FitOptions o;
  o.C = c.C;
  o.eps = 3.0;
  o.tol = 1e-3;
  o.block_k4_enabled = c.joint;
  o.n_check = c.n_check;
  o.n_freeze = c.n_freeze;
  o.max_iter = max_iter;
  o.trace = true;
  return o;
}

// The case's options; a warm start comes from a short fit with the given
// weights (null: unweighted), so that it lies in the weighted boxes.
FitOptions start_options(const WeightCase& c, const Matrix& k, const Data& d,
                         const double* weights) {
  FitOptions o = case_options(c, 200000);
  if (c.warm) {
    const Fit start = dense_fit(k, d.y, case_options(c, 150), weights);
    o.alpha_init = start.result.alpha;
    o.alpha_star_init = start.result.alpha_star;
  }
  return o;
}

TEST(SmoWeights, UnitWeightsGiveTheUnweightedBits) {
  const Data d = make_data(240, 3, 5);
  const std::vector<double> ones(static_cast<std::size_t>(d.n), 1.0);
  for (const WeightCase& c : weight_cases) {
    SCOPED_TRACE(c.name);
    const Matrix k = kandu_test::dense_kernel(c.kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
    const FitOptions o = start_options(c, k, d, nullptr);
    const FitResult want = kandu::smo_fit(k.data(), d.n, d.y.data(), o);
    ASSERT_GT(want.iterations, 100);
    const Fit plain = dense_fit(k, d.y, o, nullptr);
    const Fit unit = dense_fit(k, d.y, o, ones.data());
    EXPECT_TRUE(kandu_test::same_fit_bits(plain.result, want));
    EXPECT_TRUE(kandu_test::same_fit_bits(unit.result, want));
    EXPECT_TRUE(same_bits(unit.f.data(), plain.f.data(), d.n));
    EXPECT_TRUE(same_report(unit.curvature, plain.curvature));
    for (int threads : {1, 3}) {
      kandu::ThreadPool pool(threads);
      kandu::OnDemandKernel source(d.x.data(), d.n, d.p, c.kernel, pool, column_bytes(d.n, 8));
      EXPECT_TRUE(kandu_test::same_fit_bits(
          kandu::smo_fit_source(source, d.y.data(), o, nullptr, nullptr, &pool, ones.data()),
          want));
    }
  }
}

TEST(SmoWeights, WeightedFitsHaveTheSameBitsOnEverySourceAndThreadCount) {
  const Data d = make_data(240, 3, 9);
  const std::vector<double> w = make_weights(d.n, 3);
  for (const WeightCase& c : weight_cases) {
    SCOPED_TRACE(c.name);
    const Matrix k = kandu_test::dense_kernel(c.kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
    const FitOptions o = start_options(c, k, d, w.data());
    const Fit want = dense_fit(k, d.y, o, w.data());
    ASSERT_GT(want.result.iterations, 100);
    // The weights reach the fit: some coefficient sits at a weighted box
    // that differs from its unweighted one.
    const FitResult unweighted = dense_fit(k, d.y, o, nullptr).result;
    EXPECT_FALSE(kandu_test::same_fit_bits(want.result, unweighted));
    bool at_weighted_box = false;
    for (std::int64_t i = 0; i < d.n; ++i) {
      const double box = (100.0 * c.C * w[i]) / d.y[i];
      at_weighted_box |= w[i] != 1.0 && (want.result.alpha[i] == box ||
                                         want.result.alpha_star[i] == box);
      ASSERT_LE(want.result.alpha[i], box);
      ASSERT_LE(want.result.alpha_star[i], box);
    }
    EXPECT_TRUE(at_weighted_box);

    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      kandu::ThreadPool pool(threads);
      const Fit dense_threads = dense_fit(k, d.y, o, w.data(), &pool);
      EXPECT_TRUE(kandu_test::same_fit_bits(dense_threads.result, want.result));
      for (std::int64_t columns : {d.n, std::int64_t{8}}) {
        kandu::OnDemandKernel source(d.x.data(), d.n, d.p, c.kernel, pool,
                                     column_bytes(d.n, columns));
        Fit got;
        got.result = kandu::smo_fit_source(source, d.y.data(), o, nullptr, &got.f, &pool,
                                           w.data(), &got.curvature);
        EXPECT_TRUE(kandu_test::same_fit_bits(got.result, want.result));
        EXPECT_TRUE(same_bits(got.f.data(), want.f.data(), d.n));
        EXPECT_TRUE(same_report(got.curvature, want.curvature));
      }
    }
  }
}

// A weight of 2 on a row is that row twice: the same optimum (dual
// objective and predictions), the copies' coefficients adding up to the
// weighted row's. The fits stop at a tight tolerance, so the optima agree
// far beyond the comparisons' 1e-6.
TEST(SmoWeights, WeightTwoIsADuplicatedRow) {
  const Data d = make_data(150, 2, 21);
  const std::vector<std::int64_t> doubled = {3, 40, 77, 120, 149};
  std::vector<double> w(static_cast<std::size_t>(d.n), 1.0);
  for (std::int64_t r : doubled) w[r] = 2.0;
  // The data with the doubled rows appended once more.
  Data dup = d;
  dup.n = d.n + static_cast<std::int64_t>(doubled.size());
  dup.x.assign(static_cast<std::size_t>(dup.n * d.p), 0.0);
  for (std::int64_t c = 0; c < d.p; ++c) {
    for (std::int64_t r = 0; r < d.n; ++r) dup.x[r + c * dup.n] = d.x[r + c * d.n];
    for (std::size_t t = 0; t < doubled.size(); ++t)
      dup.x[d.n + static_cast<std::int64_t>(t) + c * dup.n] = d.x[doubled[t] + c * d.n];
  }
  for (std::int64_t r : doubled) dup.y.push_back(d.y[r]);

  for (const KernelParams& kernel :
       {KernelParams{KernelType::rbf, 0.7, 0.0, 1}, KernelParams{KernelType::poly, 1.0, 1.0, 2}}) {
    SCOPED_TRACE(kernel.type == KernelType::rbf ? "rbf" : "poly 2");
    const Matrix k = kandu_test::dense_kernel(kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
    const Matrix kd =
        kandu_test::dense_kernel(kernel, dup.x.data(), dup.x.data(), dup.n, dup.n, d.p);
    FitOptions o;
    o.C = 20.0;
    o.eps = 2.0;
    o.tol = 1e-9;
    o.max_iter = 2000000;
    const Fit weighted = dense_fit(k, d.y, o, w.data());
    const Fit copies = dense_fit(kd, dup.y, o, nullptr);
    ASSERT_TRUE(weighted.result.converged);
    ASSERT_TRUE(copies.result.converged);
    // Some doubled row is at its box, where the weight matters.
    bool doubled_at_box = false;
    for (std::int64_t r : doubled) {
      const double box = (100.0 * o.C * 2.0) / d.y[r];
      doubled_at_box |= weighted.result.alpha[r] == box || weighted.result.alpha_star[r] == box;
    }
    EXPECT_TRUE(doubled_at_box);

    kandu_test::Problem pw{d.n, k, d.y};
    kandu_test::Problem pd{dup.n, kd, dup.y};
    const double obj_w = kandu_test::dual_objective(pw, weighted.result, o.eps);
    const double obj_d = kandu_test::dual_objective(pd, copies.result, o.eps);
    EXPECT_NEAR(obj_w, obj_d, 1e-6 * std::fabs(obj_d));
    for (std::int64_t r = 0; r < d.n; ++r) {
      const double fw = weighted.f[r] + weighted.result.b;
      const double fd = copies.f[r] + copies.result.b;
      ASSERT_NEAR(fw, fd, 1e-6 * std::fabs(fd)) << "prediction " << r;
    }
    double scale = 0.0;
    for (std::int64_t r = 0; r < d.n; ++r)
      scale = std::fmax(scale, std::fabs(weighted.result.alpha[r] - weighted.result.alpha_star[r]));
    for (std::int64_t r = 0; r < d.n; ++r) {
      double beta_d = copies.result.alpha[r] - copies.result.alpha_star[r];
      for (std::size_t t = 0; t < doubled.size(); ++t) {
        const std::int64_t extra = d.n + static_cast<std::int64_t>(t);
        if (doubled[t] == r) beta_d += copies.result.alpha[extra] - copies.result.alpha_star[extra];
      }
      const double beta_w = weighted.result.alpha[r] - weighted.result.alpha_star[r];
      ASSERT_NEAR(beta_w, beta_d, 1e-6 * scale) << "coefficient " << r;
    }
  }
}

// Only the product C w_i enters the boxes: weights k w with C / k give the
// fit of w with C, to the bit when k is a power of two (both products are
// then exact rescalings), to the tolerance's scale otherwise.
TEST(SmoWeights, WeightsAndCTradeFactors) {
  const Data d = make_data(200, 3, 33);
  const std::vector<double> w = make_weights(d.n, 8);
  const KernelParams kernel{KernelType::rbf, 0.8, 0.0, 1};
  const Matrix k = kandu_test::dense_kernel(kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
  FitOptions o;
  o.C = 30.0;
  o.eps = 3.0;
  o.tol = 1e-8;
  o.max_iter = 2000000;
  o.trace = true;
  const Fit want = dense_fit(k, d.y, o, w.data());
  ASSERT_TRUE(want.result.converged);
  kandu_test::Problem pb{d.n, k, d.y};
  const double obj = kandu_test::dual_objective(pb, want.result, o.eps);
  for (double factor : {4.0, 0.125, 3.0, 0.1}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    std::vector<double> kw(w);
    for (double& v : kw) v *= factor;
    FitOptions ok = o;
    ok.C = o.C / factor;
    const Fit got = dense_fit(k, d.y, ok, kw.data());
    if (std::exp2(std::round(std::log2(factor))) == factor) {
      EXPECT_TRUE(kandu_test::same_fit_bits(got.result, want.result));
      EXPECT_TRUE(same_bits(got.f.data(), want.f.data(), d.n));
    } else {
      ASSERT_TRUE(got.result.converged);
      EXPECT_NEAR(kandu_test::dual_objective(pb, got.result, o.eps), obj, 1e-6 * std::fabs(obj));
      for (std::int64_t r = 0; r < d.n; ++r)
        ASSERT_NEAR(got.f[r] + got.result.b, want.f[r] + want.result.b,
                    1e-6 * std::fabs(want.f[r] + want.result.b));
    }
  }
}

// Every quantity of the fit is homogeneous in y once C scales with y^2,
// except the absolute margin (1e-10) within which a coefficient counts as
// at its bound: fit(2^k y, 4^k C) is exactly 2^k fit(y, C) (coefficients,
// b, f, gaps, passes) as long as no coefficient of either fit comes within
// that margin of a bound without being at it, and nothing is subnormal.
// Base targets of order 2^15 x 20 keep the coefficients far above the
// margin and their rounding residues at a bound below it from k = -30 to
// 30 (from targets of order 20, k = -30 brings coefficients of 1e-7, some
// below the margin, and the fits differ). The linear fit leaves residues
// of about 1e-15 at a bound, which a factor 2^30 lifts above the margin:
// it is checked at k = -5 and 5 only, from targets of order 20.
TEST(SmoWeights, TargetsScaledByAPowerOfTwoScaleTheFitExactly) {
  struct ScaleCase {
    const WeightCase& fit;
    int base;  // the base targets are 2^base x 20 or so
    std::vector<int> powers;
  };
  const ScaleCase cases[] = {{weight_cases[0], 15, {-30, -5, 5, 30}},
                             {weight_cases[1], 15, {-30, -5, 5, 30}},
                             {weight_cases[3], 15, {-30, -5, 5, 30}},
                             {weight_cases[4], 15, {-30, -5, 5, 30}},
                             {weight_cases[2], 0, {-5, 5}}};
  const Data d = make_data(200, 3, 13);
  const std::vector<double> w = make_weights(d.n, 4);
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.fit.name);
    const double base = std::ldexp(1.0, c.base);
    std::vector<double> y(d.y);
    for (double& v : y) v *= base;
    const Matrix k =
        kandu_test::dense_kernel(c.fit.kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
    for (const double* weights : {static_cast<const double*>(nullptr), w.data()}) {
      FitOptions o = case_options(c.fit, 200000);
      o.C *= base * base;
      const Fit want = dense_fit(k, y, o, weights);
      ASSERT_GT(want.result.iterations, 100);
      for (int e : c.powers) {
        SCOPED_TRACE("2^" + std::to_string(e) + (weights ? ", weighted" : ""));
        const double scale = std::ldexp(1.0, e);
        std::vector<double> ys(y);
        for (double& v : ys) v *= scale;
        FitOptions os = o;
        os.C = o.C * scale * scale;
        const Fit got = dense_fit(k, ys, os, weights);
        FitResult scaled = want.result;
        for (double& v : scaled.alpha) v *= scale;
        for (double& v : scaled.alpha_star) v *= scale;
        for (double& v : scaled.delta_history) v *= scale;
        scaled.b *= scale;
        std::vector<double> f(want.f);
        for (double& v : f) v *= scale;
        EXPECT_TRUE(kandu_test::same_fit_bits(got.result, scaled));
        EXPECT_TRUE(same_bits(got.f.data(), f.data(), d.n));
      }
    }
  }
}

// Indefinite kernel matrices meet curvatures of the entries' order in the
// steps they take; positive semi-definite ones with duplicated or
// collinear rows meet zero or rounding-level curvatures only, which the
// relative value keeps apart from the others by many orders of magnitude.
TEST(SmoWeights, CurvatureReportTellsIndefiniteKernels) {
  const std::int64_t n = 200;
  Lcg rng{77};
  // Features: the first half random, the second half the first scaled by
  // (1 + 2^-40) (linear: collinear; rbf: all but duplicated).
  Matrix x1(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n / 2; ++r) {
    x1[r] = 1.0 + 2.0 * rng.next();
    x1[r + n / 2] = x1[r] * (1.0 + 0x1p-40);
  }
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) y[r] = 5.0 + 2.0 * x1[r] + rng.next();
  // Features in [-3, 3]: inner products reach past the offset 10.
  Data d3 = make_data(n, 3, 2);
  for (double& v : d3.x) v *= 3.0;

  struct Case {
    const char* name;
    Matrix k;
    bool indefinite;
    std::int64_t negative_diagonal;  // -1: not checked
    bool rounding_negatives;         // PSD, yet steps on eta < 0 (rounding)
  };
  std::vector<Case> cases;
  cases.push_back({"poly 3, offset -10",
                   kandu_test::dense_kernel({KernelType::poly, 1.0, -10.0, 3}, d3.x.data(),
                                            d3.x.data(), n, n, 3),
                   true, -1, false});
  Matrix neg_diag(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t r = 0; r < n; ++r) neg_diag[r + r * n] = -1.0;
  cases.push_back({"-diag(200)", neg_diag, true, n, false});
  Matrix sym(static_cast<std::size_t>(n * n));
  for (std::int64_t c = 0; c < n; ++c)
    for (std::int64_t r = 0; r <= c; ++r)
      sym[r + c * n] = sym[c + r * n] = 2.0 * rng.next() - 1.0;
  cases.push_back({"random symmetric", sym, true, -1, false});
  cases.push_back({"linear, collinear rows",
                   kandu_test::dense_kernel({KernelType::linear, 1.0, 0.0, 1}, x1.data(),
                                            x1.data(), n, n, 1),
                   false, 0, true});
  cases.push_back({"rbf, near-duplicated rows",
                   kandu_test::dense_kernel({KernelType::rbf, 1.0, 0.0, 1}, x1.data(), x1.data(),
                                            n, n, 1),
                   false, 0, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitOptions o;
    o.C = 1.0;
    o.eps = 5.0;
    const Fit fit = dense_fit(c.k, y, o, nullptr);
    EXPECT_TRUE(kandu_test::same_fit_bits(fit.result, kandu::smo_fit(c.k.data(), n, y.data(), o)));
    double min_diagonal = c.k[0];
    for (std::int64_t r = 0; r < n; ++r) min_diagonal = std::fmin(min_diagonal, c.k[r + r * n]);
    EXPECT_EQ(fit.curvature.min_diagonal, min_diagonal);
    if (c.negative_diagonal >= 0) EXPECT_EQ(fit.curvature.negative_diagonal, c.negative_diagonal);
    if (c.indefinite) {
      EXPECT_GT(fit.curvature.negative_steps, 0);
      EXPECT_LT(fit.curvature.min_relative_curvature, -1e-3);
    } else {
      // Rounding met, and seen as rounding.
      EXPECT_GT(fit.curvature.nonpositive_steps, 0);
      if (c.rounding_negatives) EXPECT_GT(fit.curvature.negative_steps, 0);
      EXPECT_GT(fit.curvature.min_relative_curvature, -1e-14);
      EXPECT_LE(fit.curvature.min_relative_curvature, 0.0);
    }
    EXPECT_GE(fit.curvature.nonpositive_steps, fit.curvature.negative_steps);
    EXPECT_GE(fit.curvature.min_relative_curvature, -1.0);
  }
}

}  // namespace

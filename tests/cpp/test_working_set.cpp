// The working-set solver against the pair solver: on a table of problems
// (three kernels, case weights, a warm start, real diamonds, sets far
// smaller than the problem and one holding it all) its result meets the
// stopping rule on margins recomputed here in extended precision, stays in
// its boxes and on the equality constraint, and its dual objective agrees
// with the pair solver's on the tolerance's scale. And its bits: the same
// for 1, 2 and 3 threads, for the dense matrix and for columns on demand
// with a cache of every column, a quarter of them, or the least accepted,
// and for every build of the vector sweeps the CPU runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "columns/on_demand_kernel.h"
#include "kernel_cases.h"
#include "solver/dense_kernel.h"
#include "solver/smo.h"
#include "solver/smo_source.h"
#include "solver/working_set.h"
#include "test_util.h"
#include "threads/thread_pool.h"

namespace {

using kandu::FitOptions;
using kandu::FitResult;
using kandu::KernelParams;
using kandu::KernelType;
using kandu::WorkingSetOptions;
using kandu_test::Matrix;
using kandu_test::same_bits;

// What a solution is worth, from the coefficients alone: margins from
// f = K (alpha - alpha_star) summed in extended precision.
struct Quality {
  double violation = 0.0;  // max up - min low - tol max(y_i, y_j0): <= 0 when stopped
  double objective = 0.0;  // the dual objective, to be minimised
  double equality = 0.0;   // sum(alpha - alpha_star)
  double abs_sum = 0.0;    // sum |alpha - alpha_star|
  bool inside_boxes = true;
};

Quality quality(const Matrix& K, const std::vector<double>& y, const std::vector<double>& box,
                const FitResult& r, double eps, double tol) {
  const std::int64_t n = static_cast<std::int64_t>(y.size());
  const double e = eps / 100.0;
  Quality q;
  double max_up = -HUGE_VAL, min_low = HUGE_VAL, y_up = 0.0, y_low = 0.0;
  long double objective = 0.0L, equality = 0.0L, abs_sum = 0.0L;
  for (std::int64_t i = 0; i < n; ++i) {
    long double s = 0.0L;
    for (std::int64_t k = 0; k < n; ++k)
      s += static_cast<long double>(K[i + k * n]) * (r.alpha[k] - r.alpha_star[k]);
    const double f = static_cast<double>(s);
    const double a = r.alpha[i], as = r.alpha_star[i];
    if (a < 0.0 || a > box[i] || as < 0.0 || as > box[i]) q.inside_boxes = false;
    const double lo = y[i] * (1.0 - e) - f, hi = y[i] * (1.0 + e) - f;
    auto up = [&](double m) { if (m > max_up) { max_up = m; y_up = y[i]; } };
    auto low = [&](double m) { if (m < min_low) { min_low = m; y_low = y[i]; } };
    if (a < box[i] - 1e-10) up(lo);
    if (as > 1e-10) up(hi);
    if (a > 1e-10) low(lo);
    if (as < box[i] - 1e-10) low(hi);
    const double d = a - as;
    objective += 0.5L * d * f - static_cast<long double>(a) * y[i] * (1.0 - e) +
                 static_cast<long double>(as) * y[i] * (1.0 + e);
    equality += d;
    abs_sum += std::fabs(d);
  }
  q.violation = max_up - min_low - tol * std::max(y_up, y_low);
  q.objective = static_cast<double>(objective);
  q.equality = static_cast<double>(equality);
  q.abs_sum = static_cast<double>(abs_sum);
  return q;
}

struct Case {
  const char* name;
  KernelParams kernel;
  std::int64_t n;
  double C;
  double eps;
  std::int64_t set_size;  // samples per working set (0: the solver's own choice)
  bool weighted;
  bool warm;      // from the first 150 passes of the pair solver
  bool diamonds;  // the real data instead of generated
};

const Case cases[] = {
    {"rbf", {KernelType::rbf, 0.8, 0.0, 1}, 400, 50.0, 5.0, 64, false, false, false},
    {"rbf, sets of 8", {KernelType::rbf, 0.8, 0.0, 1}, 400, 50.0, 5.0, 8, false, false, false},
    {"rbf, one set holds all", {KernelType::rbf, 0.8, 0.0, 1}, 400, 50.0, 5.0, 1000, false, false,
     false},
    {"linear", {KernelType::linear, 1.0, 0.0, 1}, 300, 2.0, 5.0, 64, false, false, false},
    {"poly 2", {KernelType::poly, 1.0, 1.0, 2}, 300, 1.0, 5.0, 64, false, false, false},
    {"rbf, case weights", {KernelType::rbf, 0.8, 0.0, 1}, 400, 50.0, 5.0, 64, true, false, false},
    {"rbf, warm start", {KernelType::rbf, 0.8, 0.0, 1}, 400, 50.0, 5.0, 64, false, true, false},
    {"diamonds 1500, sigma 2.5, C 1e5", {KernelType::rbf, 2.5, 0.0, 1}, 1500, 1e5, 5.0, 256,
     false, false, true},
    {"diamonds 4000, the default set size", {KernelType::rbf, 2.5, 0.0, 1}, 4000, 1e5, 5.0, 0,
     false, false, true},
};

struct Data {
  std::int64_t n = 0, p = 0;
  std::vector<double> x;  // column-major n x p
  std::vector<double> y;
};

bool load(const Case& c, Data* d) {
  if (!c.diamonds) {
    const kandu_test::FeatureData f = kandu_test::make_feature_data(c.n, 4, 11);
    d->n = f.n;
    d->p = f.p;
    d->x = f.x;
    d->y = f.y;
    return true;
  }
  std::vector<std::vector<double>> rows;
  if (!kandu_test::read_diamonds(std::string(KANDU_DATA_DIR) + "/diamonds_5000.csv", c.n, &rows,
                                 &d->y))
    return false;
  d->n = c.n;
  d->p = static_cast<std::int64_t>(rows[0].size());
  d->x.resize(static_cast<std::size_t>(d->n * d->p));
  for (std::int64_t r = 0; r < d->n; ++r)
    for (std::int64_t k = 0; k < d->p; ++k) d->x[r + k * d->n] = rows[r][k];
  return true;
}

std::vector<double> case_weights(std::int64_t n) {
  kandu_test::Lcg rng{3};
  std::vector<double> w(static_cast<std::size_t>(n));
  for (double& v : w) v = 0.25 + 2.0 * rng.next();
  return w;
}

TEST(WorkingSet, MeetsTheStoppingRuleAndAgreesWithThePairSolver) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    ASSERT_TRUE(load(c, &d)) << "cannot read the diamonds in " << KANDU_DATA_DIR;
    const Matrix K = kandu_test::dense_kernel(c.kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
    FitOptions o;
    o.C = c.C;
    o.eps = c.eps;
    o.tol = 1e-3;
    o.max_iter = 1000000;
    const std::vector<double> w = c.weighted ? case_weights(d.n) : std::vector<double>();
    const double* weights = c.weighted ? w.data() : nullptr;
    kandu::DenseKernel source(K.data(), d.n);
    if (c.warm) {
      FitOptions start = o;
      start.max_iter = 150;
      const FitResult r = kandu::smo_fit_source(source, d.y.data(), start, nullptr, nullptr);
      o.alpha_init = r.alpha;
      o.alpha_star_init = r.alpha_star;
    }
    std::vector<double> box(static_cast<std::size_t>(d.n));
    for (std::int64_t i = 0; i < d.n; ++i)
      box[i] = (100.0 * c.C * (c.weighted ? w[i] : 1.0)) / d.y[i];

    const FitResult pairs =
        kandu::smo_fit_source(source, d.y.data(), o, nullptr, nullptr, nullptr, weights);
    ASSERT_TRUE(pairs.converged);
    WorkingSetOptions ws;
    ws.size = c.set_size;
    kandu::WorkingSetReport report;
    std::vector<double> f;
    const FitResult got = kandu::working_set_fit_source(source, d.y.data(), o, ws, nullptr, &f,
                                                        nullptr, weights, nullptr, &report);
    ASSERT_TRUE(got.converged);
    EXPECT_GT(report.outer_iterations, 0);
    if (c.set_size < d.n / 4) EXPECT_GT(report.outer_iterations, 4);

    const Quality qw = quality(K, d.y, box, got, c.eps, o.tol);
    const Quality qp = quality(K, d.y, box, pairs, c.eps, o.tol);
    EXPECT_TRUE(qw.inside_boxes);
    // The stopping rule holds on margins recomputed here: what is left of
    // the gap is rounding of the product, far below the tolerance.
    EXPECT_LE(qw.violation, 1e-9 * qw.abs_sum);
    EXPECT_LE(std::fabs(qw.equality), 1e-11 * qw.abs_sum);
    // Two solutions that each meet the stopping rule lie within the
    // tolerance's scale of the optimum: a gap of at most tol max(y) on each
    // unit of sum |alpha - alpha_star|.
    const double y_max = *std::max_element(d.y.begin(), d.y.end());
    const double scale = o.tol * y_max * std::max(qw.abs_sum, qp.abs_sum);
    EXPECT_LE(std::fabs(qw.objective - qp.objective), scale)
        << "working set " << qw.objective << ", pairs " << qp.objective;
    // The final product handed back is that of the coefficients.
    std::vector<double> coef(static_cast<std::size_t>(d.n)), want_f(static_cast<std::size_t>(d.n));
    for (std::int64_t i = 0; i < d.n; ++i) coef[i] = got.alpha[i] - got.alpha_star[i];
    source.product(coef.data(), want_f.data());
    EXPECT_TRUE(same_bits(f.data(), want_f.data(), d.n));
    std::printf("%-34s pairs: %8lld passes, objective %.10g | working set: %7lld steps in %5lld "
                "sets, objective %.10g, |difference| / scale %.2g\n",
                c.name, static_cast<long long>(pairs.iterations), qp.objective,
                static_cast<long long>(report.pair_steps),
                static_cast<long long>(report.outer_iterations), qw.objective,
                std::fabs(qw.objective - qp.objective) / scale);
  }
}

// The same bits whatever the threads, the build of the sweeps and the
// kernel's storage: a converged fit on 400 rows and the first 3000 passes
// of one on 4500 rows, long enough that the gradient update is split
// across threads.
TEST(WorkingSet, SameBitsForAnyThreadsAndStorage) {
  struct Run {
    std::int64_t n;
    std::int64_t max_iter;
    std::int64_t set_size;
  };
  for (const Run run : {Run{400, 1000000, 64}, Run{4500, 3000, 256}}) {
    SCOPED_TRACE(std::to_string(run.n) + " rows");
    const kandu_test::FeatureData d = kandu_test::make_feature_data(run.n, 3, 17);
    const KernelParams kernel{KernelType::rbf, 0.8, 0.0, 1};
    const Matrix K = kandu_test::dense_kernel(kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
    FitOptions o;
    o.C = 50.0;
    o.eps = 5.0;
    o.max_iter = run.max_iter;
    o.trace = true;
    WorkingSetOptions ws;
    ws.size = run.set_size;
    kandu::DenseKernel dense(K.data(), d.n);
    std::vector<double> want_f;
    kandu::WorkingSetReport want_report;
    const FitResult want = kandu::working_set_fit_source(dense, d.y.data(), o, ws, nullptr,
                                                         &want_f, nullptr, nullptr, nullptr,
                                                         &want_report);
    ASSERT_GT(want_report.outer_iterations, 3);
    if (run.max_iter > 100000) ASSERT_TRUE(want.converged);
    for (kandu::SweepIsa isa : kandu::all_sweep_isas) {
      if (!kandu::sweep_isa_supported(isa) || isa == ws.sweeps) continue;
      SCOPED_TRACE(std::string("sweeps built for ") + kandu::sweep_isa_name(isa));
      WorkingSetOptions other = ws;
      other.sweeps = isa;
      std::vector<double> f;
      EXPECT_TRUE(kandu_test::same_fit_bits(
          kandu::working_set_fit_source(dense, d.y.data(), o, other, nullptr, &f), want));
      EXPECT_TRUE(same_bits(f.data(), want_f.data(), d.n));
    }
    for (int threads : {1, 2, 3}) {
      kandu::ThreadPool pool(threads);
      SCOPED_TRACE(std::to_string(threads) + " threads");
      std::vector<double> f;
      EXPECT_TRUE(kandu_test::same_fit_bits(
          kandu::working_set_fit_source(dense, d.y.data(), o, ws, nullptr, &f, &pool), want));
      EXPECT_TRUE(same_bits(f.data(), want_f.data(), d.n));
      // The kernel matrix of one set of rows is symmetric to the bit: the
      // blocks read by halves are the blocks read in full.
      WorkingSetOptions half = ws;
      half.symmetric_kernel = true;
      EXPECT_TRUE(kandu_test::same_fit_bits(
          kandu::working_set_fit_source(dense, d.y.data(), o, half, nullptr, &f, &pool), want));
      EXPECT_TRUE(same_bits(f.data(), want_f.data(), d.n));
      for (std::int64_t columns : {d.n, d.n / 4, std::int64_t{8}}) {
        SCOPED_TRACE("on demand, cache of " + std::to_string(columns) + " columns");
        kandu::OnDemandKernel source(d.x.data(), d.n, d.p, kernel, pool,
                                     kandu_test::column_bytes(d.n, columns));
        EXPECT_TRUE(kandu_test::same_fit_bits(
            kandu::working_set_fit_source(source, d.y.data(), o, ws, nullptr, &f, &pool), want));
        EXPECT_TRUE(same_bits(f.data(), want_f.data(), d.n));
      }
    }
  }
}

// The pass cap: one pass, none, caps that fall inside a set's steps; a
// problem whose zero start is already optimal; no samples at all.
TEST(WorkingSet, CapsAndDegenerateProblems) {
  const kandu_test::FeatureData d = kandu_test::make_feature_data(200, 3, 5);
  const KernelParams kernel{KernelType::rbf, 0.8, 0.0, 1};
  const Matrix K = kandu_test::dense_kernel(kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
  kandu::DenseKernel dense(K.data(), d.n);
  FitOptions o;
  o.C = 50.0;
  o.eps = 5.0;
  o.max_iter = 1;
  const FitResult one = kandu::working_set_fit_source(dense, d.y.data(), o, WorkingSetOptions(),
                                                      nullptr, nullptr);
  EXPECT_FALSE(one.converged);
  EXPECT_EQ(one.iterations, 1);
  o.max_iter = 0;
  const FitResult none = kandu::working_set_fit_source(dense, d.y.data(), o, WorkingSetOptions(),
                                                       nullptr, nullptr);
  EXPECT_EQ(none.iterations, 0);
  EXPECT_FALSE(none.converged);
  // A tube wide enough that the zero solution is optimal: converged at the
  // first check, with no step.
  o.max_iter = 100;
  o.eps = 99.0;
  o.C = 1e-6;
  const FitResult trivial = kandu::working_set_fit_source(dense, d.y.data(), o,
                                                          WorkingSetOptions(), nullptr, nullptr);
  EXPECT_TRUE(trivial.converged);
  EXPECT_EQ(trivial.iterations, kandu::smo_fit(K.data(), d.n, d.y.data(), o).iterations);
  // Never more passes than the cap, whatever pass it falls on.
  o.eps = 5.0;
  o.C = 50.0;
  for (std::int64_t cap : {2, 7, 100, 1000}) {
    o.max_iter = cap;
    const FitResult r = kandu::working_set_fit_source(dense, d.y.data(), o, WorkingSetOptions(),
                                                      nullptr, nullptr);
    EXPECT_LE(r.iterations, cap);
    if (!r.converged) EXPECT_EQ(r.iterations, cap);
  }
  // No sample: the one pass finds nothing to pair, as the pair solver's.
  kandu::DenseKernel empty(nullptr, 0);
  o.max_iter = 10;
  const FitResult nothing = kandu::working_set_fit_source(empty, nullptr, o,
                                                          WorkingSetOptions(), nullptr, nullptr);
  EXPECT_FALSE(nothing.converged);
  EXPECT_EQ(nothing.iterations, kandu::smo_fit(nullptr, 0, nullptr, o).iterations);
  EXPECT_TRUE(nothing.alpha.empty());
}

}  // namespace

// The solver over its two kernel sources, bit for bit: fits on columns
// computed on demand against smo_fit on the dense matrix of the same
// kernel, for the three kernels, a warm start, freezing with
// reconstructions, the joint step on and off; with a cache that holds every
// column, a quarter of them, or exactly 8 columns, the least the solver
// accepts (columns are then evicted in most passes); with 1, 2 and 3
// threads, and columns long enough to be split across them. Also: the
// columns a pass reads stay within its last four requests, and the monitor
// hears the fit and can stop it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "columns/on_demand_kernel.h"
#include "kernels/kernel_columns.h"
#include "kernel_cases.h"
#include "solver/dense_kernel.h"
#include "solver/fit_monitor.h"
#include "solver/smo.h"
#include "solver/smo_source.h"
#include "solver/sweep_threads.h"
#include "test_util.h"
#include "threads/thread_pool.h"

namespace {

using kandu::FitOptions;
using kandu::FitResult;
using kandu::KernelParams;
using kandu::KernelType;
using kandu_test::Matrix;
using kandu_test::same_bits;

using Data = kandu_test::FeatureData;
using kandu_test::column_bytes;

Data make_data(std::int64_t n, std::int64_t p, std::uint64_t seed) {
  return kandu_test::make_feature_data(n, p, seed);
}

// Passes that ended in a reconstruction show as a return to 2N active
// coefficients in the next trace entry.
std::int64_t reconstructions(const FitResult& r, std::int64_t n) {
  std::int64_t c = 0;
  for (std::size_t t = 1; t < r.active_history.size(); ++t)
    c += r.active_history[t] == 2 * n && r.active_history[t - 1] < 2 * n;
  return c;
}

struct FitCase {
  const char* name;
  KernelParams kernel;
  double C;
  double eps;
  bool joint;
  std::int64_t n_check;   // -1: the default
  std::int64_t n_freeze;
  bool warm;              // start from the first 150 passes of the same fit
  bool reconstructs;      // the case must reconstruct at least twice
};

const FitCase fit_cases[] = {
    {"rbf, joint step", {KernelType::rbf, 0.8, 0.0, 1}, 50.0, 5.0, true, -1, 5, false, false},
    {"rbf, one pair per pass", {KernelType::rbf, 0.8, 0.0, 1}, 50.0, 5.0, false, -1, 5, false,
     false},
    {"linear", {KernelType::linear, 1.0, 0.0, 1}, 2.0, 5.0, true, -1, 5, false, false},
    {"poly 2", {KernelType::poly, 1.0, 1.0, 2}, 1.0, 5.0, true, -1, 5, false, false},
    {"poly 3, one pair per pass", {KernelType::poly, 1.0, 0.5, 3}, 0.5, 5.0, false, -1, 5,
     false, false},
    {"rbf, freezing with reconstructions", {KernelType::rbf, 0.5, 0.0, 1}, 200.0, 2.0, true, 5,
     1, false, true},
    {"rbf, warm start", {KernelType::rbf, 0.8, 0.0, 1}, 50.0, 5.0, true, -1, 5, true, false},
};

FitOptions case_options(const FitCase& c, std::int64_t max_iter) {
  FitOptions o;
  o.C = c.C;
  o.eps = c.eps;
  o.tol = 1e-3;
  o.block_k4_enabled = c.joint;
  o.n_check = c.n_check;
  o.n_freeze = c.n_freeze;
  o.max_iter = max_iter;
  o.trace = true;
  return o;
}

// The options of a case, with its warm start taken from a short dense fit.
FitOptions warm_options(const FitCase& c, const Matrix& dense, const Data& d) {
  FitOptions o = case_options(c, 200000);
  if (c.warm) {
    const FitResult start = kandu::smo_fit(dense.data(), d.n, d.y.data(), case_options(c, 150));
    o.alpha_init = start.alpha;
    o.alpha_star_init = start.alpha_star;
  }
  return o;
}

TEST(SmoSource, OnDemandFitsHaveTheBitsOfTheDenseFit) {
  const Data d = make_data(300, 4, 11);
  for (const FitCase& c : fit_cases) {
    SCOPED_TRACE(c.name);
    const Matrix dense = kandu_test::dense_kernel(c.kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
    const FitOptions o = warm_options(c, dense, d);
    const FitResult want = kandu::smo_fit(dense.data(), d.n, d.y.data(), o);
    ASSERT_GT(want.iterations, 100);
    if (c.reconstructs) ASSERT_GE(reconstructions(want, d.n), 2);

    // The dense source through the new entry: the same fit, and its final
    // product is dgemv_ of the final coefficients.
    kandu::DenseKernel dense_source(dense.data(), d.n);
    std::vector<double> want_f;
    ASSERT_TRUE(kandu_test::same_fit_bits(kandu::smo_fit_source(dense_source, d.y.data(), o, nullptr, &want_f),
                         want));
    ASSERT_EQ(static_cast<std::int64_t>(want_f.size()), d.n);

    const std::int64_t budgets[] = {d.n, d.n / 4, 8};  // columns
    for (std::int64_t columns : budgets) {
      for (int threads : {1, 2, 3}) {
        SCOPED_TRACE("cache of " + std::to_string(columns) + " columns, " +
                     std::to_string(threads) + " threads");
        kandu::ThreadPool pool(threads);
        kandu::OnDemandKernel kernel(d.x.data(), d.n, d.p, c.kernel, pool,
                                     column_bytes(d.n, columns));
        std::vector<double> f;
        const FitResult got = kandu::smo_fit_source(kernel, d.y.data(), o, nullptr, &f);
        EXPECT_TRUE(kandu_test::same_fit_bits(got, want));
        EXPECT_TRUE(same_bits(f.data(), want_f.data(), d.n));
        const kandu::ColumnCacheCounters& counters = kernel.cache().counters();
        EXPECT_EQ(counters.hits + counters.computed, counters.requests);
        if (columns == 8) {
          // The smallest cache the solver accepts evicts a column in more
          // passes than not (computed beyond the 8 slots: evictions).
          EXPECT_GT(2 * (counters.computed - 8), got.iterations);
        }
      }
    }
  }
}

// Columns long enough to be split across threads (the fits above have
// short ones, computed on one thread), and the sweeps split across the same
// threads: the first 400 passes of a fit on 6200 rows, 1 and 3 threads,
// against the dense fit; and the dense source with its sweeps split.
TEST(SmoSource, LongColumnsSplitAcrossThreads) {
  const Data d = make_data(6200, 3, 17);
  ASSERT_GE(d.n, kandu::KernelColumns::kMinThreadedRows);
  ASSERT_GE(d.n, 2 * kandu::SweepThreads::kMinRows);
  const FitCase& c = fit_cases[0];
  const Matrix dense = kandu_test::dense_kernel(c.kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
  const FitOptions o = case_options(c, 400);
  const FitResult want = kandu::smo_fit(dense.data(), d.n, d.y.data(), o);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kandu::ThreadPool pool(threads);
    kandu::OnDemandKernel kernel(d.x.data(), d.n, d.p, c.kernel, pool, column_bytes(d.n, 40));
    EXPECT_TRUE(kandu_test::same_fit_bits(
        kandu::smo_fit_source(kernel, d.y.data(), o, nullptr, nullptr, &pool), want));
    EXPECT_GT(kernel.cache().counters().computed, 400);
    kandu::DenseKernel dense_source(dense.data(), d.n);
    EXPECT_TRUE(kandu_test::same_fit_bits(
        kandu::smo_fit_source(dense_source, d.y.data(), o, nullptr, nullptr, &pool), want));
  }
}

// A pass reads only columns of its last four requests (and the next pass's
// select sweep reads the previous pass's four before requesting any): a
// cache that keeps exactly the last four requests gives the dense fit's
// bits. Keeping only three, the fourth request of a pass (q) overwrites the
// slot of the first (i), whose column the margin change still reads, and
// the fits change: so a stale read would show.
TEST(SmoSource, PassesReadOnlyTheirLastFourRequests) {
  const Data d = make_data(300, 3, 5);
  const FitCase& c = fit_cases[0];
  const Matrix dense = kandu_test::dense_kernel(c.kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
  const FitResult want =
      kandu::smo_fit(dense.data(), d.n, d.y.data(), case_options(c, 200000));
  ASSERT_TRUE(want.converged);
  ASSERT_GT(want.joint_updates, 100);
  // The same fit capped where it converged, so that a wrong one stops there.
  const FitOptions o = case_options(c, want.iterations);
  kandu::ThreadPool pool(2);
  for (std::int64_t held : {4, 3}) {
    SCOPED_TRACE("cache of exactly " + std::to_string(held) + " columns");
    kandu::OnDemandKernel kernel(d.x.data(), d.n, d.p, c.kernel, pool, column_bytes(d.n, held),
                                 held);
    const FitResult got = kandu::smo_fit_source(kernel, d.y.data(), o, nullptr, nullptr);
    if (held == 4) {
      EXPECT_TRUE(kandu_test::same_fit_bits(got, want));
    } else {
      EXPECT_FALSE(kandu_test::same_fit_bits(got, want));
    }
  }
}

// Records what a fit reports; throws at a chosen report.
class RecordingMonitor : public kandu::FitMonitor {
 public:
  std::vector<kandu::FitProgress> reports;
  std::int64_t working_calls = 0;
  std::int64_t stop_at_report = -1;   // throw at this passes() call
  std::int64_t stop_at_working = -1;  // throw at this working() call

  void passes(const kandu::FitProgress& p) override {
    reports.push_back(p);
    if (static_cast<std::int64_t>(reports.size()) == stop_at_report)
      throw std::runtime_error("stopped in passes");
  }
  void working() override {
    if (++working_calls == stop_at_working) throw std::runtime_error("stopped in a product");
  }
};

// Every report is the state of the pass it names: the gap the trace
// records for that pass, the active count, a positive threshold.
TEST(SmoSource, MonitorHearsTheGapOfEveryReportedPass) {
  const Data d = make_data(600, 4, 11);
  const FitCase& c = fit_cases[5];  // freezing: the active count moves
  const FitOptions o = case_options(c, 200000);
  kandu::ThreadPool pool(2);
  kandu::OnDemandKernel kernel(d.x.data(), d.n, d.p, c.kernel, pool, column_bytes(d.n, 50));
  RecordingMonitor monitor;
  const FitResult r = kandu::smo_fit_source(kernel, d.y.data(), o, &monitor, nullptr);
  ASSERT_TRUE(r.converged);
  const std::int64_t every = kandu::FitMonitor::kPassesPerReport;
  ASSERT_EQ(static_cast<std::int64_t>(monitor.reports.size()), r.iterations / every);
  std::int64_t frozen_reports = 0;
  for (std::size_t k = 0; k < monitor.reports.size(); ++k) {
    const kandu::FitProgress& p = monitor.reports[k];
    SCOPED_TRACE("report " + std::to_string(k));
    EXPECT_EQ(p.passes, static_cast<std::int64_t>(k + 1) * every);
    const std::size_t t = static_cast<std::size_t>(p.passes - 1);
    EXPECT_TRUE(same_bits(&p.gap, &r.delta_history[t], 1));
    EXPECT_EQ(p.active, r.active_history[t]);
    EXPECT_EQ(p.coefficients, 2 * d.n);
    EXPECT_GT(p.threshold, 0.0);
    frozen_reports += p.active < p.coefficients;
  }
  EXPECT_GT(frozen_reports, 0);
  EXPECT_GE(monitor.reports.back().reconstructions, 1);
  // The final product (and any reconstruction) over 600 rows runs in
  // three blocks; the calling thread reports between its own.
  EXPECT_GE(monitor.working_calls, 1);
}

// An exception from the monitor ends the fit, from the loop or from inside
// a product; the kernel and its pool stay usable and the next fit has the
// bits of an unmonitored one.
TEST(SmoSource, MonitorCanStopTheFit) {
  const Data d = make_data(600, 4, 11);
  const FitCase& c = fit_cases[6];  // warm start: a product before the loop
  const Matrix dense = kandu_test::dense_kernel(c.kernel, d.x.data(), d.x.data(), d.n, d.n, d.p);
  const FitOptions o = warm_options(c, dense, d);
  const FitResult want = kandu::smo_fit(dense.data(), d.n, d.y.data(), o);
  kandu::ThreadPool pool(3);
  kandu::OnDemandKernel kernel(d.x.data(), d.n, d.p, c.kernel, pool, column_bytes(d.n, 20));

  {
    RecordingMonitor in_loop;
    in_loop.stop_at_report = 2;
    EXPECT_THROW(kandu::smo_fit_source(kernel, d.y.data(), o, &in_loop, nullptr),
                 std::runtime_error);
    EXPECT_EQ(in_loop.reports.size(), 2u);
  }
  {
    RecordingMonitor in_product;
    in_product.stop_at_working = 1;
    EXPECT_THROW(kandu::smo_fit_source(kernel, d.y.data(), o, &in_product, nullptr),
                 std::runtime_error);
    EXPECT_TRUE(in_product.reports.empty());  // stopped in the warm start's product
  }
  // The monitors are gone; the kernel's products no longer call them.
  EXPECT_TRUE(kandu_test::same_fit_bits(kandu::smo_fit_source(kernel, d.y.data(), o, nullptr, nullptr), want));
}

}  // namespace

// Whole fits on the diamonds (first N rows of diamonds_all.csv, RBF sigma
// 2.5, C 1e5, eps 5, tol 1e-3) over a kernel source: the dense matrix
// (kernel_matrix_threaded, then smo_fit_source on it) or columns on demand
// within a byte budget. Prints wall and CPU seconds, passes, the cache's
// counters and a checksum of every coefficient and of b, so that runs
// with other budgets, threads or sources can be compared bit for bit.
// Also the tool to profile an on-demand fit (perf record, callgrind).
//
// Usage: fit_source --n 20000 [--source on-demand|dense] [--budget-gb 1]
//                   [--threads 2] [--max-iter 0 (no cap)]
//                   [--solver pairs|working-set] [--set-size 0 (by N)]
//                   [--symmetric 0|1] [--inner-share 0.1]
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "columns/on_demand_kernel.h"
#include "diamonds.h"
#include "kernels/kernel_columns.h"
#include "kernels/kernel_params.h"
#include "kernels/kernel_threaded.h"
#include "memory/huge_pages.h"
#include "solver/dense_kernel.h"
#include "solver/smo_source.h"
#include "solver/working_set.h"
#include "threads/thread_pool.h"

namespace {

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Hears the number of reconstructions (from the last report).
class CountingMonitor : public kandu::FitMonitor {
 public:
  std::int64_t reconstructions = 0;
  double active_sum = 0.0;  // active share, summed over reports
  std::int64_t reports = 0;
  void passes(const kandu::FitProgress& p) override {
    reconstructions = p.reconstructions;
    active_sum += static_cast<double>(p.active) / static_cast<double>(p.coefficients);
    ++reports;
  }
  void working() override {}
};

std::uint64_t checksum(const kandu::FitResult& r) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    h = (h ^ b) * 1099511628211ULL;
  };
  for (double v : r.alpha) mix(v);
  for (double v : r.alpha_star) mix(v);
  mix(r.b);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t n = 20000;
  std::string source = "on-demand";
  double budget_gb = 1.0;
  int threads = 2;
  std::int64_t max_iter = 0;
  std::string solver = "pairs";
  kandu::WorkingSetOptions ws;
  // Every option takes a value; an option left without one, or a value
  // outside its choices, stops the run rather than leaving the default.
  if (argc % 2 == 0) {
    std::fprintf(stderr, "option %s has no value\n", argv[argc - 1]);
    return 2;
  }
  for (int a = 1; a + 1 < argc; a += 2) {
    const std::string key = argv[a];
    if (key == "--n") n = std::atoll(argv[a + 1]);
    else if (key == "--source") source = argv[a + 1];
    else if (key == "--budget-gb") budget_gb = std::atof(argv[a + 1]);
    else if (key == "--threads") threads = std::atoi(argv[a + 1]);
    else if (key == "--max-iter") max_iter = std::atoll(argv[a + 1]);
    else if (key == "--solver") solver = argv[a + 1];
    else if (key == "--set-size") ws.size = std::atoll(argv[a + 1]);
    else if (key == "--symmetric") ws.symmetric_kernel = std::atoi(argv[a + 1]) != 0;
    else if (key == "--inner-share") ws.inner_share = std::atof(argv[a + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (source != "on-demand" && source != "dense") {
    std::fprintf(stderr, "--source must be on-demand or dense, not %s\n", source.c_str());
    return 2;
  }
  if (solver != "pairs" && solver != "working-set") {
    std::fprintf(stderr, "--solver must be pairs or working-set, not %s\n", solver.c_str());
    return 2;
  }
  const kandu_bench::Diamonds d = kandu_bench::diamonds(n);
  const std::vector<double>& x = d.x;
  const std::vector<double>& y = d.y;
  const std::int64_t p = d.p;
  kandu::KernelParams params;
  params.type = kandu::KernelType::rbf;
  params.sigma = 2.5;
  kandu::FitOptions o;
  o.C = 1e5;
  o.eps = 5.0;
  o.tol = 1e-3;
  o.max_iter = max_iter > 0 ? max_iter : std::max<std::int64_t>(100000, 50 * n);

  kandu::ThreadPool pool(threads);
  CountingMonitor monitor;
  kandu::WorkingSetReport report;
  auto fit = [&](auto& kernel) {
    return solver == "working-set"
               ? kandu::working_set_fit_source(kernel, y.data(), o, ws, &monitor, nullptr, &pool,
                                               nullptr, nullptr, &report)
               : kandu::smo_fit_source(kernel, y.data(), o, &monitor, nullptr, &pool);
  };
  const double w0 = wall_seconds(), c0 = process_cpu_seconds();
  double wall = 0.0, cpu = 0.0;
  kandu::FitResult r;
  double kernel_wall = 0.0;
  if (source == "dense") {
    // As R allocates the matrix for kandu(): uninitialised, huge pages
    // advised, first touched by the threads that compute it.
    const std::size_t entries = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    std::unique_ptr<double[]> omega(new double[entries]);
    kandu::advise_huge_pages(omega.get(), entries * sizeof(double));
    kandu::kernel_matrix_threaded(params, x.data(), x.data(), n, n, p, omega.get(), pool);
    kernel_wall = wall_seconds() - w0;
    kandu::DenseKernel kernel(omega.get(), n);
    r = fit(kernel);
    wall = wall_seconds() - w0;
    cpu = process_cpu_seconds() - c0;
    std::printf("source dense, n %lld, threads %d\n", static_cast<long long>(n), threads);
  } else {
    const std::uint64_t budget = static_cast<std::uint64_t>(budget_gb * 1e9);
    kandu::OnDemandKernel kernel(x.data(), n, p, params, pool, budget);
    r = fit(kernel);
    wall = wall_seconds() - w0;
    cpu = process_cpu_seconds() - c0;
    const kandu::ColumnCacheCounters c = kernel.cache().counters();
    std::printf("source on-demand, n %lld, threads %d, budget %.3g GB (%lld columns)\n",
                static_cast<long long>(n), threads, budget_gb,
                static_cast<long long>(kernel.cache().capacity()));
    std::printf("requests %lld, hits %lld (%.2f%%), computed %lld\n",
                static_cast<long long>(c.requests), static_cast<long long>(c.hits),
                100.0 * static_cast<double>(c.hits) / static_cast<double>(c.requests),
                static_cast<long long>(c.computed));
    // What one full product and one missing column cost at the end of the
    // fit (the cache as the fit left it).
    std::vector<double> coef(static_cast<std::size_t>(n)), f(static_cast<std::size_t>(n));
    std::int64_t nonzero = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      coef[static_cast<std::size_t>(k)] = r.alpha[k] - r.alpha_star[k];
      nonzero += coef[static_cast<std::size_t>(k)] != 0.0;
    }
    const double p0 = wall_seconds();
    kernel.product(coef.data(), f.data());
    const double p1 = wall_seconds();
    std::vector<double> column(static_cast<std::size_t>(n));
    kandu::KernelColumns fresh(x.data(), n, p, params);
    const int samples = 200;
    for (int k = 0; k < samples; ++k) fresh.fill_column((k * 7919) % n, column.data(), pool);
    const double p2 = wall_seconds();
    std::printf("one product %.3f s (%lld non-zero coefficients), one column %.3f ms\n", p1 - p0,
                static_cast<long long>(nonzero), 1e3 * (p2 - p1) / samples);
  }
  std::printf("wall %.3f s (kernel matrix %.3f s), cpu %.3f s, passes %lld, converged %d, "
              "reconstructions %lld, mean active share %.3f\n",
              wall, kernel_wall, cpu, static_cast<long long>(r.iterations),
              static_cast<int>(r.converged), static_cast<long long>(monitor.reconstructions),
              monitor.reports > 0 ? monitor.active_sum / static_cast<double>(monitor.reports)
                                  : 1.0);
  if (solver == "working-set") {
    std::printf("working sets of %lld samples: %lld sets, %lld pair steps, %lld columns in the "
                "gradient updates, %lld confirming products\n",
                static_cast<long long>(kandu::working_set_size(n, ws.size)),
                static_cast<long long>(report.outer_iterations),
                static_cast<long long>(report.pair_steps),
                static_cast<long long>(report.columns_moved),
                static_cast<long long>(report.reconstructions));
  }
  std::printf("b %.17g, checksum %016llx\n", r.b, static_cast<unsigned long long>(checksum(r)));
  return 0;
}

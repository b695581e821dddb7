// Cost of one solver pass against the two-column floor (read two kernel
// columns, update two margin vectors of N doubles), on RBF kernels of the
// diamonds data (diamonds_all.csv in KANDU_DATA_DIR, by default the shared
// data beside the repository); and passes and time of whole fits.
//
// Every time is the CPU time of this thread (CLOCK_THREAD_CPUTIME_ID), so
// other processes on a shared machine slow the numbers only through the
// caches and memory they share, not through preemption. Compare numbers of
// the same run only.
//
// The fits use the widest build of the solver's sweeps the CPU runs, or the
// build forced by --sweeps=sse2|avx2|avx512 (or the environment variable
// KANDU_BENCH_SWEEPS); every build gives the same bits, so runs with
// different builds time the same passes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diamonds.h"
#include "kernels/kernels.h"
#include "solver/smo.h"
#include "solver/smo_sweep.h"

namespace {

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Problem {
  std::int64_t n = 0;
  std::vector<double> omega;
  std::vector<double> y;
};

// First n rows of diamonds_all.csv (scaled features, price), RBF sigma 2.5.
const Problem& problem(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<Problem>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return *it->second;
  cache.clear();  // keep one matrix at a time: 20000^2 doubles is 3.2 GB
  auto pb = std::make_unique<Problem>();
  kandu_bench::Diamonds d = kandu_bench::diamonds(n);
  pb->n = d.n;
  pb->y = std::move(d.y);
  const std::int64_t p = d.p;
  const std::vector<double>& x = d.x;
  pb->omega.resize(static_cast<std::size_t>(pb->n * pb->n));
  kandu::kernel_rbf(x.data(), x.data(), pb->n, pb->n, p, 2.5, pb->omega.data());
  return *cache.emplace(n, std::move(pb)).first->second;
}

kandu::FitOptions options(bool joint, std::int64_t max_iter) {
  kandu::FitOptions o;
  o.C = 1e5;
  o.eps = 5.0;
  o.tol = 1e-3;
  o.block_k4_enabled = joint;
  o.max_iter = max_iter;
  return o;
}

// The build of the sweeps every fit uses.
kandu::SweepIsa sweeps = kandu::detect_sweep_isa();

kandu::FitResult fit(const Problem& pb, const kandu::FitOptions& o) {
  return kandu::smo_fit_with_sweeps(pb.omega.data(), pb.n, pb.y.data(), o, sweeps);
}

// --sweeps=NAME (removed from argv) or KANDU_BENCH_SWEEPS=NAME forces a
// build; false when the name is unknown or the CPU does not run that build.
bool choose_sweeps(int* argc, char** argv) {
  const char* name = std::getenv("KANDU_BENCH_SWEEPS");
  const std::string flag = "--sweeps=";
  int kept = 1;
  for (int a = 1; a < *argc; ++a) {
    if (std::string(argv[a]).compare(0, flag.size(), flag) == 0) {
      name = argv[a] + flag.size();
    } else {
      argv[kept++] = argv[a];
    }
  }
  *argc = kept;
  if (name == nullptr || *name == '\0') return true;
  for (kandu::SweepIsa isa : kandu::all_sweep_isas) {
    if (std::string(name) == kandu::sweep_isa_name(isa) && kandu::sweep_isa_supported(isa)) {
      sweeps = isa;
      return true;
    }
  }
  std::fprintf(stderr, "--sweeps=%s: not a build this CPU runs (sse2, avx2, avx512)\n", name);
  return false;
}

// us_per_pass: the mean over the iterations of the per-pass times given.
void set_per_pass(benchmark::State& state, double sum_of_pass_seconds) {
  state.counters["us_per_pass"] =
      benchmark::Counter(sum_of_pass_seconds * 1e6, benchmark::Counter::kAvgIterations);
}

// The floor: margins of all N samples updated from two columns that change
// every pass, as a pass's columns do. Timed in batches of 200 passes.
void BM_TwoColumnFloor(benchmark::State& state) {
  const Problem& pb = problem(state.range(0));
  const std::int64_t n = pb.n;
  std::vector<double> lo(pb.y), hi(pb.y);
  std::uint64_t r = 12345;
  constexpr int batch = 200;
  double sum = 0.0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    for (int b = 0; b < batch; ++b) {
      r = r * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::int64_t i = static_cast<std::int64_t>((r >> 33) % static_cast<std::uint64_t>(n));
      const std::int64_t j = static_cast<std::int64_t>((r >> 13) % static_cast<std::uint64_t>(n));
      const double* ci = pb.omega.data() + i * n;
      const double* cj = pb.omega.data() + j * n;
      const double t = 1e-9;
      for (std::int64_t k = 0; k < n; ++k) {
        const double d = (ci[k] - cj[k]) * t;
        lo[k] -= d;
        hi[k] -= d;
      }
      benchmark::DoNotOptimize(lo.data());
      benchmark::DoNotOptimize(hi.data());
    }
    const double t = thread_seconds() - t0;
    state.SetIterationTime(t);
    sum += t / batch;
  }
  set_per_pass(state, sum);
}

// One pass: the difference between fits capped at two pass counts, so the
// set-up and the final O(N^2) product cancel out. Five repetitions; the
// median (and min) is the number to read, since a shared machine makes
// single differences noisy.
void BM_SolverPass(benchmark::State& state) {
  const Problem& pb = problem(state.range(0));
  const bool joint = state.range(1) != 0;
  // 2000 passes apart up to N = 5000; beyond, the two fits' set-up and
  // final product (3.2 GB read at N = 20000) vary by more than 2000 passes
  // cost, so the gap grows with N.
  const std::int64_t p1 = 500;
  const std::int64_t p2 = p1 + 2000 * std::max<std::int64_t>(1, (pb.n + 4999) / 5000);
  double sum = 0.0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    kandu::FitResult a = fit(pb, options(joint, p1));
    const double t1 = thread_seconds();
    kandu::FitResult b = fit(pb, options(joint, p2));
    const double t2 = thread_seconds();
    const double per_pass = ((t2 - t1) - (t1 - t0)) / static_cast<double>(b.iterations - a.iterations);
    state.SetIterationTime(per_pass);
    sum += per_pass;
    benchmark::DoNotOptimize(a.b);
    benchmark::DoNotOptimize(b.b);
  }
  set_per_pass(state, sum);
  state.SetLabel(kandu::sweep_isa_name(sweeps));
}

// A whole fit to convergence: passes and time.
void BM_WholeFit(benchmark::State& state) {
  const Problem& pb = problem(state.range(0));
  const bool joint = state.range(1) != 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    kandu::FitResult r = fit(pb, options(joint, 1000000));
    state.SetIterationTime(thread_seconds() - t0);
    passes = r.iterations;
    benchmark::DoNotOptimize(r.b);
  }
  state.counters["passes"] = static_cast<double>(passes);
  state.SetLabel(kandu::sweep_isa_name(sweeps));
}

}  // namespace

// Per size the floor, then the passes with and without the joint step, then
// whole fits, so that each matrix is built once.
int main(int argc, char** argv) {
  if (!choose_sweeps(&argc, argv)) return 2;
  for (std::int64_t n : {1000, 2000, 5000, 10000, 20000}) {
    benchmark::RegisterBenchmark("TwoColumnFloor", BM_TwoColumnFloor)
        ->Arg(n)->ArgName("n")->UseManualTime()->Unit(benchmark::kMillisecond);
    for (int joint : {1, 0}) {
      benchmark::RegisterBenchmark("SolverPass", BM_SolverPass)
          ->Args({n, joint})->ArgNames({"n", "joint"})->Iterations(1)->Repetitions(5)
          ->ComputeStatistics("min", [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
          })
          ->ReportAggregatesOnly(true)->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
    if (n > 10000) continue;
    for (int joint : {1, 0}) {
      benchmark::RegisterBenchmark("WholeFit", BM_WholeFit)
          ->Args({n, joint})->ArgNames({"n", "joint"})->Iterations(1)->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

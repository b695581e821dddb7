// Cost of one solver pass against the two-column floor (read two kernel
// columns, update two margin vectors of N doubles), on RBF kernels of the
// diamonds data; and passes and time of whole fits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "solver/smo.h"

namespace {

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
  std::ifstream in(std::string(KANDU_DATA_DIR) + "/diamonds_all.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (static_cast<std::int64_t>(rows.size()) < n && std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    std::vector<double> v;
    while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
    pb->y.push_back(v.back());
    v.pop_back();
    rows.push_back(v);
  }
  pb->n = static_cast<std::int64_t>(rows.size());
  const std::int64_t p = static_cast<std::int64_t>(rows[0].size());
  std::vector<double> x(static_cast<std::size_t>(pb->n * p));
  for (std::int64_t r = 0; r < pb->n; ++r)
    for (std::int64_t c = 0; c < p; ++c) x[r + c * pb->n] = rows[r][c];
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

// The floor: margins of all N samples updated from two columns that change
// every pass, as a pass's columns do.
void BM_TwoColumnFloor(benchmark::State& state) {
  const Problem& pb = problem(state.range(0));
  const std::int64_t n = pb.n;
  std::vector<double> lo(pb.y), hi(pb.y);
  std::uint64_t r = 12345;
  for (auto _ : state) {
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
  state.counters["ns_per_pass"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One pass: the difference between fits capped at two pass counts, so the
// set-up and the final O(N^2) product cancel out.
void BM_SolverPass(benchmark::State& state) {
  const Problem& pb = problem(state.range(0));
  const bool joint = state.range(1) != 0;
  const std::int64_t p1 = 500, p2 = 2500;
  double per_pass = 0.0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    kandu::FitResult a = kandu::smo_fit(pb.omega.data(), pb.n, pb.y.data(), options(joint, p1));
    auto t1 = std::chrono::steady_clock::now();
    kandu::FitResult b = kandu::smo_fit(pb.omega.data(), pb.n, pb.y.data(), options(joint, p2));
    auto t2 = std::chrono::steady_clock::now();
    const double d1 = std::chrono::duration<double>(t1 - t0).count();
    const double d2 = std::chrono::duration<double>(t2 - t1).count();
    per_pass += (d2 - d1) / static_cast<double>(b.iterations - a.iterations);
    ++runs;
    benchmark::DoNotOptimize(a.b);
    benchmark::DoNotOptimize(b.b);
  }
  state.counters["ns_per_pass"] = per_pass / static_cast<double>(runs) * 1e9;
}

// A whole fit to convergence: passes and time.
void BM_WholeFit(benchmark::State& state) {
  const Problem& pb = problem(state.range(0));
  const bool joint = state.range(1) != 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    kandu::FitResult r = kandu::smo_fit(pb.omega.data(), pb.n, pb.y.data(), options(joint, 1000000));
    passes = r.iterations;
    benchmark::DoNotOptimize(r.b);
  }
  state.counters["passes"] = static_cast<double>(passes);
}

void pass_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1000, 2000, 5000, 10000, 20000}) {
    b->Args({n, 1});
    b->Args({n, 0});
  }
}

}  // namespace

BENCHMARK(BM_TwoColumnFloor)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Arg(20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolverPass)->Apply(pass_args)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFit)->Args({1000, 1})->Args({1000, 0})->Args({2000, 1})->Args({2000, 0})
    ->Args({5000, 1})->Args({5000, 0})->Args({10000, 1})->Args({10000, 0})
    ->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

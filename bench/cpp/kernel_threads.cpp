// Wall-clock cost of the threaded kernel code on the diamonds features
// (diamonds_all.csv in KANDU_DATA_DIR, by default the shared data beside
// the repository), RBF sigma 2.5, p = 9:
//  1. the N x N kernel matrix: kernel_rbf (single-threaded) against
//     kernel_matrix_threaded with 1 and 2 threads, into fresh memory with
//     huge pages advised, as the R binding allocates it (page faults
//     included), and into memory already touched;
//  2. one kernel column on demand, 1 and 2 threads;
//  3. the full product over columns (half the coefficients non-zero, no
//     cache), 1 and 2 threads;
//  4. the cost of one dispatch of an empty job on a pool of 2 threads, with
//     the worker polling (back to back) and asleep (after a pause).
// Medians of several repetitions; the variants of a row alternate, so the
// ratios compare numbers taken under the same load. Each row also shows the
// ratio's range over the repetitions.
//
// Usage: kernel_threads [--sizes 5000,10000,20000] [--column-n 43152]
//                       [--product-n 10000] [--reps 5] [--threads 2]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "columns/kernel_product.h"
#include "diamonds.h"
#include "kernels/kernel_columns.h"
#include "kernels/kernel_params.h"
#include "kernels/kernel_threaded.h"
#include "kernels/kernels.h"
#include "memory/huge_pages.h"
#include "threads/thread_pool.h"

namespace {

constexpr double kSigma = 2.5;

double wall_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// First n rows of diamonds_all.csv: the nine features, column-major.
std::vector<double> diamonds(std::int64_t n, std::int64_t* p_out) {
  kandu_bench::Diamonds d = kandu_bench::diamonds(n);
  *p_out = d.p;
  return std::move(d.x);
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// CPU seconds each thread of a pool spent between two calls of mark(): the
// work split, independent of what else runs on the machine. (The workers'
// brief polling after a dispatch counts too; it is microseconds.)
class PoolCpu {
 public:
  explicit PoolCpu(kandu::ThreadPool& pool)
      : pool_(pool), start_(static_cast<std::size_t>(pool.size())) {}
  void start() {
    pool_.run([this](int t) { start_[static_cast<std::size_t>(t)] = thread_cpu_seconds(); });
  }
  // Total CPU seconds and the busiest thread's share of them.
  std::pair<double, double> stop() {
    std::vector<double> used(start_.size());
    pool_.run([this, &used](int t) {
      used[static_cast<std::size_t>(t)] =
          thread_cpu_seconds() - start_[static_cast<std::size_t>(t)];
    });
    double total = 0.0, busiest = 0.0;
    for (double u : used) {
      total += u;
      busiest = std::max(busiest, u);
    }
    return {total, total > 0 ? busiest / total : 0.0};
  }

 private:
  kandu::ThreadPool& pool_;
  std::vector<double> start_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

std::vector<std::int64_t> parse_list(const char* s) {
  std::vector<std::int64_t> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::atoll(item.c_str()));
  return out;
}

// A block of fresh memory as the binding gets it from R: allocated, not
// touched, huge pages advised.
struct FreshBlock {
  explicit FreshBlock(std::size_t doubles) : data(new double[doubles]) {
    kandu::advise_huge_pages(data.get(), doubles * sizeof(double));
  }
  std::unique_ptr<double[]> data;
};

std::uint64_t checksum(const double* v, std::size_t count) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t t = 0; t < count; ++t) {
    std::uint64_t b;
    std::memcpy(&b, &v[t], sizeof b);
    h = (h ^ b) * 1099511628211ULL;
  }
  return h;
}

void kernel_matrix_rows(const std::vector<std::int64_t>& sizes, int reps,
                        int threads) {
  std::printf(
      "## Kernel matrix, RBF, p = 9 (seconds, median of %d)\n\n"
      "fresh: a new block per call, huge pages advised, page faults "
      "included; warm: the same block again. CPU: seconds of CPU of "
      "kernel_rbf, and of all threads of the %d-thread call with the "
      "busiest thread's share\n\n"
      "| N | memory | kernel_rbf | threaded, 1 | threaded, %d | "
      "kernel_rbf / threaded %d (range) | threaded 1 / threaded %d | "
      "CPU kernel_rbf | CPU threaded %d (busiest) |\n"
      "|---:|---|---:|---:|---:|---:|---:|---:|---:|\n",
      reps, threads, threads, threads, threads, threads);
  const kandu::KernelParams params{kandu::KernelType::rbf, kSigma, 0.0, 1};
  for (std::int64_t n : sizes) {
    std::int64_t p = 0;
    const std::vector<double> x = diamonds(n, &p);
    const std::size_t count = static_cast<std::size_t>(n * n);
    for (bool fresh : {true, false}) {
      std::vector<double> t_plain, t_one, t_many, ratio, cpu_plain, cpu_many,
          busiest;
      std::uint64_t sum_plain = 0, sum_threaded = 0;
      std::unique_ptr<FreshBlock> warm;
      if (!fresh) {
        warm = std::make_unique<FreshBlock>(count);
        kandu::kernel_rbf(x.data(), x.data(), n, n, p, kSigma, warm->data.get());
      }
      for (int r = 0; r < reps; ++r) {
        double times[3];
        for (int variant = 0; variant < 3; ++variant) {
          std::unique_ptr<FreshBlock> block;
          double* out;
          const double t0 = wall_seconds();
          if (fresh) {
            block = std::make_unique<FreshBlock>(count);
            out = block->data.get();
          } else {
            out = warm->data.get();
          }
          if (variant == 0) {
            const double c0 = thread_cpu_seconds();
            kandu::kernel_rbf(x.data(), x.data(), n, n, p, kSigma, out);
            cpu_plain.push_back(thread_cpu_seconds() - c0);
          } else {
            // The pool is part of the cost, as in the binding.
            kandu::ThreadPool pool(variant == 1 ? 1 : threads);
            PoolCpu cpu(pool);
            cpu.start();
            kandu::kernel_matrix_threaded(params, x.data(), x.data(), n, n, p,
                                          out, pool);
            if (variant == 2) {
              const std::pair<double, double> used = cpu.stop();
              cpu_many.push_back(used.first);
              busiest.push_back(used.second);
            }
          }
          times[variant] = wall_seconds() - t0;
          if (r == 0) {
            (variant == 0 ? sum_plain : sum_threaded) = checksum(out, count);
          }
          block.reset();  // freed outside the timed region
        }
        if (sum_plain != sum_threaded) {
          std::fprintf(stderr, "N = %lld: threaded result differs\n",
                       static_cast<long long>(n));
          std::exit(1);
        }
        t_plain.push_back(times[0]);
        t_one.push_back(times[1]);
        t_many.push_back(times[2]);
        ratio.push_back(times[0] / times[2]);
      }
      std::printf(
          "| %lld | %s | %.3f | %.3f | %.3f | %.2f (%.2f-%.2f) | %.2f | "
          "%.3f | %.3f (%.2f) |\n",
          static_cast<long long>(n), fresh ? "fresh" : "warm", median(t_plain),
          median(t_one), median(t_many), median(ratio),
          *std::min_element(ratio.begin(), ratio.end()),
          *std::max_element(ratio.begin(), ratio.end()),
          median(t_one) / median(t_many), median(cpu_plain), median(cpu_many),
          median(busiest));
      std::fflush(stdout);
    }
  }
  std::printf("\n");
}

void column_rows(std::int64_t n, int reps, int threads) {
  std::int64_t p = 0;
  const std::vector<double> x = diamonds(n, &p);
  const kandu::KernelParams params{kandu::KernelType::rbf, kSigma, 0.0, 1};
  const kandu::KernelColumns columns(x.data(), n, p, params);
  std::vector<double> out(static_cast<std::size_t>(n));
  constexpr int kColumns = 200;
  std::printf("## One kernel column on demand, N = %lld, RBF, p = 9 "
              "(microseconds per column, median of %d batches of %d columns; "
              "CPU: microseconds of CPU per column, all threads, and the "
              "busiest thread's share)\n\n"
              "| threads | per column | speed-up | CPU (busiest) |\n"
              "|---:|---:|---:|---:|\n",
              static_cast<long long>(n), reps, kColumns);
  kandu::ThreadPool one(1);
  kandu::ThreadPool many(threads);
  PoolCpu cpu_one(one), cpu_many(many);
  std::vector<double> t_one, t_many, c_one, c_many, busiest;
  std::uint64_t state = 7;
  for (int r = 0; r < reps; ++r) {
    for (kandu::ThreadPool* pool : {&one, &many}) {
      PoolCpu& cpu = pool == &one ? cpu_one : cpu_many;
      cpu.start();
      const double t0 = wall_seconds();
      for (int c = 0; c < kColumns; ++c) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::int64_t col =
            static_cast<std::int64_t>((state >> 33) % static_cast<std::uint64_t>(n));
        columns.fill_column(col, out.data(), *pool);
      }
      (pool == &one ? t_one : t_many).push_back((wall_seconds() - t0) / kColumns);
      const std::pair<double, double> used = cpu.stop();
      (pool == &one ? c_one : c_many).push_back(used.first / kColumns);
      if (pool == &many) busiest.push_back(used.second);
    }
  }
  std::printf("| 1 | %.1f | 1.00 | %.1f (1.00) |\n| %d | %.1f | %.2f | %.1f (%.2f) |\n\n",
              1e6 * median(t_one), 1e6 * median(c_one), threads,
              1e6 * median(t_many), median(t_one) / median(t_many),
              1e6 * median(c_many), median(busiest));
}

void product_rows(std::int64_t n, int reps, int threads) {
  std::int64_t p = 0;
  const std::vector<double> x = diamonds(n, &p);
  const kandu::KernelParams params{kandu::KernelType::rbf, kSigma, 0.0, 1};
  const kandu::KernelColumns columns(x.data(), n, p, params);
  std::vector<double> coef(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t j = 0; j < n; j += 2) coef[static_cast<std::size_t>(j)] = 1.0 + 1e-3 * j;
  std::vector<double> f(static_cast<std::size_t>(n));
  kandu::ThreadPool one(1);
  kandu::ThreadPool many(threads);
  kandu::KernelProduct product_one(columns, one);
  kandu::KernelProduct product_many(columns, many);
  std::vector<double> t_one, t_many;
  for (int r = 0; r < reps; ++r) {
    for (int variant = 0; variant < 2; ++variant) {
      const double t0 = wall_seconds();
      (variant == 0 ? product_one : product_many).multiply(coef.data(), f.data(), nullptr);
      (variant == 0 ? t_one : t_many).push_back(wall_seconds() - t0);
    }
  }
  std::printf("## Full product K coef over computed columns, N = %lld, %lld "
              "non-zero coefficients, no cache (seconds, median of %d)\n\n"
              "| threads | seconds | speed-up |\n|---:|---:|---:|\n"
              "| 1 | %.3f | 1.00 |\n| %d | %.3f | %.2f |\n\n",
              static_cast<long long>(n), static_cast<long long>((n + 1) / 2),
              reps, median(t_one), threads, median(t_many),
              median(t_one) / median(t_many));
}

void dispatch_rows(int threads) {
  kandu::ThreadPool pool(threads);
  constexpr int kBackToBack = 20000;
  constexpr int kAfterPause = 300;
  std::vector<double> back, paused;
  for (int r = 0; r < 5; ++r) {
    const double t0 = wall_seconds();
    for (int d = 0; d < kBackToBack; ++d) pool.run([](int) {});
    back.push_back((wall_seconds() - t0) / kBackToBack);
  }
  for (int d = 0; d < kAfterPause; ++d) {
    // Longer than the workers poll, so they are asleep.
    std::this_thread::sleep_for(std::chrono::microseconds(
        4 * kandu::ThreadPool::kSpinMicroseconds));
    const double t0 = wall_seconds();
    pool.run([](int) {});
    paused.push_back(wall_seconds() - t0);
  }
  std::printf("## One dispatch of an empty job, %d threads (microseconds)\n\n"
              "| workers | median | 90th percentile |\n|---|---:|---:|\n",
              threads);
  std::sort(paused.begin(), paused.end());
  std::printf("| polling (%d back to back, median of 5 means) | %.2f | - |\n",
              kBackToBack, 1e6 * median(back));
  std::printf("| asleep (after a pause of %d us, %d dispatches) | %.1f | %.1f |\n\n",
              4 * kandu::ThreadPool::kSpinMicroseconds, kAfterPause,
              1e6 * median(paused), 1e6 * paused[paused.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes = {5000, 10000, 20000};
  std::int64_t column_n = 43152;
  std::int64_t product_n = 10000;
  int reps = 5;
  int threads = 2;
  // Every option takes a value; one left without it stops the run.
  if (argc % 2 == 0) {
    std::fprintf(stderr, "option %s has no value\n", argv[argc - 1]);
    return 2;
  }
  for (int a = 1; a + 1 < argc; a += 2) {
    const std::string key = argv[a];
    if (key == "--sizes") sizes = parse_list(argv[a + 1]);
    else if (key == "--column-n") column_n = std::atoll(argv[a + 1]);
    else if (key == "--product-n") product_n = std::atoll(argv[a + 1]);
    else if (key == "--reps") reps = std::atoi(argv[a + 1]);
    else if (key == "--threads") threads = std::atoi(argv[a + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  std::printf("hardware threads: %u\n\n", std::thread::hardware_concurrency());
  dispatch_rows(threads);
  if (column_n > 0) column_rows(column_n, reps, threads);
  if (product_n > 0) product_rows(product_n, reps, threads);
  if (!sizes.empty() && sizes[0] > 0) kernel_matrix_rows(sizes, reps, threads);
  return 0;
}

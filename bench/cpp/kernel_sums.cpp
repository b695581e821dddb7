// Rate of kernel values, one thread, before and after the certified sums
// (kernel_sums.h): the tile loop of kernel_tiles.h with the
// extended-precision panel sums it had (ExtendedPanelSums, which
// kernel_linear, kernel_rbf and kernel_poly still use) against the same loop
// with FastPanelSums, and likewise the on-demand column loop (panel_rows).
// The result and the packed operands are allocated and touched before the
// clock starts; every timed run is checked bit for bit against the
// reference. Also reports the fraction of values that took the fallback.
//
// Data: the 5000 standardised diamonds (inst/extdata/diamonds_5000.csv.gz;
// p = 9 are its features, p = 50 those plus squares and pairwise products,
// each standardised) and standard normal data, m rows against n other rows
// (not symmetric, so every value is computed).
//
// Usage: kernel_sums [--rows 1500] [--reps 7] [--isa avx512|avx2|sse2]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernel_params.h"
#include "kernels/kernel_sums.h"
#include "kernels/kernel_tiles.h"

#ifndef KANDU_REPO_DIR
#define KANDU_REPO_DIR "."
#endif

namespace {

using namespace kandu;
using namespace kandu::kernel_detail;

// CPU time of the calling thread: on a machine shared with other
// processes, the time the work itself took.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// rows x p column-major.
struct Data {
  std::int64_t rows = 0;
  std::int64_t p = 0;
  std::vector<double> x;
};

void standardise(std::vector<double>* col) {
  double mean = 0;
  for (double v : *col) mean += v;
  mean /= static_cast<double>(col->size());
  double ss = 0;
  for (double v : *col) ss += (v - mean) * (v - mean);
  const double sd = std::sqrt(ss / static_cast<double>(col->size() - 1));
  for (double& v : *col) v = (v - mean) / sd;
}

// The nine features of the diamonds; with wide, the first 50 of them, their
// squares and their pairwise products.
Data diamonds(bool wide) {
  const std::string cmd =
      std::string("zcat ") + KANDU_REPO_DIR + "/inst/extdata/diamonds_5000.csv.gz";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot run %s\n", cmd.c_str());
    std::exit(1);
  }
  char line[4096];
  std::vector<std::vector<double>> cols(9);
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    char* s = line;
    for (int c = 0; c < 9; ++c) {
      cols[c].push_back(std::strtod(s, &s));
      ++s;  // comma
    }
  }
  pclose(f);
  if (cols[0].size() < 5000) {
    std::fprintf(stderr, "short diamonds file\n");
    std::exit(1);
  }
  if (wide) {
    for (int a = 0; a < 9 && cols.size() < 50; ++a) {
      for (int b = a; b < 9 && cols.size() < 50; ++b) {
        std::vector<double> v(cols[0].size());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = cols[a][i] * cols[b][i];
        standardise(&v);
        cols.push_back(v);
      }
    }
  }
  Data d;
  d.rows = static_cast<std::int64_t>(cols[0].size());
  d.p = static_cast<std::int64_t>(cols.size());
  for (const auto& c : cols) d.x.insert(d.x.end(), c.begin(), c.end());
  return d;
}

Data normal(std::int64_t rows, std::int64_t p) {
  std::mt19937_64 gen(42);
  std::normal_distribution<double> dist;
  Data d;
  d.rows = rows;
  d.p = p;
  d.x.resize(static_cast<std::size_t>(rows * p));
  for (double& v : d.x) v = dist(gen);
  return d;
}

// Rows [first, first + count) of d, column-major.
std::vector<double> take(const Data& d, std::int64_t first, std::int64_t count) {
  std::vector<double> out(static_cast<std::size_t>(count * d.p));
  for (std::int64_t k = 0; k < d.p; ++k)
    for (std::int64_t i = 0; i < count; ++i)
      out[static_cast<std::size_t>(i + k * count)] =
          d.x[static_cast<std::size_t>(first + i + k * d.rows)];
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Case {
  const char* kernel;
  KernelParams params;
};

}  // namespace

int main(int argc, char** argv) {
  std::int64_t m = 1500;
  int reps = 7;
  SumIsa isa = best_sum_isa();
  // Every option takes a value; an unknown option, one without its value or
  // an unknown build stops the run (it ran the defaults, or AVX2, instead).
  if (argc % 2 == 0) {
    std::fprintf(stderr, "option %s has no value\n", argv[argc - 1]);
    return 2;
  }
  for (int a = 1; a + 1 < argc; a += 2) {
    const std::string opt = argv[a];
    if (opt == "--rows") m = std::atoll(argv[a + 1]);
    else if (opt == "--reps") reps = std::atoi(argv[a + 1]);
    else if (opt == "--isa") {
      const std::string name = argv[a + 1];
      if (name != "sse2" && name != "avx2" && name != "avx512") {
        std::fprintf(stderr, "--isa must be avx512, avx2 or sse2, not %s\n", name.c_str());
        return 2;
      }
      isa = name == "sse2" ? SumIsa::baseline : name == "avx512" ? SumIsa::avx512 : SumIsa::avx2;
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (!sum_isa_supported(isa)) {
    std::fprintf(stderr, "this CPU does not run the %s build\n", sum_isa_name(isa));
    return 1;
  }
  const std::int64_t n = m;
  std::printf("kernel values, one thread, %lld x %lld (not symmetric), build %s, "
              "medians of %d runs (old/new alternate)\n",
              static_cast<long long>(m), static_cast<long long>(n),
              sum_isa_name(isa), reps);
  std::printf("%-9s %-3s %-6s %-7s %12s %12s %7s %7s %10s\n", "data", "p", "kernel",
              "loop", "old Mval/s", "new Mval/s", "ratio", "range", "fallback");

  KernelParams rbf;
  rbf.type = KernelType::rbf;
  rbf.sigma = 2.5;
  KernelParams lin;
  lin.type = KernelType::linear;
  KernelParams poly;
  poly.type = KernelType::poly;
  poly.offset = 1.0;
  poly.degree = 2;
  const Case cases[] = {{"rbf", rbf}, {"linear", lin}, {"poly", poly}};

  struct Set {
    const char* name;
    Data d;
  };
  std::vector<Set> sets;
  sets.push_back({"diamonds", diamonds(false)});
  sets.push_back({"diamonds", diamonds(true)});
  sets.push_back({"normal", normal(2 * m, 9)});
  sets.push_back({"normal", normal(2 * m, 50)});

  int mismatches = 0;
  for (const Set& set : sets) {
    const std::int64_t p = set.d.p;
    const std::vector<double> x1 = take(set.d, 0, m);
    const std::vector<double> x2 = take(set.d, set.d.rows - n, n);
    const std::vector<double> panels = pack_panels(x1.data(), m, p);
    const std::vector<double> rows = pack_rows(x2.data(), n, p);
    std::vector<double> out_old(static_cast<std::size_t>(m * n), 1.0);
    std::vector<double> out_new(static_cast<std::size_t>(m * n), 2.0);
    std::vector<double> tile(static_cast<std::size_t>(kTileEdge * kTileEdge));
    for (const Case& c : cases) {
      for (int loop = 0; loop < 2; ++loop) {  // 0: tiles, 1: columns
        std::vector<double> old_rate, new_rate, ratio;
        std::int64_t fallbacks = 0;
        for (int r = 0; r < reps; ++r) {
          double t[2];
          for (int variant = 0; variant < 2; ++variant) {
            double* out = variant == 0 ? out_old.data() : out_new.data();
            std::int64_t taken = 0;
            FastPanelSums fast;
            fast.isa = isa;
            fast.fallbacks = &taken;
            const double t0 = cpu_seconds();
            with_kernel(c.params, [&](auto term, const auto& finish) {
              using Term = decltype(term);
              if (loop == 0) {
                const TileProblem pb{panels.data(), rows.data(), m, n, p, false, out};
                if (variant == 0)
                  fill_tiles<Term>(pb, 0, tile_count(n), 0, tile_count(m), tile.data(),
                                   finish, ExtendedPanelSums{});
                else
                  fill_tiles<Term>(pb, 0, tile_count(n), 0, tile_count(m), tile.data(),
                                   finish, fast);
              } else {
                for (std::int64_t j = 0; j < n; ++j) {
                  if (variant == 0)
                    panel_rows<Term>(panels.data(), rows.data() + j * p, p, 0, m, finish,
                                     out + j * m, ExtendedPanelSums{});
                  else
                    panel_rows<Term>(panels.data(), rows.data() + j * p, p, 0, m, finish,
                                     out + j * m, fast);
                }
              }
            });
            t[variant] = cpu_seconds() - t0;
            if (variant == 1) fallbacks = taken;
          }
          if (std::memcmp(out_old.data(), out_new.data(), out_old.size() * sizeof(double)) != 0) {
            ++mismatches;
          }
          old_rate.push_back(static_cast<double>(m * n) / t[0] / 1e6);
          new_rate.push_back(static_cast<double>(m * n) / t[1] / 1e6);
          ratio.push_back(t[0] / t[1]);
        }
        std::printf("%-9s %-3lld %-6s %-7s %12.1f %12.1f %6.2fx %3.2f-%3.2f %9.3f%%\n",
                    set.name, static_cast<long long>(p), c.kernel,
                    loop == 0 ? "tiles" : "columns", median(old_rate), median(new_rate),
                    median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()),
                    100.0 * static_cast<double>(fallbacks) / static_cast<double>(m * n));
        std::fflush(stdout);
      }
    }
  }
  std::printf("bit differences between old and new: %d runs\n", mismatches);
  return mismatches == 0 ? 0 : 1;
}

// The benchmarks' data: the first rows of the diamonds (diamonds_all.csv in
// KANDU_DATA_DIR, by default the shared data beside the repository).
#ifndef KANDU_BENCH_DIAMONDS_H
#define KANDU_BENCH_DIAMONDS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kandu_bench {

struct Diamonds {
  std::int64_t n = 0;
  std::int64_t p = 0;
  std::vector<double> x;  // n x p, column-major: the scaled features
  std::vector<double> y;  // price
};

// The first n rows; exits with a message when the file is missing or
// shorter.
inline Diamonds diamonds(std::int64_t n) {
  const char* dir = std::getenv("KANDU_DATA_DIR");
  const std::string path = std::string(dir ? dir : KANDU_DATA_DIR) + "/diamonds_all.csv";
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (set KANDU_DATA_DIR)\n", path.c_str());
    std::exit(1);
  }
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  Diamonds d;
  while (static_cast<std::int64_t>(rows.size()) < n && std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    std::vector<double> v;
    while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
    d.y.push_back(v.back());
    v.pop_back();
    rows.push_back(v);
  }
  if (static_cast<std::int64_t>(rows.size()) < n) {
    std::fprintf(stderr, "%s has only %zu rows\n", path.c_str(), rows.size());
    std::exit(1);
  }
  d.n = n;
  d.p = n > 0 ? static_cast<std::int64_t>(rows[0].size()) : 0;
  d.x.resize(static_cast<std::size_t>(n * d.p));
  for (std::int64_t r = 0; r < n; ++r)
    for (std::int64_t c = 0; c < d.p; ++c) d.x[static_cast<std::size_t>(r + c * n)] = rows[r][c];
  return d;
}

}  // namespace kandu_bench

#endif  // KANDU_BENCH_DIAMONDS_H

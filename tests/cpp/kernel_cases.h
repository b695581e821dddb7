// Data and comparisons shared by the tests of threaded kernel matrices,
// kernel columns, the column cache and the product over columns: random
// features with awkward values, the kernels under test, and bitwise checks
// against the single-threaded kernel functions.
#ifndef KANDU_TESTS_KERNEL_CASES_H
#define KANDU_TESTS_KERNEL_CASES_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernel_params.h"
#include "kernels/kernels.h"

namespace kandu_test {

using Matrix = std::vector<double>;  // column-major

struct NamedKernel {
  const char* name;
  kandu::KernelParams params;
};

// Every finish of every kernel: the polynomial's three ways to raise the
// power, a negative offset (negative bases with an odd degree).
inline std::vector<NamedKernel> all_kernels() {
  using kandu::KernelType;
  return {{"linear", {KernelType::linear, 1.0, 0.0, 1}},
          {"rbf", {KernelType::rbf, 1.7, 0.0, 1}},
          {"poly 1", {KernelType::poly, 1.0, 0.5, 1}},
          {"poly 2", {KernelType::poly, 1.0, -1.0, 2}},
          {"poly 3", {KernelType::poly, 1.0, -0.25, 3}}};
}

// The matrix from the single-threaded kernel function of params.
inline Matrix dense_kernel(const kandu::KernelParams& params, const double* x1,
                           const double* x2, std::int64_t m, std::int64_t n,
                           std::int64_t p) {
  Matrix out(static_cast<std::size_t>(m * n));
  switch (params.type) {
    case kandu::KernelType::linear:
      kandu::kernel_linear(x1, x2, m, n, p, out.data());
      break;
    case kandu::KernelType::rbf:
      kandu::kernel_rbf(x1, x2, m, n, p, params.sigma, out.data());
      break;
    case kandu::KernelType::poly:
      kandu::kernel_poly(x1, x2, m, n, p, params.offset, params.degree, out.data());
      break;
  }
  return out;
}

inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double nan_with_payload(std::uint64_t payload) {
  const std::uint64_t b = 0x7ff8000000000000ULL | payload;
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// R's NA: a NaN with payload 1954.
inline double na_value() { return nan_with_payload(1954); }

// rows x p features: normal values with a few large ones (the extended
// precision of the sums matters), signed zeros and exact duplicate rows
// (RBF values of exactly 1 off the diagonal).
inline Matrix random_features(std::int64_t rows, std::int64_t p,
                              std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> pick(0, 11);
  Matrix x(static_cast<std::size_t>(rows * p));
  for (double& v : x) {
    const int r = pick(rng);
    v = r == 0 ? 1e8 * normal(rng) : (r == 1 ? -0.0 : normal(rng));
  }
  if (rows >= 4) {
    for (std::int64_t k = 0; k < p; ++k) x[3 + k * rows] = x[1 + k * rows];
  }
  return x;
}

// Puts non-finite values into x (rows x p): R's NA and a NaN with another
// payload (the dense kernels then compute both triangles), and infinities.
inline void add_non_finite(Matrix* x, std::int64_t rows, std::int64_t p) {
  if (rows < 3 || p < 1) return;
  const double inf = std::numeric_limits<double>::infinity();
  (*x)[0] = na_value();
  (*x)[static_cast<std::size_t>(rows - 1 + (p - 1) * rows)] =
      std::numeric_limits<double>::quiet_NaN();
  (*x)[static_cast<std::size_t>(rows / 2)] = inf;
  (*x)[static_cast<std::size_t>(rows / 2 + 1 + (p - 1) * rows)] = -inf;
}

// Bitwise equality of count values, NaN payloads and signs included,
// reporting the first difference.
inline ::testing::AssertionResult same_bits(const double* got,
                                            const double* want,
                                            std::int64_t count) {
  for (std::int64_t t = 0; t < count; ++t) {
    if (bits(got[t]) != bits(want[t])) {
      return ::testing::AssertionFailure()
             << "value " << t << ": got " << got[t] << " (bits " << std::hex
             << bits(got[t]) << "), want " << want[t] << " (bits "
             << bits(want[t]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kandu_test

#endif  // KANDU_TESTS_KERNEL_CASES_H

// Linear, Gaussian (RBF) and polynomial kernel matrices over raw
// column-major arrays.
#include "kernels/kernels.h"

#include <cmath>

namespace kandu {

namespace {

// Inner product of row i of X1 (m rows) and row j of X2 (n rows). Each
// product is rounded to double, then added to an extended-precision sum in
// k order; the sum is rounded to double once.
double row_dot(const double* x1, const double* x2, std::int64_t m,
               std::int64_t n, std::int64_t p, std::int64_t i,
               std::int64_t j) {
  long double s = 0.0L;
  for (std::int64_t k = 0; k < p; ++k) {
    const double prod = x1[i + k * m] * x2[j + k * n];
    s += prod;
  }
  return static_cast<double>(s);
}

// Squared Euclidean distance of the same two rows, summed the same way.
double row_sqdist(const double* x1, const double* x2, std::int64_t m,
                  std::int64_t n, std::int64_t p, std::int64_t i,
                  std::int64_t j) {
  long double s = 0.0L;
  for (std::int64_t k = 0; k < p; ++k) {
    const double diff = x1[i + k * m] - x2[j + k * n];
    const double sq = diff * diff;
    s += sq;
  }
  return static_cast<double>(s);
}

}  // namespace

void kernel_linear(const double* x1, const double* x2, std::int64_t m,
                   std::int64_t n, std::int64_t p, double* out) {
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      out[i + j * m] = row_dot(x1, x2, m, n, p, i, j);
    }
  }
}

void kernel_rbf(const double* x1, const double* x2, std::int64_t m,
                std::int64_t n, std::int64_t p, double sigma, double* out) {
  const double w = (sigma + sigma) * sigma;
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      const double d = row_sqdist(x1, x2, m, n, p, i, j);
      out[i + j * m] = std::exp(-d / w);
    }
  }
}

void kernel_poly(const double* x1, const double* x2, std::int64_t m,
                 std::int64_t n, std::int64_t p, double offset,
                 std::int32_t degree, double* out) {
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      const double v = row_dot(x1, x2, m, n, p, i, j) + offset;
      double k;
      if (degree == 1) {
        k = v;
      } else if (degree == 2) {
        k = v * v;
      } else {
        k = static_cast<double>(std::pow(static_cast<long double>(v),
                                         static_cast<long double>(degree)));
      }
      out[i + j * m] = k;
    }
  }
}

}  // namespace kandu

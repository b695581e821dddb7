// Kernel matrices of two data matrices over raw column-major arrays.
#ifndef KANDU_KERNELS_KERNELS_H
#define KANDU_KERNELS_KERNELS_H

#include <cstdint>

namespace kandu {

// Each function writes the m x n matrix out (column-major, out[i + j m]) of
// kernel values between the rows of X1 (m x p) and X2 (n x p), both
// column-major and read only. Inner products and squared distances are
// summed in extended precision in k order and rounded to double once.
// Nothing is checked; nothing is written when m <= 0 or n <= 0.

// K(i, j) = sum_k X1(i, k) X2(j, k)
void kernel_linear(const double* x1, const double* x2, std::int64_t m,
                   std::int64_t n, std::int64_t p, double* out);

// K(i, j) = exp(-d / w), d = sum_k (X1(i, k) - X2(j, k))^2, w = 2 sigma^2
void kernel_rbf(const double* x1, const double* x2, std::int64_t m,
                std::int64_t n, std::int64_t p, double sigma, double* out);

// K(i, j) = (s + offset)^degree, s the linear kernel value
void kernel_poly(const double* x1, const double* x2, std::int64_t m,
                 std::int64_t n, std::int64_t p, double offset,
                 std::int32_t degree, double* out);

}  // namespace kandu

#endif  // KANDU_KERNELS_KERNELS_H

// The kernel matrix of a fit held in memory as a dense N x N matrix: the
// column source of smo_fit, the single-threaded entry.
#ifndef KANDU_SOLVER_DENSE_KERNEL_H
#define KANDU_SOLVER_DENSE_KERNEL_H

#include <cstdint>

namespace kandu {

// A kernel-column source is what the solver reads its kernel matrix K
// (n x n) through, chosen at compile time (no call per value):
//   std::int64_t rows() const;
//   const double* column(std::int64_t c);  // column c; a request
//   void diagonal(double* out) const;      // out[i] = K(i, i)
//   void product(const double* coef, double* f);  // f = K coef
// A pointer returned by column() must stay valid while the solver may read
// it: a pass requests each of its columns once (i, then p, j and q; at most
// four) and reads them until the next pass's select sweep has applied its
// deferred margin change, before that pass requests anything. So the
// columns of the last four requests must stay valid. The product is the
// reference BLAS's dgemv_ order: f_i = (((0 + c_0 K(i, 0)) + c_1 K(i, 1))
// + ...), rounded at each step.
//
// DenseKernel: the matrix as R stores it (column-major, read only, never
// copied); every column stays valid, and the product is one dgemv_ of the
// BLAS the library is linked with.
class DenseKernel {
 public:
  DenseKernel(const double* omega, std::int64_t n) : omega_(omega), n_(n) {}

  std::int64_t rows() const { return n_; }
  const double* column(std::int64_t c) const { return omega_ + c * n_; }
  void diagonal(double* out) const {
    for (std::int64_t i = 0; i < n_; ++i) out[i] = omega_[i * (n_ + 1)];
  }
  // Throws std::length_error when n exceeds BLAS's 32-bit sizes.
  void product(const double* coef, double* f) const;

  const double* data() const { return omega_; }

 private:
  const double* omega_;
  std::int64_t n_;
};

}  // namespace kandu

#endif  // KANDU_SOLVER_DENSE_KERNEL_H

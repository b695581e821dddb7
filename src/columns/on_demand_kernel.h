// The kernel matrix of a fit as the solver reads it when the matrix is not
// stored: features, column cache and full product behind one object.
#ifndef KANDU_COLUMNS_ON_DEMAND_KERNEL_H
#define KANDU_COLUMNS_ON_DEMAND_KERNEL_H

#include <cstdint>

#include "columns/column_cache.h"
#include "columns/kernel_product.h"
#include "kernels/kernel_columns.h"
#include "kernels/kernel_params.h"
#include "threads/thread_pool.h"

namespace kandu {

// What a solver needs from the n x n kernel matrix K = K(X, X), without
// storing it; every value is bit-identical to the dense matrix of
// kernel_linear, kernel_rbf or kernel_poly (see KernelColumns), and the
// product to dgemv_ of the reference BLAS on it (see KernelProduct). The
// dense matrix offers the same three reads directly: column c is
// Omega + c n, the diagonal is Omega[i + i n], the product is one dgemv_.
//
// Built once per fit, with the fit's pool; not thread-safe (the solver's
// thread calls it, and the pool's threads work inside the calls).
class OnDemandKernel {
 public:
  // x: n x p column-major, read during construction only. Throws
  // ColumnBudgetError when budget_bytes holds fewer than `held` columns
  // (see ColumnCache), and std::bad_alloc.
  OnDemandKernel(const double* x, std::int64_t n, std::int64_t p,
                 const KernelParams& params, ThreadPool& pool,
                 std::uint64_t budget_bytes,
                 std::int64_t held = ColumnCache::kHeldColumns)
      : columns_(x, n, p, params),
        cache_(columns_, pool, budget_bytes, held),
        product_(columns_, pool) {}

  std::int64_t rows() const { return columns_.rows(); }

  // Column c, valid until `held` further calls (ColumnCache::column).
  const double* column(std::int64_t c) { return cache_.column(c); }

  // out[i] = K(i, i).
  void diagonal(double* out) const { columns_.fill_diagonal(out); }

  // f = K coef, reading the cached columns and computing the others.
  void product(const double* coef, double* f) {
    product_.multiply(coef, f, &cache_);
  }

  // See KernelProduct::set_between_blocks.
  void set_between_blocks(void (*hook)(void*), void* context) {
    product_.set_between_blocks(hook, context);
  }

  const ColumnCache& cache() const { return cache_; }
  // The kernel's values, for callers that need a few rows of a column
  // (KernelColumns::fill_subset_rows: the same values as the column's).
  const KernelColumns& columns() const { return columns_; }

 private:
  KernelColumns columns_;
  ColumnCache cache_;
  KernelProduct product_;
};

}  // namespace kandu

#endif  // KANDU_COLUMNS_ON_DEMAND_KERNEL_H

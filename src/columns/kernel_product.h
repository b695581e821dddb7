// The full product f = K coef of a kernel matrix known only column by
// column, in the order of the dense product.
#ifndef KANDU_COLUMNS_KERNEL_PRODUCT_H
#define KANDU_COLUMNS_KERNEL_PRODUCT_H

#include <cstdint>
#include <vector>

#include "columns/column_cache.h"
#include "kernels/kernel_columns.h"
#include "threads/thread_pool.h"

namespace kandu {

// f = K coef for the n x n kernel matrix of source, computed as the
// reference BLAS computes dgemv_("N", n, n, 1.0, K, n, coef, 1, 0.0, f, 1):
// f_i starts at +0.0 and, for each column j in ascending order, becomes
// f_i + coef_j K(i, j), rounded to double at each step. Columns whose
// coefficient is zero (either sign) are skipped: with finite kernel values
// their terms are zeros that leave every f_i unchanged (f_i is never -0.0),
// so the result has the bits of dgemv_ on the dense matrix. (With a
// non-finite value in a column of zero coefficient the reference BLAS gives
// NaN, 0 x Inf, and this product does not.) Another BLAS may order the sum
// differently; the dense path then follows that BLAS.
//
// Where K(i, j) comes from: a row i whose own column is in the cache reads
// its whole sum down that column, since K(j, i) has exactly the terms of
// K(i, j) in the same order (products commute, (x - z)^2 = (z - x)^2), so
// the same bits for finite values; the other rows read K(i, j) from the
// cached column j, or compute it, packed apart (pack_subset) so that only
// those rows are computed. A product thus computes (rows not cached) x
// (non-zero columns not cached) kernel values. The cache is left as it was
// (no counter, recency or slot changes).
//
// The rows are cut into blocks handed out to the pool's threads; each f_i is
// summed by one thread, in j order, so the bits do not depend on the thread
// count.
//
// The object holds scratch sized once (three lists of n indices, the packed
// features of n rows, two blocks of rows per thread), so a product
// allocates nothing.
//
// A product over many computed columns can take seconds; the caller may
// ask to hear of it (set_between_blocks), for example to poll for a user's
// interrupt: the hook runs on the calling thread only (the pool's thread
// 0), once as the product starts and after each block that thread
// finishes. When it throws, no further block is started, and the exception
// reaches the caller once every thread has stopped (f is then partly
// written, or not at all).
class KernelProduct {
 public:
  // Rows per block: a multiple of 4 (the kernels' panels), small enough
  // that a block's packed features stay in the first-level cache.
  static constexpr std::int64_t kBlockRows = 256;

  // source and pool must outlive the object. Throws std::bad_alloc.
  KernelProduct(const KernelColumns& source, ThreadPool& pool);

  // coef and f hold n doubles and must not overlap; cache may be null (then
  // every column is computed) and must then belong to the same source. No
  // other thread may request from the cache during the call.
  void multiply(const double* coef, double* f, const ColumnCache* cache);

  // hook(context) as a product starts and after each block of the calling
  // thread; null: none.
  void set_between_blocks(void (*hook)(void*), void* context) {
    hook_ = hook;
    hook_context_ = context;
  }

 private:
  const KernelColumns& source_;
  ThreadPool& pool_;
  std::vector<std::int64_t> nonzero_;      // columns with coef_j != 0, ascending
  std::vector<std::int64_t> cached_rows_;  // rows whose column is cached
  std::vector<std::int64_t> other_rows_;   // the others, ascending
  std::vector<double> other_panels_;       // their features, packed
  std::vector<double> scratch_;            // 2 kBlockRows per thread
  void (*hook_)(void*) = nullptr;
  void* hook_context_ = nullptr;
};

}  // namespace kandu

#endif  // KANDU_COLUMNS_KERNEL_PRODUCT_H

// The full product over kernel columns, row block by row block.
#include "columns/kernel_product.h"

#include <algorithm>

namespace kandu {

KernelProduct::KernelProduct(const KernelColumns& source, ThreadPool& pool)
    : source_(source), pool_(pool) {
  nonzero_.reserve(static_cast<std::size_t>(source.rows()));
  scratch_.resize(static_cast<std::size_t>(kBlockRows * pool.size()));
}

void KernelProduct::multiply(const double* coef, double* f,
                             const ColumnCache* cache) {
  const std::int64_t n = source_.rows();
  nonzero_.clear();
  for (std::int64_t j = 0; j < n; ++j) {
    if (coef[j] != 0.0) nonzero_.push_back(j);
  }
  const std::int64_t blocks = (n + kBlockRows - 1) / kBlockRows;
  pool_.for_tasks(blocks, [&](std::int64_t block, int thread) {
    const std::int64_t r0 = block * kBlockRows;
    const std::int64_t r1 = std::min(n, r0 + kBlockRows);
    const std::int64_t rows = r1 - r0;
    double* fb = f + r0;
    double* computed = scratch_.data() + thread * kBlockRows;
    std::fill(fb, fb + rows, 0.0);
    for (const std::int64_t j : nonzero_) {
      const double* column = cache != nullptr ? cache->find(j) : nullptr;
      const double* values;
      if (column != nullptr) {
        values = column + r0;
      } else {
        source_.fill_rows(j, r0, r1, computed);
        values = computed;
      }
      const double t = coef[j];
      for (std::int64_t i = 0; i < rows; ++i) {
        fb[i] = fb[i] + t * values[i];
      }
    }
    if (thread == 0 && hook_ != nullptr) hook_(hook_context_);
  });
}

}  // namespace kandu

// The full product over kernel columns, row block by row block.
#include "columns/kernel_product.h"

#include <algorithm>

namespace kandu {

// Computes a kernel matrix-vector product by sorting the rows into cached and other lists, then
// running one pool task per block of either list. The calling thread builds the lists and the
// packed panels before the tasks start, and the tasks only read them. Each task writes its own
// thread's scratch and the entries of f for its own rows. Since lists and scratch are members, one
// object can run one multiply at a time.
KernelProduct::KernelProduct(const KernelColumns& source, ThreadPool& pool)
    : source_(source), pool_(pool) {
  const std::size_t n = static_cast<std::size_t>(source.rows());
  nonzero_.reserve(n);
  cached_rows_.reserve(n);
  other_rows_.reserve(n);
  // Rounded up to whole panels of 4 rows, as pack_subset pads them: 5 rows take room for 8.
  other_panels_.reserve((n + 3) / 4 * 4 * static_cast<std::size_t>(source.features()));
  scratch_.resize(static_cast<std::size_t>(2 * kBlockRows * pool.size()));
}

void KernelProduct::multiply(const double* coef, double* f,
                             const ColumnCache* cache) {
  if (hook_ != nullptr) hook_(hook_context_);
  const std::int64_t n = source_.rows();
  nonzero_.clear();
  cached_rows_.clear();
  other_rows_.clear();
  for (std::int64_t j = 0; j < n; ++j) {
    // A NaN coefficient compares unequal to zero, so it is kept and reaches the sums.
    if (coef[j] != 0.0) nonzero_.push_back(j);
    if (cache != nullptr && cache->find(j) != nullptr) {
      cached_rows_.push_back(j);
    } else {
      other_rows_.push_back(j);
    }
  }
  // With no row cached the other rows are all rows, in place.
  const bool all_rows = cached_rows_.empty();
  if (!all_rows) {
    source_.pack_subset(other_rows_.data(),
                        static_cast<std::int64_t>(other_rows_.size()),
                        &other_panels_);
  }
  const std::int64_t n_other = static_cast<std::int64_t>(other_rows_.size());
  const std::int64_t n_cached = static_cast<std::int64_t>(cached_rows_.size());
  // Rounds up, so 600 rows make 3 blocks, the last of 88 rows.
  const std::int64_t other_blocks = (n_other + kBlockRows - 1) / kBlockRows;
  const std::int64_t cached_blocks = (n_cached + kBlockRows - 1) / kBlockRows;
  // The blocks that compute kernel values go first, so that the cheap ones
  // even out the threads' finish.
  pool_.for_tasks(other_blocks + cached_blocks, [&](std::int64_t task,
                                                   int thread) {
    double* sums = scratch_.data() + 2 * thread * kBlockRows;
    double* values = sums + kBlockRows;
    if (task < other_blocks) {
      const std::int64_t r0 = task * kBlockRows;
      const std::int64_t r1 = std::min(n_other, r0 + kBlockRows);
      const std::int64_t rows = r1 - r0;
      const std::int64_t* row = other_rows_.data() + r0;
      std::fill(sums, sums + rows, 0.0);
      for (const std::int64_t j : nonzero_) {
        const double* column = cache != nullptr ? cache->find(j) : nullptr;
        if (column != nullptr) {
          // A cached column is indexed by matrix row, hence row[k]; the packed panels below are
          // indexed by position in other_rows_.
          for (std::int64_t k = 0; k < rows; ++k) values[k] = column[row[k]];
        } else if (all_rows) {
          // Here other_rows_[k] == k, so the block's positions are also its matrix rows.
          source_.fill_rows(j, r0, r1, values);
        } else {
          source_.fill_subset_rows(other_panels_.data(), j, r0, r1, values);
        }
        const double t = coef[j];
        for (std::int64_t k = 0; k < rows; ++k) {
          sums[k] = sums[k] + t * values[k];
        }
      }
      for (std::int64_t k = 0; k < rows; ++k) f[row[k]] = sums[k];
    } else {
      const std::int64_t r0 = (task - other_blocks) * kBlockRows;
      const std::int64_t r1 = std::min(n_cached, r0 + kBlockRows);
      for (std::int64_t r = r0; r < r1; ++r) {
        const std::int64_t i = cached_rows_[static_cast<std::size_t>(r)];
        // Column i holds K(j, i) = K(i, j) at j.
        const double* column = cache->find(i);
        double sum = 0.0;
        for (const std::int64_t j : nonzero_) sum = sum + coef[j] * column[j];
        f[i] = sum;
      }
    }
    if (thread == 0 && hook_ != nullptr) hook_(hook_context_);
  });
}

}  // namespace kandu

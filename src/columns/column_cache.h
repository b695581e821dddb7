// A cache of kernel columns within a byte budget, for fits whose kernel
// matrix does not fit in memory.
#ifndef KANDU_COLUMNS_COLUMN_CACHE_H
#define KANDU_COLUMNS_COLUMN_CACHE_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernels/kernel_columns.h"
#include "threads/thread_pool.h"

namespace kandu {

// Thrown when a budget cannot hold the columns a caller must hold at once.
class ColumnBudgetError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ColumnCacheCounters {
  std::int64_t requests = 0;  // calls of column()
  std::int64_t hits = 0;      // requests answered from a slot
  std::int64_t computed = 0;  // columns computed into a slot
};

// Which slot gives way when a column must be computed and every slot is
// taken: least recently requested first. The one place that decides, so
// that other rules can be tried behind the same three calls.
class LruPolicy {
 public:
  explicit LruPolicy(std::int64_t slots);
  // A column was just placed in, or requested from, slot.
  void touch(std::int64_t slot);
  // Removes and returns the least recently requested slot for which
  // pinned(slot) is false; -1 when there is none.
  template <class Pinned>
  std::int64_t take_victim(Pinned pinned);

 private:
  void unlink(std::int64_t slot);
  // A doubly linked list over the slots in use, most recent at head_.
  // Slots not in the list have linked_ false.
  std::vector<std::int64_t> prev_;
  std::vector<std::int64_t> next_;
  std::vector<char> linked_;
  std::int64_t head_ = -1;
  std::int64_t tail_ = -1;
};

// Columns of source's kernel matrix (n rows) kept in `capacity` slots of n
// doubles, capacity = min(n, budget_bytes / (8 n)). The slots are one block
// allocated when the cache is built and first touched when a column is
// computed into them (by the threads that compute it); nothing is allocated
// per request. Outside the budget the cache keeps 8 n + 37 capacity bytes
// of bookkeeping (and the source its packed features, 16 n p bytes).
//
// Guarantee: the pointers returned by the last `held` calls of column() stay
// valid and unchanged; a pointer returned by a request may become invalid
// only when `held` further requests have been made. So a caller that keeps
// the columns of its last `held` requests (the solver: the two pairs of this
// pass and of the previous one, 8 columns) never reads an evicted slot. The
// constructor refuses a budget whose capacity is below `held`.
//
// Not thread-safe: one caller requests. find() may be called from several
// threads at once as long as nobody requests.
class ColumnCache {
 public:
  static constexpr std::int64_t kHeldColumns = 8;

  // Throws ColumnBudgetError when capacity < held (held >= 1), and
  // std::bad_alloc. source and pool must outlive the cache.
  ColumnCache(const KernelColumns& source, ThreadPool& pool,
              std::uint64_t budget_bytes, std::int64_t held = kHeldColumns);

  // Columns a budget holds for n rows: min(n, budget_bytes / (8 n)), and 0
  // when n <= 0.
  static std::int64_t capacity_for(std::int64_t n, std::uint64_t budget_bytes);

  // Column c (0 <= c < n) of the kernel matrix, from its slot or computed
  // into one with the pool's threads; a request.
  const double* column(std::int64_t c);

  // Column c when it is in a slot, else nullptr. Not a request: no counter
  // and no recency change.
  const double* find(std::int64_t c) const {
    const std::int64_t slot = slot_of_[static_cast<std::size_t>(c)];
    return slot < 0 ? nullptr : slot_data(slot);
  }

  std::int64_t rows() const { return n_; }
  std::int64_t capacity() const { return capacity_; }
  std::int64_t held() const { return held_; }
  const ColumnCacheCounters& counters() const { return counters_; }

 private:
  double* slot_data(std::int64_t slot) const {
    return slots_.get() + slot * n_;
  }

  const KernelColumns& source_;
  ThreadPool& pool_;
  std::int64_t n_;
  std::int64_t capacity_;
  std::int64_t held_;
  std::unique_ptr<double[]> slots_;     // capacity_ columns of n_ doubles
  std::vector<std::int64_t> slot_of_;   // per column: its slot or -1
  std::vector<std::int64_t> column_of_; // per slot: its column or -1
  std::vector<std::int64_t> free_;      // slots holding no column
  LruPolicy policy_;
  // The slots of the last held_ requests, a ring; pins_ counts each slot's
  // occurrences in it, and a pinned slot is never evicted.
  std::vector<std::int64_t> recent_;
  std::int64_t recent_next_ = 0;
  std::vector<std::int32_t> pins_;
  ColumnCacheCounters counters_;
};

template <class Pinned>
std::int64_t LruPolicy::take_victim(Pinned pinned) {
  for (std::int64_t slot = tail_; slot >= 0;
       slot = prev_[static_cast<std::size_t>(slot)]) {
    if (!pinned(slot)) {
      unlink(slot);
      return slot;
    }
  }
  return -1;
}

}  // namespace kandu

#endif  // KANDU_COLUMNS_COLUMN_CACHE_H

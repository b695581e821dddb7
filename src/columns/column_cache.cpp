// The column cache: slots, the map from columns to slots, pinning of the
// recent requests, and the least-recently-requested eviction order.
#include "columns/column_cache.h"

#include <limits>
#include <string>

#include "memory/huge_pages.h"

namespace kandu {

LruPolicy::LruPolicy(std::int64_t slots)
    : prev_(static_cast<std::size_t>(slots), -1),
      next_(static_cast<std::size_t>(slots), -1),
      linked_(static_cast<std::size_t>(slots), 0) {}

void LruPolicy::unlink(std::int64_t slot) {
  const std::size_t s = static_cast<std::size_t>(slot);
  if (!linked_[s]) return;
  const std::int64_t before = prev_[s];
  const std::int64_t after = next_[s];
  if (before >= 0) {
    next_[static_cast<std::size_t>(before)] = after;
  } else {
    head_ = after;
  }
  if (after >= 0) {
    prev_[static_cast<std::size_t>(after)] = before;
  } else {
    tail_ = before;
  }
  prev_[s] = next_[s] = -1;
  linked_[s] = 0;
}

void LruPolicy::touch(std::int64_t slot) {
  const std::size_t s = static_cast<std::size_t>(slot);
  if (head_ == slot) return;
  unlink(slot);
  prev_[s] = -1;
  next_[s] = head_;
  if (head_ >= 0) prev_[static_cast<std::size_t>(head_)] = slot;
  head_ = slot;
  if (tail_ < 0) tail_ = slot;
  linked_[s] = 1;
}

std::int64_t ColumnCache::capacity_for(std::int64_t n,
                                       std::uint64_t budget_bytes) {
  if (n <= 0) return 0;
  const std::uint64_t column_bytes =
      static_cast<std::uint64_t>(n) * sizeof(double);
  const std::uint64_t columns = budget_bytes / column_bytes;
  return columns < static_cast<std::uint64_t>(n)
             ? static_cast<std::int64_t>(columns)
             : n;
}

ColumnCache::ColumnCache(const KernelColumns& source, ThreadPool& pool,
                         std::uint64_t budget_bytes, std::int64_t held)
    : source_(source),
      pool_(pool),
      n_(source.rows()),
      capacity_(capacity_for(source.rows(), budget_bytes)),
      held_(held < 1 ? 1 : held),
      policy_(0) {
  // With n rows there are at most n distinct columns to hold.
  const std::int64_t needed = held_ < n_ ? held_ : n_;
  if (capacity_ < needed) {
    const std::uint64_t column_bytes =
        static_cast<std::uint64_t>(n_) * sizeof(double);
    throw ColumnBudgetError(
        "a kernel memory budget of " + std::to_string(budget_bytes) +
        " bytes holds " + std::to_string(capacity_) + " kernel columns of " +
        std::to_string(n_) + " rows; at least " + std::to_string(needed) +
        " (" + std::to_string(needed * column_bytes) + " bytes) are needed");
  }
  const std::size_t doubles =
      static_cast<std::size_t>(capacity_) * static_cast<std::size_t>(n_);
  // new[] without an initialiser leaves the block untouched: its pages are
  // first touched when columns are computed into them.
  slots_.reset(new double[doubles]);
  advise_huge_pages(slots_.get(), doubles * sizeof(double));
  slot_of_.assign(static_cast<std::size_t>(n_), -1);
  column_of_.assign(static_cast<std::size_t>(capacity_), -1);
  free_.reserve(static_cast<std::size_t>(capacity_));
  for (std::int64_t slot = capacity_ - 1; slot >= 0; --slot) {
    free_.push_back(slot);
  }
  policy_ = LruPolicy(capacity_);
  recent_.assign(static_cast<std::size_t>(held_), -1);
  pins_.assign(static_cast<std::size_t>(capacity_), 0);
}

const double* ColumnCache::column(std::int64_t c) {
  ++counters_.requests;
  // The oldest request of the window leaves it now, so that its slot may
  // be reused for this one: what is held is this request and the held_ - 1
  // before it.
  std::int64_t& window = recent_[static_cast<std::size_t>(recent_next_)];
  if (window >= 0) --pins_[static_cast<std::size_t>(window)];
  window = -1;

  std::int64_t slot = slot_of_[static_cast<std::size_t>(c)];
  if (slot >= 0) {
    ++counters_.hits;
  } else {
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      // At most held_ - 1 slots are pinned and capacity_ >= held_, so a
      // victim exists.
      slot = policy_.take_victim([this](std::int64_t s) {
        return pins_[static_cast<std::size_t>(s)] > 0;
      });
      const std::int64_t old = column_of_[static_cast<std::size_t>(slot)];
      slot_of_[static_cast<std::size_t>(old)] = -1;
      column_of_[static_cast<std::size_t>(slot)] = -1;
    }
    try {
      source_.fill_column(c, slot_data(slot), pool_);
    } catch (...) {
      free_.push_back(slot);
      throw;
    }
    slot_of_[static_cast<std::size_t>(c)] = slot;
    column_of_[static_cast<std::size_t>(slot)] = c;
    ++counters_.computed;
  }
  policy_.touch(slot);
  window = slot;
  ++pins_[static_cast<std::size_t>(slot)];
  recent_next_ = (recent_next_ + 1) % held_;
  return slot_data(slot);
}

}  // namespace kandu

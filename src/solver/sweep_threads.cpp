// The pass's sweeps over stretches of samples on a pool's threads.
#include "solver/sweep_threads.h"

namespace kandu {

namespace {

// Replays the kept entries of one podium into another; slots at or past count are not read.
template <int Keep>
void offer_all(const sweep::Podium<Keep>& from, sweep::Podium<Keep>& to) {
  for (int r = 0; r < from.count; ++r) to.offer(from.at[r].score, from.at[r].place);
}

}  // namespace

SweepThreads::SweepThreads(ThreadPool* pool, std::int64_t n, std::int64_t min_rows)
    : pool_(pool), threads_(1) {
  // The choice is one thread or the whole pool, nothing between: with the default min_rows of
  // 3072, 6143 samples stay on the calling thread and 6144 use every thread.
  if (pool != nullptr && pool->size() > 1 && n >= 2 * min_rows) threads_ = pool->size();
  // One part per pool thread, indexed by the thread number for_ranges hands out, so concurrent
  // stretches write to separate parts.
  select_parts_.resize(static_cast<std::size_t>(threads_));
  partner_parts_.resize(static_cast<std::size_t>(threads_));
}

void SweepThreads::select(SweepIsa isa, const sweep::SelectInput& in, bool second,
                          sweep::SelectResult& out) {
  if (threads_ == 1) {
    select_sweep(isa, in, second, out);
    return;
  }
  // The parts outlive a call, so the last pass's results must go before the merge, which reads
  // every part, even that of a thread given no stretch.
  for (sweep::SelectPartial& part : select_parts_) part = sweep::SelectPartial();
  // Stretches start on multiples of 8, the widest build's lane count.
  pool_->for_ranges(in.n, 8, [&](std::int64_t begin, std::int64_t end, int thread) {
    select_sweep_range(isa, in, second, begin, end,
                       select_parts_[static_cast<std::size_t>(thread)]);
  });
  sweep::SelectPartial all = select_parts_[0];
  for (std::size_t t = 1; t < select_parts_.size(); ++t) all.merge_from(select_parts_[t]);
  all.finish(second, out);
}

void SweepThreads::partner(SweepIsa isa, const sweep::PartnerInput& in,
                           sweep::PartnerResult& out) {
  if (threads_ == 1) {
    partner_sweep(isa, in, out);
    return;
  }
  for (sweep::PartnerResult& part : partner_parts_) part = sweep::PartnerResult();
  pool_->for_ranges(in.n, 8, [&](std::int64_t begin, std::int64_t end, int thread) {
    partner_sweep_range(isa, in, begin, end, partner_parts_[static_cast<std::size_t>(thread)]);
  });
  // Merging starts from whatever out already holds, since it is not cleared on this path.
  for (const sweep::PartnerResult& part : partner_parts_) {
    offer_all(part.partner, out.partner);
    offer_all(part.second, out.second);
  }
}

}  // namespace kandu

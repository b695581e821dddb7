// The select and partner sweeps of a pass split across a pool's threads:
// each thread sweeps one stretch of the samples, and the stretches' results
// are merged on the calling thread.
#ifndef KANDU_SOLVER_SWEEP_THREADS_H
#define KANDU_SOLVER_SWEEP_THREADS_H

#include <cstdint>
#include <vector>

#include "solver/smo_sweep.h"
#include "threads/thread_pool.h"

namespace kandu {

// The results are those of select_sweep and partner_sweep on one thread,
// to the bit, whatever the number of threads: the margin change is applied
// to each sample by one thread; the extremes rank by value, then index, and
// the podiums keep the best entries by score, then place, so the extremes
// and podiums of the stretches merge into those of the whole, in any order
// (and the partner sweep's cuts only rule out entries that cannot enter
// their own stretch's podium, hence not the whole's).
//
// Below 2 min_rows samples, or with a pool of one thread (or none), the
// sweeps run on the calling thread alone, as select_sweep and
// partner_sweep. Not thread-safe; the pool must not be dispatching, and
// must outlive the object.
class SweepThreads {
 public:
  // Stretches of fewer samples cost more to hand out than they save: at
  // 3000 rows a dense fit's sweeps took longer on 2 threads than on one,
  // at 6000 as long, at 10000 11 % less (bench/wall.md).
  static constexpr std::int64_t kMinRows = 3072;

  SweepThreads(ThreadPool* pool, std::int64_t n, std::int64_t min_rows = kMinRows);

  // Threads the sweeps run on.
  int threads() const { return threads_; }

  void select(SweepIsa isa, const sweep::SelectInput& in, bool second,
              sweep::SelectResult& out);
  void partner(SweepIsa isa, const sweep::PartnerInput& in, sweep::PartnerResult& out);

 private:
  ThreadPool* pool_;
  int threads_;
  std::vector<sweep::SelectPartial> select_parts_;
  std::vector<sweep::PartnerResult> partner_parts_;
};

}  // namespace kandu

#endif  // KANDU_SOLVER_SWEEP_THREADS_H

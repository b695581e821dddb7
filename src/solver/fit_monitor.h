// What a long fit reports while it runs, and the object it reports to: the
// hook through which a caller shows progress and stops a fit.
#ifndef KANDU_SOLVER_FIT_MONITOR_H
#define KANDU_SOLVER_FIT_MONITOR_H

#include <cstdint>

namespace kandu {

// The state of a fit at the start of a pass.
struct FitProgress {
  std::int64_t passes = 0;        // passes begun so far
  double gap = 0.0;               // m_up - m_low of the maximal violating pair
  double threshold = 0.0;         // the stopping rule's bound on the gap
  std::int64_t active = 0;        // active coefficients
  std::int64_t coefficients = 0;  // all coefficients, 2 N
  std::int64_t reconstructions = 0;  // margins recomputed from scratch so far
};

// Called from the solver's thread only, never from a pool's worker:
//  - passes() every kPassesPerReport passes, at the start of a pass;
//  - working() during long computations between passes (a full product
//    over columns computed on demand), as it starts and between blocks of
//    rows.
// Either may throw to stop the fit: the exception leaves the solver after
// every thread of the pool has stopped, and every buffer of the fit is
// released on the way out. The calls must not change anything the fit
// reads, so a monitored fit computes the same bits as one without.
class FitMonitor {
 public:
  static constexpr std::int64_t kPassesPerReport = 32;

  virtual ~FitMonitor() = default;
  virtual void passes(const FitProgress& progress) = 0;
  virtual void working() = 0;
};

}  // namespace kandu

#endif  // KANDU_SOLVER_FIT_MONITOR_H

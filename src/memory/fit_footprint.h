// The memory a fit takes besides its kernel matrix or column cache, and the
// kernel columns a fit on demand keeps pinned, from the sizes of the
// buffers the solver and its kernel source allocate.
#ifndef KANDU_MEMORY_FIT_FOOTPRINT_H
#define KANDU_MEMORY_FIT_FOOTPRINT_H

#include <cstdint>

namespace kandu {

struct FitFootprint {
  // Columns a cache on demand must hold at once: those of the solver's
  // last requests (ColumnCache::kHeldColumns), at most n. 0 for a dense fit.
  std::int64_t pinned_columns = 0;
  // Bytes of the fit's own buffers, at most: the solver's per-sample
  // vectors and its per-pass records, the result vectors handed to the
  // host (which copies them once), and on demand the kernel source's packed
  // features, index lists and the cache's per-column bookkeeping outside
  // its slots; for a dense fit the kernel step's packed features, which
  // are freed before the solver starts but counted as if they were not.
  double own_bytes = 0.0;
};

// For n rows of p features, a cap of max_iter passes, with or without
// trace, on demand (on_demand) or on a dense matrix, by the pair solver or
// (working_set) by the working-set solver with sets of set_size samples.
// Counts in double, so sizes beyond 64 bits do not wrap.
FitFootprint fit_footprint(std::int64_t n, std::int64_t p, std::int64_t max_iter,
                           bool trace, bool on_demand, bool working_set = false,
                           std::int64_t set_size = 0);

}  // namespace kandu

#endif  // KANDU_MEMORY_FIT_FOOTPRINT_H

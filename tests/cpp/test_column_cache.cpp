// The column cache: its capacity for a budget, least-recently-requested
// eviction and counters on a hand-followed sequence, and the guarantee that
// the columns of the last `held` requests stay valid under a budget so
// small that almost every request evicts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "columns/column_cache.h"
#include "kernel_cases.h"
#include "kernels/kernel_columns.h"
#include "threads/thread_pool.h"

namespace {

using kandu_test::Matrix;

std::uint64_t column_budget(std::int64_t n, std::int64_t columns) {
  return static_cast<std::uint64_t>(n * columns) * sizeof(double);
}

TEST(ColumnCache, CapacityOfABudget) {
  struct Case {
    std::int64_t n;
    std::uint64_t budget;
    std::int64_t capacity;
  };
  const Case cases[] = {{0, 1000, 0},
                        {10, 79, 0},
                        {10, 80, 1},
                        {10, 239, 2},
                        {10, 1000000, 10},
                        {3, std::numeric_limits<std::uint64_t>::max(), 3},
                        {43152, 4ULL << 30, 12441}};
  for (const Case& c : cases) {
    EXPECT_EQ(kandu::ColumnCache::capacity_for(c.n, c.budget), c.capacity)
        << "n " << c.n << ", budget " << c.budget;
  }
}

TEST(ColumnCache, RefusesABudgetBelowTheHeldColumns) {
  const std::int64_t n = 20, p = 2;
  const Matrix x = kandu_test::random_features(n, p, 3);
  const kandu::KernelColumns source(x.data(), n, p, kandu::KernelParams{});
  kandu::ThreadPool pool(1);
  try {
    kandu::ColumnCache cache(source, pool, column_budget(n, 7) + 159, 8);
    FAIL() << "a budget of 7 columns was accepted";
  } catch (const kandu::ColumnBudgetError& e) {
    EXPECT_NE(std::string(e.what()).find("holds 7 kernel columns of 20 rows"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("at least 8"), std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(kandu::ColumnCache(source, pool, column_budget(n, 8), 8));

  // With fewer rows than held columns, every column fits: all are needed.
  const std::int64_t small = 5;
  const kandu::KernelColumns few(x.data(), small, 1, kandu::KernelParams{});
  EXPECT_NO_THROW(kandu::ColumnCache(few, pool, column_budget(small, 5), 8));
  EXPECT_THROW(kandu::ColumnCache(few, pool, column_budget(small, 4), 8),
               kandu::ColumnBudgetError);
}

// Capacity 3, the last 2 requests held: a sequence followed by hand.
TEST(ColumnCache, EvictsTheLeastRecentlyRequestedColumn) {
  const std::int64_t n = 10, p = 3;
  const Matrix x = kandu_test::random_features(n, p, 4);
  const kandu::KernelColumns source(x.data(), n, p, kandu::KernelParams{});
  kandu::ThreadPool pool(2);
  kandu::ColumnCache cache(source, pool, column_budget(n, 3) + 7, 2);
  ASSERT_EQ(cache.capacity(), 3);

  struct Step {
    std::int64_t request;
    bool hit;
    std::vector<std::int64_t> resident;  // afterwards
  };
  const Step steps[] = {
      {0, false, {0}},
      {1, false, {0, 1}},
      {2, false, {0, 1, 2}},
      {0, true, {0, 1, 2}},
      {3, false, {0, 2, 3}},  // 1 was least recent
      {1, false, {0, 1, 3}},  // then 2
      {3, true, {0, 1, 3}},
      {2, false, {1, 2, 3}},  // 0
      {2, true, {1, 2, 3}},
      {4, false, {2, 3, 4}},  // 1
  };
  std::int64_t hits = 0, computed = 0, requests = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("request " + std::to_string(requests) + " for column " +
                 std::to_string(s.request));
    cache.column(s.request);
    ++requests;
    (s.hit ? hits : computed)++;
    EXPECT_EQ(cache.counters().requests, requests);
    EXPECT_EQ(cache.counters().hits, hits);
    EXPECT_EQ(cache.counters().computed, computed);
    std::vector<std::int64_t> resident;
    for (std::int64_t c = 0; c < n; ++c) {
      if (cache.find(c) != nullptr) resident.push_back(c);
    }
    EXPECT_EQ(resident, s.resident);
  }
  // find() is no request: it changes neither counters nor the order.
  EXPECT_EQ(cache.counters().requests, requests);
  cache.column(5);  // evicts 3, the least recent, not 2 or 4
  EXPECT_EQ(cache.find(3), nullptr);
  EXPECT_NE(cache.find(2), nullptr);
}

// The solver keeps the columns of its last 8 requests. With room for
// exactly 8 columns, random requests over 40 columns evict on most
// requests; every pointer of the last 8 requests must still hold its column
// (bit for bit, as the dense matrix has it) after each new request.
TEST(ColumnCache, ColumnsOfTheLastHeldRequestsStayValid) {
  const std::int64_t n = 40, p = 5;
  const Matrix x = kandu_test::random_features(n, p, 5);
  for (const kandu_test::NamedKernel& k : kandu_test::all_kernels()) {
    SCOPED_TRACE(k.name);
    const Matrix dense =
        kandu_test::dense_kernel(k.params, x.data(), x.data(), n, n, p);
    const kandu::KernelColumns source(x.data(), n, p, k.params);
    for (std::int64_t held : {1, 4, 8}) {
      SCOPED_TRACE("held " + std::to_string(held));
      kandu::ThreadPool pool(3);
      kandu::ColumnCache cache(source, pool, column_budget(n, held), held);
      ASSERT_EQ(cache.capacity(), held);
      std::mt19937_64 rng(static_cast<std::uint64_t>(held));
      // Mostly new columns, sometimes one of the last few again, as a pass
      // repeats the columns of the previous one.
      std::uniform_int_distribution<std::int64_t> any(0, n - 1);
      std::vector<std::int64_t> requested;
      std::vector<const double*> pointers;
      for (int r = 0; r < 2000; ++r) {
        std::int64_t c = any(rng);
        if (r % 5 == 0 && !requested.empty()) {
          c = requested[requested.size() - 1 - (r / 5) % std::min<std::size_t>(
                                                    requested.size(), 8)];
        }
        requested.push_back(c);
        pointers.push_back(cache.column(c));
        const std::size_t first =
            requested.size() > static_cast<std::size_t>(held)
                ? requested.size() - static_cast<std::size_t>(held)
                : 0;
        for (std::size_t t = first; t < requested.size(); ++t) {
          ASSERT_TRUE(kandu_test::same_bits(pointers[t],
                                            dense.data() + requested[t] * n,
                                            n))
              << "request " << t << " (column " << requested[t]
              << ") checked after request " << r;
        }
      }
      const kandu::ColumnCacheCounters& counters = cache.counters();
      EXPECT_EQ(counters.requests, 2000);
      EXPECT_EQ(counters.hits + counters.computed, counters.requests);
      // Most requests evicted a column; with more than one column held,
      // the repeats of recent ones hit.
      EXPECT_GT(counters.computed, 1000);
      if (held > 1) EXPECT_GT(counters.hits, 200);
    }
  }
}

}  // namespace

// Memory room from fixture /proc and cgroup trees, the fit footprint, and
// the tile hook of the threaded kernel matrix (how an interrupt stops it).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel_cases.h"
#include "kernels/kernel_threaded.h"
#include "memory/fit_footprint.h"
#include "solver/working_set.h"
#include "memory/memory_room.h"
#include "threads/thread_pool.h"

namespace {

// A fresh folder under the temporary directory.
std::string make_root() {
  std::string pattern = "/tmp/kandu_memory_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* dir = mkdtemp(buf.data());
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  return dir;
}

void write(const std::string& root, const std::string& path, const std::string& text) {
  std::string dir = root;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos;
       start = slash + 1) {
    dir += "/" + path.substr(start, slash - start);
    mkdir(dir.c_str(), 0700);
  }
  std::ofstream(root + "/" + path) << text;
}

TEST(MemoryRoom, ReadsMemAvailableAndTheSmallestCgroupRoomOfTheChain) {
  const std::string root = make_root();
  write(root, "proc/meminfo", "MemTotal: 10 kB\nMemAvailable:   7 kB\n");
  write(root, "proc/self/cgroup", "0::/a/b\n");
  write(root, "cg/a/memory.max", "5000\n");
  write(root, "cg/a/memory.current", "1000\n");
  write(root, "cg/a/b/memory.max", "max\n");
  write(root, "cg/a/b/memory.current", "900\n");
  const kandu::MemoryRoom r = kandu::memory_room(root + "/proc", root + "/cg");
  EXPECT_EQ(r.available, 7 * 1024.0);
  EXPECT_EQ(r.cgroup, 4000.0);
  // The status file is missing: the resource limits cannot be netted.
  EXPECT_TRUE(std::isnan(r.address_space) || r.address_space >= 0);
}

TEST(MemoryRoom, CgroupV1LimitAndNoSources) {
  const std::string root = make_root();
  write(root, "proc/self/cgroup", "3:cpu:/\n2:memory:/job\n");
  write(root, "cg/memory/job/memory.limit_in_bytes", "3000\n");
  write(root, "cg/memory/job/memory.usage_in_bytes", "3500\n");
  const kandu::MemoryRoom r = kandu::memory_room(root + "/proc", root + "/cg");
  EXPECT_EQ(r.cgroup, 0.0);  // usage beyond the limit: no room
  EXPECT_TRUE(std::isnan(r.available));
  const kandu::MemoryRoom none = kandu::memory_room(root + "/none", root + "/none");
  EXPECT_TRUE(std::isnan(none.available));
  EXPECT_TRUE(std::isnan(none.cgroup));
}

TEST(FitFootprint, PinnedColumnsAndOwnBytesGrowWithTheProblem) {
  const kandu::FitFootprint small = kandu::fit_footprint(3, 2, 10, false, true);
  EXPECT_EQ(small.pinned_columns, 3);
  const kandu::FitFootprint big = kandu::fit_footprint(1000, 2, 10, false, true);
  EXPECT_EQ(big.pinned_columns, 8);
  EXPECT_EQ(kandu::fit_footprint(1000, 2, 10, false, false).pinned_columns, 0);
  // Linear in the rows (to the panel padding) and in the passes.
  const double per_row = kandu::fit_footprint(2000, 2, 10, false, true).own_bytes - big.own_bytes;
  EXPECT_GT(per_row / 1000, 100.0);
  EXPECT_EQ(kandu::fit_footprint(1000, 2, 110, false, true).own_bytes - big.own_bytes, 100.0);
  EXPECT_GT(kandu::fit_footprint(1000, 2, 110, true, true).own_bytes -
                kandu::fit_footprint(1000, 2, 10, true, true).own_bytes,
            100.0 * 12);
}

TEST(FitFootprint, TheWorkingSetSolverAddsItsListsAndItsBlock) {
  const double pairs = kandu::fit_footprint(1000, 3, 10, false, true).own_bytes;
  const double ws = kandu::fit_footprint(1000, 3, 10, false, true, true, 256).own_bytes;
  EXPECT_EQ(ws - pairs, kandu::working_set_own_bytes(1000, 3, 256));
  // Per row: two candidate lists of both coefficients (16-byte entries)
  // and a flag; per set: its 256 x 256 block at least.
  EXPECT_GE(kandu::working_set_own_bytes(2000, 3, 256) - kandu::working_set_own_bytes(1000, 3, 256),
            1000.0 * 65);
  EXPECT_GE(kandu::working_set_own_bytes(1000, 3, 256), 256.0 * 256 * 8);
  // A set never holds more samples than the rows.
  EXPECT_LT(kandu::working_set_own_bytes(10, 3, 256), 10.0 * 10 * 8 + 10.0 * 200 + 1000);
  // The default size (0) is the one the solver takes at that size: a
  // 1024 x 1024 block from 4096 rows on, and what a request of that size
  // would count.
  EXPECT_EQ(kandu::working_set_own_bytes(8000, 3, 0), kandu::working_set_own_bytes(8000, 3, 1024));
  EXPECT_GE(kandu::working_set_own_bytes(8000, 3, 0), 1024.0 * 1024 * 8);
  EXPECT_EQ(kandu::working_set_own_bytes(1000, 3, 0), kandu::working_set_own_bytes(1000, 3, 256));
}

// The hook runs on the calling thread only; it does not change a bit; when
// it throws, the exception reaches the caller with every thread stopped.
// Shapes: symmetric with columns of tiles shorter and longer than a polled
// task (4 tiles), and rectangular.
TEST(KernelThreaded, TileHookRunsOnTheCallerAndStopsTheWork) {
  struct HookShape {
    std::int64_t m, n;
  };
  const std::int64_t p = 3;
  for (const HookShape shape : {HookShape{300, 300}, HookShape{1285, 1285},
                                HookShape{1285, 70}}) {
    const std::int64_t m = shape.m, n = shape.n;
    SCOPED_TRACE("m " + std::to_string(m) + ", n " + std::to_string(n));
    const kandu_test::Matrix x1 = kandu_test::random_features(m, p, 11);
    const kandu_test::Matrix x2 =
        m == n ? x1 : kandu_test::random_features(n, p, 12);
    for (const kandu_test::NamedKernel& k : kandu_test::all_kernels()) {
      SCOPED_TRACE(k.name);
      const kandu_test::Matrix want =
          kandu_test::dense_kernel(k.params, x1.data(), x2.data(), m, n, p);
      for (int threads : {1, 2, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        struct Seen {
          std::thread::id caller = std::this_thread::get_id();
          int calls = 0;
          int throw_at = -1;
          bool other_thread = false;
        };
        Seen seen;
        auto hook = [](void* c) {
          Seen* s = static_cast<Seen*>(c);
          if (std::this_thread::get_id() != s->caller) s->other_thread = true;
          if (++s->calls == s->throw_at) throw std::runtime_error("stop");
        };
        kandu::ThreadPool pool(threads);
        kandu_test::Matrix got(static_cast<std::size_t>(m * n), -777.0);
        kandu::kernel_matrix_threaded(k.params, x1.data(), x2.data(), m, n, p, got.data(), pool,
                                      hook, &seen);
        EXPECT_TRUE(kandu_test::same_bits(got.data(), want.data(), m * n));
        EXPECT_GT(seen.calls, 0);
        EXPECT_FALSE(seen.other_thread);
        // Thrown at the hook's first call (before the work) or, on one
        // thread, at its second (after the first task): the caller sees it,
        // and the pool takes the next job as usual.
        seen.calls = 0;
        seen.throw_at = threads == 1 ? 2 : 1;
        EXPECT_THROW(kandu::kernel_matrix_threaded(k.params, x1.data(), x2.data(), m, n, p,
                                                   got.data(), pool, hook, &seen),
                     std::runtime_error);
        kandu::kernel_matrix_threaded(k.params, x1.data(), x2.data(), m, n, p, got.data(), pool);
        EXPECT_TRUE(kandu_test::same_bits(got.data(), want.data(), m * n));
      }
    }
  }
}

}  // namespace

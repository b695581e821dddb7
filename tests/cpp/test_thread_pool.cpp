// The thread pool: ranges and tasks cover their index space exactly once,
// exceptions from any thread reach the caller after every thread stopped,
// no thread outlives the pool, and an idle pool sleeps.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threads/thread_pool.h"

namespace {

const int kThreadCounts[] = {1, 2, 3, 7};

// Threads of this process, from /proc (Linux); -1 elsewhere.
int process_threads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

TEST(ThreadPool, RangesCoverEveryIndexOnceWithAlignedBounds) {
  struct Case {
    std::int64_t count;
    std::int64_t align;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {1, 4}, {5, 4}, {7, 1},
                        {100, 4}, {101, 4}, {1000, 64}, {3, 8}};
  for (int threads : kThreadCounts) {
    kandu::ThreadPool pool(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", count " +
                   std::to_string(c.count) + ", align " +
                   std::to_string(c.align));
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.count));
      std::vector<std::int64_t> begins(static_cast<std::size_t>(threads), -1);
      pool.for_ranges(c.count, c.align,
                      [&](std::int64_t begin, std::int64_t end, int thread) {
                        begins[static_cast<std::size_t>(thread)] = begin;
                        for (std::int64_t i = begin; i < end; ++i) {
                          seen[static_cast<std::size_t>(i)]++;
                        }
                      });
      for (std::int64_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
      }
      // Ranges follow the thread order, and start at multiples of align.
      std::int64_t last = -1;
      for (std::int64_t b : begins) {
        if (b < 0) continue;
        EXPECT_EQ(b % c.align, 0);
        EXPECT_GT(b, last);
        last = b;
      }
    }
  }
}

TEST(ThreadPool, TasksAndThreadIndicesAreEachUsedOnce) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    kandu::ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(threads));
    pool.run([&](int thread) { runs[static_cast<std::size_t>(thread)]++; });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

    // Many dispatches in a row: none may be lost or run twice.
    for (std::int64_t count : {0, 1, 2, 13, 1000}) {
      std::vector<std::atomic<int>> done(static_cast<std::size_t>(count));
      std::atomic<int> bad_thread{0};
      pool.for_tasks(count, [&](std::int64_t task, int thread) {
        if (thread < 0 || thread >= threads) bad_thread++;
        done[static_cast<std::size_t>(task)]++;
      });
      for (const auto& d : done) ASSERT_EQ(d.load(), 1);
      EXPECT_EQ(bad_thread.load(), 0);
    }
  }
}

TEST(ThreadPool, RejectsFewerThanOneThread) {
  EXPECT_THROW(kandu::ThreadPool(0), std::invalid_argument);
  EXPECT_THROW(kandu::ThreadPool(-3), std::invalid_argument);
}

// An exception on any thread, the caller's or a worker's, reaches the
// caller; the pool stays usable, and once it is destroyed no thread of it
// is left.
TEST(ThreadPool, ExceptionsReachTheCallerAndNoThreadOutlivesThePool) {
  const int before = process_threads();
  {
    kandu::ThreadPool pool(3);
    if (before > 0) {
      EXPECT_EQ(process_threads(), before + 2);
    }
    for (int thrower : {0, 1, 2}) {
      SCOPED_TRACE("thrown on thread " + std::to_string(thrower));
      std::atomic<int> finished{0};
      EXPECT_THROW(pool.run([&](int thread) {
        if (thread == thrower) throw std::bad_alloc();
        // The others are still working when the exception is thrown; the
        // caller must not see it before they have finished.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished++;
      }), std::bad_alloc);
      EXPECT_EQ(finished.load(), 2);
    }
    // Two threads throw: one exception arrives, the first recorded.
    EXPECT_THROW(pool.run([](int thread) {
      if (thread != 0) throw std::runtime_error("worker");
    }), std::runtime_error);
    // The pool works normally afterwards.
    std::atomic<int> runs{0};
    pool.run([&](int) { runs++; });
    EXPECT_EQ(runs.load(), 3);
  }
  if (before > 0) {
    EXPECT_EQ(process_threads(), before);
  }
}

// After a task throws, no new task starts: the other threads stop at their
// next task instead of running the remaining ones.
TEST(ThreadPool, TasksStopAfterAFailure) {
  kandu::ThreadPool pool(2);
  std::atomic<int> started{0};
  EXPECT_THROW(pool.for_tasks(1000, [&](std::int64_t task, int) {
    started++;
    if (task == 0) throw std::length_error("task 0");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }), std::length_error);
  EXPECT_LT(started.load(), 100);
}

// An exception leaving the scope of a pool (not thrown by a job) joins
// the workers on the way.
TEST(ThreadPool, UnwindingThroughThePoolJoinsItsWorkers) {
  const int before = process_threads();
  try {
    kandu::ThreadPool pool(4);
    pool.run([](int) {});
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  if (before > 0) {
    EXPECT_EQ(process_threads(), before);
  }
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Between dispatches the workers poll only briefly and then sleep: an idle
// pool of three workers uses almost no CPU while the caller sleeps.
TEST(ThreadPool, AnIdlePoolSleeps) {
  kandu::ThreadPool pool(4);
  pool.run([](int) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double idle_cpu = process_cpu_seconds() - cpu0;
  // Three spinning workers would use up to 0.9 s here.
  EXPECT_LT(idle_cpu, 0.05);
  // And they wake up for the next dispatch.
  std::atomic<int> runs{0};
  pool.run([&](int) { runs++; });
  EXPECT_EQ(runs.load(), 4);
}

}  // namespace

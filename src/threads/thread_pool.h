// A pool of worker threads that runs one function at a time over ranges or
// tasks, for the wide loops of the core (kernel matrices, kernel columns,
// full products).
#ifndef KANDU_THREADS_THREAD_POOL_H
#define KANDU_THREADS_THREAD_POOL_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kandu {

// ThreadPool(threads) starts threads - 1 workers; the thread that calls
// run(), for_ranges() or for_tasks() is the pool's thread 0 and works too.
// The pool is meant to live for one job or one fit: its destructor stops
// and joins every worker, so nothing of it outlives its scope, also when an
// exception leaves that scope.
//
// Contract of a dispatch (run, for_ranges, for_tasks):
//  - it returns only when every thread has finished its share;
//  - an exception thrown by the function on any thread (std::bad_alloc, say)
//    is caught there; the first one is rethrown to the caller once every
//    thread has stopped, and for_tasks hands out no new task after it;
//  - the function must not call R (workers are not R's thread) and must not
//    dispatch on the same pool;
//  - one dispatch at a time: the pool is not itself thread-safe.
// Which thread runs which range or task is the only thing the thread count
// changes. Code whose results must not depend on it computes every result
// element on one thread, in an order that does not depend on the thread.
//
// Idle workers spin for a short while (kSpinMicroseconds) after a dispatch,
// so that the next one, if it follows soon, starts without a wake-up, and
// then sleep on a condition variable: an idle pool costs no CPU.
class ThreadPool {
 public:
  // threads >= 1; throws std::invalid_argument otherwise, and whatever
  // std::thread throws when a worker cannot be started (after joining the
  // workers already started).
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Number of threads, the caller's included.
  int size() const { return threads_; }

  // Calls job(thread) once on every thread, thread = 0 .. size() - 1 (0 is
  // the caller).
  template <class Job>
  void run(Job&& job) {
    using Fn = std::remove_reference_t<Job>;  // possibly const
    dispatch(JobRef{const_cast<void*>(static_cast<const void*>(&job)),
                    [](void* f, int thread) { (*static_cast<Fn*>(f))(thread); }});
  }

  // Splits [0, count) into size() contiguous ranges, in thread order, whose
  // inner bounds are multiples of align (>= 1), and calls
  // body(begin, end, thread) for each non-empty one. Static: the same count
  // gives the same ranges every time.
  template <class Body>
  void for_ranges(std::int64_t count, std::int64_t align, Body&& body) {
    if (count <= 0) return;
    const std::int64_t share = range_share(count, align);
    run([&body, count, share](int thread) {
      const std::int64_t begin = std::min(count, thread * share);
      const std::int64_t end = std::min(count, begin + share);
      if (begin < end) body(begin, end, thread);
    });
  }

  // Calls body(task, thread) for task = 0 .. count - 1, handing the tasks
  // out one at a time in ascending order to whichever thread asks next
  // (load balancing for tasks of uneven or unpredictable cost).
  template <class Body>
  void for_tasks(std::int64_t count, Body&& body) {
    if (count <= 0) return;
    std::atomic<std::int64_t> next{0};
    run([this, &body, &next, count](int thread) {
      for (;;) {
        const std::int64_t task = next.fetch_add(1, std::memory_order_relaxed);
        if (task >= count || failed_.load(std::memory_order_relaxed)) return;
        body(task, thread);
      }
    });
  }

  // Length of the ranges of for_ranges(count, align) (the last may be
  // shorter or empty).
  std::int64_t range_share(std::int64_t count, std::int64_t align) const;

  // How long an idle worker polls for the next dispatch before it sleeps.
  static constexpr int kSpinMicroseconds = 50;

 private:
  // A non-owning reference to the dispatched function.
  struct JobRef {
    void* object = nullptr;
    void (*call)(void*, int) = nullptr;
  };

  void dispatch(JobRef job);
  void worker_main(int thread);
  void run_share(const JobRef& job, int thread) noexcept;

  int threads_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable wake_;  // workers wait here for a dispatch
  std::condition_variable done_;  // the caller waits here for the workers
  bool stopping_ = false;         // guarded by mutex_

  JobRef job_;  // written before generation_ is advanced
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> pending_{0};  // workers still running the current job
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;  // first exception of the current job
};

}  // namespace kandu

#endif  // KANDU_THREADS_THREAD_POOL_H

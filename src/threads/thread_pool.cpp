// The worker threads of ThreadPool: start, dispatch, wait and stop.
#include "threads/thread_pool.h"

#include <chrono>
#include <stdexcept>

namespace kandu {

namespace {

// One step of a polling loop: tells the core (or its hyper-thread sibling)
// that this thread only waits.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls done() for about kSpinMicroseconds; true when it became true. The
// clock is read only every few dozen polls, since reading it costs more
// than a poll. Between clock reads the thread also yields now and then, so
// that a pool with more threads than cores does not starve the threads
// that have work.
template <class Done>
bool spin_until(Done done) {
  using Clock = std::chrono::steady_clock;
  const auto limit =
      Clock::now() + std::chrono::microseconds(ThreadPool::kSpinMicroseconds);
  for (int round = 0;; ++round) {
    for (int poll = 0; poll < 64; ++poll) {
      if (done()) return true;
      spin_pause();
    }
    if (Clock::now() >= limit) return done();
    if (round % 4 == 3) std::this_thread::yield();
  }
}

}  // namespace

ThreadPool::ThreadPool(int threads) : threads_(threads) {
  if (threads < 1) {
    throw std::invalid_argument("a thread pool needs at least one thread");
  }
  workers_.reserve(static_cast<std::size_t>(threads - 1));
  try {
    for (int t = 1; t < threads; ++t) {
      workers_.emplace_back([this, t]() { worker_main(t); });
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& w : workers_) w.join();
}

std::int64_t ThreadPool::range_share(std::int64_t count,
                                     std::int64_t align) const {
  if (align < 1) align = 1;
  const std::int64_t units = (count + align - 1) / align;
  return (units + threads_ - 1) / threads_ * align;
}

void ThreadPool::run_share(const JobRef& job, int thread) noexcept {
  try {
    job.call(job.object, thread);
  } catch (...) {
    failed_.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = std::current_exception();
  }
}

void ThreadPool::dispatch(JobRef job) {
  failed_.store(false, std::memory_order_relaxed);
  error_ = nullptr;
  if (threads_ > 1) {
    job_ = job;
    pending_.store(threads_ - 1, std::memory_order_relaxed);
    {
      // Advanced under the lock, so that a worker that checked the
      // generation under the same lock and is about to sleep cannot miss it.
      std::lock_guard<std::mutex> lock(mutex_);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
  }
  run_share(job, 0);
  if (threads_ > 1) {
    auto all_done = [this]() {
      return pending_.load(std::memory_order_acquire) == 0;
    };
    if (!spin_until(all_done)) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, all_done);
    }
  }
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

void ThreadPool::worker_main(int thread) {
  std::uint64_t seen = 0;
  for (;;) {
    auto dispatched = [this, seen]() {
      return generation_.load(std::memory_order_acquire) != seen;
    };
    if (!spin_until(dispatched)) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this, &dispatched]() {
        return stopping_ || dispatched();
      });
      if (stopping_) return;
    }
    seen = generation_.load(std::memory_order_acquire);
    run_share(job_, thread);
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The lock orders this notification after the caller's check of
      // pending_ in its wait, so the caller cannot miss it.
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
}

}  // namespace kandu

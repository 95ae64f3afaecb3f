/*
 * Spreads a loop over the caller and parked workers, which all claim indices from one atomic
 * counter. for_each publishes the loop under mu_ with a new generation_, drains it too, then
 * closes it and waits for busy_ to reach 0. Only then may fn, which workers reach through a
 * pointer, go away.
 */
#include "pilvar/duplicates/work_pool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace pilvar::duplicates {

WorkPool::WorkPool(unsigned concurrency) : concurrency_(std::max(1u, concurrency)) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned WorkPool::default_concurrency() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void WorkPool::start_workers() {
  for (unsigned i = 1; i < concurrency_; ++i) threads_.emplace_back([this] { worker(); });
}

// Takes iterations until none are left; the first failure stops the hand-out.
void WorkPool::drain(const std::function<void(std::size_t)>& fn, std::size_t n) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return;
    try {
      fn(i);
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!error_) error_ = std::current_exception();
      // Stored before the release of failed_: an iteration that ends because stopping() is true
      // then finds next_ at n or beyond and takes no more.
      next_.store(n, std::memory_order_relaxed);
      failed_.store(true, std::memory_order_release);
    }
  }
}

void WorkPool::worker() {
  pthread_setname_np(pthread_self(), "dup-hash");
  std::size_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    {
      std::unique_lock lock(mu_);
      // seen keeps a worker that has drained this loop from joining it again; one that wakes late
      // finds accepting_ false and stays out.
      wake_.wait(lock, [&] { return stopping_ || (accepting_ && generation_ != seen); });
      if (stopping_) return;
      seen = generation_;
      fn = fn_;
      n = n_;
      // Counted in the locked section that reads fn_, so for_each cannot see 0 while this worker
      // is about to call fn.
      ++busy_;
    }
    drain(*fn, n);
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    idle_.notify_one();
  }
}

void WorkPool::for_each(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || concurrency_ == 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  if (threads_.empty()) start_workers();
  {
    std::lock_guard lock(mu_);
    fn_ = &fn;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    failed_.store(false, std::memory_order_relaxed);
    accepting_ = true;
    ++generation_;
  }
  wake_.notify_all();
  drain(fn, n);
  std::exception_ptr error;
  {
    // Close the loop to workers that have not woken yet, then wait for those inside it.
    std::unique_lock lock(mu_);
    accepting_ = false;
    idle_.wait(lock, [&] { return busy_ == 0; });
    fn_ = nullptr;
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace pilvar::duplicates

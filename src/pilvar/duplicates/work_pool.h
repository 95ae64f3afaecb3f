// A small bounded pool that runs the iterations of one loop on a few threads at once, the
// calling thread included. Duplicate detection uses it to keep several file reads in flight
// while the job thread alone touches the database.
//
// Thread-safety: for_each is called by one thread at a time (the owner); the callable runs
// concurrently on up to concurrency() threads and must synchronise whatever it shares.
// Worker threads start on the first loop that has more than one iteration and are joined
// by the destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pilvar::duplicates {

class WorkPool {
 public:
  // `concurrency` threads in all (the caller plus concurrency - 1 workers); at least 1.
  explicit WorkPool(unsigned concurrency);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  unsigned concurrency() const { return concurrency_; }

  // Calls fn(i) once for every i in [0, n) and returns when all calls have finished.
  // Iterations are handed out in ascending order. When a call throws, no further
  // iterations start and the first exception is re-thrown here once the running ones end.
  void for_each(std::size_t n, const std::function<void(std::size_t)>& fn);

  // True from the moment a call of the running loop has failed (no further iterations
  // start) until the next loop begins; a long iteration may look at it to end early.
  bool stopping() const { return failed_.load(std::memory_order_acquire); }

  // min(hardware threads, 4), at least 1.
  static unsigned default_concurrency();

 private:
  void start_workers();
  void worker();
  void drain(const std::function<void(std::size_t)>& fn, std::size_t n);

  const unsigned concurrency_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::size_t generation_ = 0;
  bool accepting_ = false;  // workers may still join the current loop
  unsigned busy_ = 0;       // workers inside the current loop

  // The current loop (read under mu_ when a worker joins it).
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
};

}  // namespace pilvar::duplicates

// Test support: a clock for the I/O time-out guard that moves only when a test advances
// it, so tests of deadlines depend on no real time at all, and events for the steps of
// calls running on the guard's threads. Production code does not include it.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pilvar/util/timeout.h"

namespace pilvar::test_support {

class ManualGuardClock final : public detail::GuardClock {
 public:
  detail::GuardTime now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void advance(double seconds) {
    std::lock_guard lock(mu_);
    now_ += detail::guard_duration(seconds);
  }

  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  detail::GuardTime deadline, const std::function<bool()>& pred) override {
    const bool timed = deadline != detail::GuardTime::max();
    count(timed, +1);
    // The waiter's own condition variable wakes it when its call finishes; a change of
    // this clock is seen at the next look, a millisecond later at most. When the wait ends
    // is decided by this clock alone, never by the real time passing.
    while (!pred() && !(timed && now() >= deadline)) {
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    count(timed, -1);
    return pred();
  }

  // Blocks until `n` waits with a deadline (or, with timed false, without one) are in
  // progress: the caller of a guarded call has started waiting.
  void await_waiters(int n, bool timed = true) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return (timed ? timed_ : untimed_) >= n; });
  }

 private:
  void count(bool timed, int delta) {
    {
      std::lock_guard lock(mu_);
      (timed ? timed_ : untimed_) += delta;
    }
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  detail::GuardTime now_{std::chrono::hours(1)};
  int timed_ = 0;
  int untimed_ = 0;
};

// Installs the manual clock for one test, and the steady clock again afterwards. There is
// one manual clock per process, never destroyed (a call abandoned by a test may still ask
// it the time); its time only ever moves forward, from test to test.
class ManualClockScope {
 public:
  ManualClockScope() : clock_(shared()) { detail::set_guard_clock(clock_); }
  ~ManualClockScope() { detail::set_guard_clock(nullptr); }
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;
  ManualGuardClock& operator*() const { return *clock_; }
  ManualGuardClock* operator->() const { return clock_; }

 private:
  static ManualGuardClock* shared() {
    static ManualGuardClock* const clock = new ManualGuardClock();
    return clock;
  }
  ManualGuardClock* clock_;
};

// A one-way event: set once, waited for by any number of threads.
class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A guarded call that reads in steps the test releases one at a time: each step reports
// a block read (as ReadOnlyFile does), and then the call waits for the next release.
class SteppedReader {
 public:
  // Pool side: reads `blocks` blocks, each once released; then returns the count.
  int read(int blocks) {
    for (int k = 0; k < blocks; ++k) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_ > k; });
      lock.unlock();
      note_io_progress();
      lock.lock();
      read_ = k + 1;
      cv_.notify_all();
    }
    return blocks;
  }
  // Test side: lets one more block come and waits until it has been read.
  void step() {
    std::unique_lock lock(mu_);
    const int k = ++released_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return read_ >= k; });
  }
  // Test side: lets every remaining block come at once.
  void release_all() {
    std::lock_guard lock(mu_);
    released_ = 1 << 30;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
  int read_ = 0;
};

// Runs four guarded calls that wait for one another: once they have all started, every
// call queued before them has left the queue and (each thread running one job at a time)
// has finished.
inline void drain_guard_pool() {
  struct Meet {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto meet = std::make_shared<Meet>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([meet] {
      run_with_timeout(
          [meet] {
            std::unique_lock lock(meet->mu);
            ++meet->arrived;
            meet->cv.notify_all();
            meet->cv.wait(lock, [&] { return meet->arrived == 4; });
          },
          detail::MAX_DEADLINE_SECONDS);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace pilvar::test_support

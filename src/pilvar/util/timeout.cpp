#include "pilvar/util/timeout.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pilvar {

std::string shortest_real_text(double value) {
  std::string s = fmt::format("{}", value);                     // shortest round-trip form
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // keep whole numbers real
  return s;
}

IOTimeout::IOTimeout(double seconds)
    : std::runtime_error("call exceeded " + shortest_real_text(seconds) + "s"), seconds_(seconds) {}

namespace detail {
namespace {

constexpr int MAX_THREADS = 4;

class SteadyGuardClock final : public GuardClock {
 public:
  GuardTime now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  GuardTime deadline, const std::function<bool()>& pred) override {
    if (deadline == GuardTime::max()) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }
};

SteadyGuardClock g_steady;
std::atomic<GuardClock*> g_clock{&g_steady};

// The progress target of the guarded job this thread is running, if any.
thread_local ProgressTarget* t_progress = nullptr;

// The guard's workers. Threads start on demand, up to MAX_THREADS, and then live for the
// rest of the process. They are detached and the pool is never destroyed: a thread may sit
// in a blocked read when the process exits, and exit must not wait for it.
class GuardPool {
 public:
  void submit(std::shared_ptr<GuardedJob> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ < static_cast<int>(queue_.size()) && threads_ < MAX_THREADS) {
      int index = threads_++;
      try {
        std::thread([this, index] { work(index); }).detach();
      } catch (...) {
        // With another thread running, the job waits for it (or times out for its
        // caller); with none, nothing would ever run it.
        if (--threads_ == 0) {
          queue_.pop_back();
          throw;
        }
      }
    } else {
      cv_.notify_one();
    }
  }

  bool withdraw(const std::shared_ptr<GuardedJob>& job) {
    std::lock_guard lock(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }

 private:
  void work(int index) {
    const std::string name = fmt::format("io-timeout-{}", index);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      std::shared_ptr<GuardedJob> job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // The job stores its own outcome (packaged_task); nothing escapes to this thread.
      t_progress = job->progress;
      job->run();
      t_progress = nullptr;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<GuardedJob>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

GuardPool& pool() {
  static GuardPool* const instance = new GuardPool();  // intentionally never destroyed
  return *instance;
}

}  // namespace

void submit_guarded(std::shared_ptr<GuardedJob> job) {
  pool().submit(std::move(job));
}

bool withdraw_guarded(const std::shared_ptr<GuardedJob>& job) {
  return pool().withdraw(job);
}

GuardClock& guard_clock() {
  return *g_clock.load(std::memory_order_acquire);
}

GuardClock* set_guard_clock(GuardClock* clock) {
  GuardClock* previous = g_clock.exchange(clock ? clock : &g_steady, std::memory_order_acq_rel);
  return previous == &g_steady ? nullptr : previous;
}

GuardTime::duration guard_duration(double seconds) {
  return std::chrono::duration_cast<GuardTime::duration>(std::chrono::duration<double>(seconds));
}

GuardedCallSync::GuardedCallSync() : from_(guard_clock().now()) {}

void GuardedCallSync::progressed() {
  const GuardTime now = guard_clock().now();
  std::lock_guard lock(mu_);
  from_ = std::max(from_, now);
}

void GuardedCallSync::finished() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool GuardedCallSync::await(double seconds) {
  GuardClock& clock = guard_clock();
  std::unique_lock lock(mu_);
  const auto done = [this] { return done_; };
  if (seconds >= MAX_DEADLINE_SECONDS) return clock.wait_until(cv_, lock, GuardTime::max(), done);
  const auto limit = guard_duration(seconds);
  for (;;) {
    // The wait ends at the deadline counted from the latest progress; progress made while
    // waiting moves it on, so look again before giving up.
    const GuardTime deadline = from_ + limit;
    if (clock.wait_until(cv_, lock, deadline, done)) return true;
    if (from_ + limit <= clock.now()) return false;
  }
}

}  // namespace detail

void note_io_progress() {
  if (detail::t_progress != nullptr) detail::t_progress->progressed();
}

}  // namespace pilvar

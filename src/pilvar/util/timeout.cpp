#include "pilvar/util/timeout.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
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
      job->run();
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

}  // namespace detail
}  // namespace pilvar

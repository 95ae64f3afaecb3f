// The I/O time-out guard: runs a call that may block inside the operating system (a read
// of an online-only cloud file, a stalled network mount) on a shared worker and gives up
// waiting after a deadline, so one wedged file cannot freeze a whole job.
//
// Thread-safety: run_with_timeout may be called from any thread. All callers share one
// pool per process of at most 4 threads named "io-timeout-<n>"; calls queue in order of
// submission and the time spent queued counts against the deadline.
//
// Deadlines bound a stall, not a duration: a guarded call's reads report each block
// (note_io_progress), and each restarts its deadline.
//
// An abandoned call cannot be stopped: it keeps its pool thread until it returns, and its
// result or error is then discarded. Its callable and arguments are therefore stored by
// value and live until it finishes; a callable must not capture references to the
// caller's locals (capture by value or pass them as arguments).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace pilvar {

// Raised when a guarded call misses its deadline: "call exceeded 30.0s".
class IOTimeout : public std::runtime_error {
 public:
  explicit IOTimeout(double seconds);
  double seconds() const { return seconds_; }

 private:
  double seconds_;
};

// Shortest decimal text that reads back as the same double, keeping ".0" on whole
// numbers: 30.0 -> "30.0", 0.1 -> "0.1".
std::string shortest_real_text(double value);

namespace detail {

using GuardTime = std::chrono::steady_clock::time_point;

// The clock behind every deadline of the guard. The steady clock serves the program;
// tests install a clock of their own so that time passes only when they say so.
class GuardClock {
 public:
  virtual ~GuardClock() = default;
  virtual GuardTime now() = 0;
  // With `lock` held on the mutex that guards pred: waits on cv until pred() holds or now()
  // reaches `deadline` (GuardTime::max(): no deadline); returns pred().
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          GuardTime deadline, const std::function<bool()>& pred) = 0;
};

// The clock in use (the steady clock unless a test installed another).
GuardClock& guard_clock();
// Installs `clock` (nullptr: the steady clock) for every later call; returns the previous
// one. The clock must outlive every guarded call that may still run.
GuardClock* set_guard_clock(GuardClock* clock);

// What a guarded call's reads report to: each block read restarts the call's deadline.
class ProgressTarget {
 public:
  virtual void progressed() = 0;

 protected:
  ~ProgressTarget() = default;
};

// A queued unit of work of the guard's pool. The pool drops its reference once the job
// has run or been withdrawn. `progress`, when set, hears of the job's reads while it runs
// (it must live as long as `run`).
struct GuardedJob {
  std::function<void()> run;
  ProgressTarget* progress = nullptr;
};

// Queues a job on the process-wide pool (created, and its threads started, on demand).
void submit_guarded(std::shared_ptr<GuardedJob> job);

// Removes a job that no thread has picked up yet. True when it was still queued.
bool withdraw_guarded(const std::shared_ptr<GuardedJob>& job);

// Deadlines beyond this are waited for without a clock (they cannot be reached anyway).
inline constexpr double MAX_DEADLINE_SECONDS = 1e9;

// The deadline of `seconds` as a clock duration (only for seconds below the maximum).
GuardTime::duration guard_duration(double seconds);

// The caller's side of one guarded call: whether it finished, and since when its deadline
// counts (its submission, then its latest read).
class GuardedCallSync final : public ProgressTarget {
 public:
  GuardedCallSync();
  void progressed() override;  // pool side: a block was read
  void finished();             // pool side: the outcome is stored
  // Caller side: true once finished; false when `seconds` passed without it finishing or
  // reading anything (no deadline from MAX_DEADLINE_SECONDS on).
  bool await(double seconds);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  GuardTime from_;
};

}  // namespace detail

// Readers call this after every block they read. On a thread running a guarded call it
// tells the guard that the call is progressing, so its deadline bounds a stalled read,
// not a long one; elsewhere it does nothing.
void note_io_progress();

// Calls fn(args...) and returns its result. With a deadline of 0 or less (or NaN) the call
// runs inline on the calling thread. Otherwise it runs on the shared pool; if `seconds`
// pass after its submission, or after the last block it read (note_io_progress), without
// it finishing, a still-queued call is withdrawn and IOTimeout is thrown. So a long read
// that keeps coming never times out, while one that stalls does. An exception thrown by
// the call reaches the caller unchanged.
template <class F, class... Args>
auto run_with_timeout(F&& fn, double seconds, Args&&... args)
    -> std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...> {
  using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
  if (!(seconds > 0)) return std::invoke(std::forward<F>(fn), std::forward<Args>(args)...);

  // The task owns the callable and copies of the arguments, and its shared state outlives
  // an abandoned wait: the late result is stored there and dropped with it.
  auto task = std::make_shared<std::packaged_task<R()>>(
      [f = std::decay_t<F>(std::forward<F>(fn)),
       tup = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable -> R {
        return std::apply(f, tup);
      });
  std::future<R> result = task->get_future();
  auto sync = std::make_shared<detail::GuardedCallSync>();
  auto job = std::make_shared<detail::GuardedJob>();
  job->run = [task, sync] {
    (*task)();
    sync->finished();
  };
  job->progress = sync.get();
  detail::submit_guarded(job);

  if (!sync->await(seconds)) {
    detail::withdraw_guarded(job);
    throw IOTimeout(seconds);
  }
  return result.get();
}

}  // namespace pilvar

// The I/O time-out guard: runs a call that may block inside the operating system (a read
// of an online-only cloud file, a stalled network mount) on a shared worker and gives up
// waiting after a deadline, so one wedged file cannot freeze a whole job.
//
// Thread-safety: run_with_timeout may be called from any thread. All callers share one
// pool per process of at most 4 threads named "io-timeout-<n>"; calls queue in order of
// submission and the time spent queued counts against the deadline.
//
// An abandoned call cannot be stopped: it keeps its pool thread until it returns, and its
// result or error is then discarded. Its callable and arguments are therefore stored by
// value and live until it finishes; a callable must not capture references to the
// caller's locals (capture by value or pass them as arguments).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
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

// A queued unit of work of the guard's pool. The pool drops its reference once the job
// has run or been withdrawn.
struct GuardedJob {
  std::function<void()> run;
};

// Queues a job on the process-wide pool (created, and its threads started, on demand).
void submit_guarded(std::shared_ptr<GuardedJob> job);

// Removes a job that no thread has picked up yet. True when it was still queued.
bool withdraw_guarded(const std::shared_ptr<GuardedJob>& job);

// Deadlines beyond this are waited for without a clock (they cannot be reached anyway).
inline constexpr double MAX_DEADLINE_SECONDS = 1e9;

}  // namespace detail

// Calls fn(args...) and returns its result. With a deadline of 0 or less (or NaN) the call
// runs inline on the calling thread. Otherwise it runs on the shared pool; if it has not
// finished `seconds` after submission, a still-queued call is withdrawn and IOTimeout is
// thrown. An exception thrown by the call reaches the caller unchanged.
template <class F, class... Args>
auto run_with_timeout(F&& fn, double seconds, Args&&... args)
    -> std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...> {
  using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
  if (!(seconds > 0)) return std::invoke(std::forward<F>(fn), std::forward<Args>(args)...);

  const auto submitted = std::chrono::steady_clock::now();
  // The task owns the callable and copies of the arguments, and its shared state outlives
  // an abandoned wait: the late result is stored there and dropped with it.
  auto task = std::make_shared<std::packaged_task<R()>>(
      [f = std::decay_t<F>(std::forward<F>(fn)),
       tup = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable -> R {
        return std::apply(f, tup);
      });
  std::future<R> result = task->get_future();
  auto job = std::make_shared<detail::GuardedJob>();
  job->run = [task] { (*task)(); };
  detail::submit_guarded(job);

  if (seconds >= detail::MAX_DEADLINE_SECONDS) {
    result.wait();
  } else {
    const auto deadline =
        submitted + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    if (result.wait_until(deadline) != std::future_status::ready) {
      detail::withdraw_guarded(job);
      throw IOTimeout(seconds);
    }
  }
  return result.get();
}

}  // namespace pilvar

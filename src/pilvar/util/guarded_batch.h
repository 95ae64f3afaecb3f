// The batched form of the I/O time-out guard: runs one call per item of a list on the
// guard's pool (see timeout.h), several calls back to back per hand-off, while every call
// keeps a deadline of its own. Built for walks over many small files, where two thread
// hand-offs per file would cost more than reading the file.
//
// Thread-safety: run_each_with_timeout may be called from any thread, by several threads
// at once; all share the guard's pool. The callable is invoked through a const reference
// from up to four pool threads at once, each on a different item; results are handed to
// on_result on the calling thread only.
//
// Deadlines: item 0 of a chunk counts from the chunk's submission, and while the chunk
// waits in the queue the clock restarts each time one of the same batch's chunks starts or
// finishes a call or reads a block (a queue behind the batch's own healthy work is not a
// wedge); item j > 0 counts from the end of item j - 1. Every block a running item reads
// (note_io_progress) restarts its deadline, so a deadline bounds a stalled read, never a
// long one. An item still running at its deadline is reported
// timed out and its chunk abandoned: the pool thread drops that late result and starts
// nothing more of the chunk, and the chunk's remaining items go back to the pool as a new
// chunk. A chunk that has not started by its deadline is withdrawn and all its items are
// timed out.
//
// Abandoned calls keep running until they return; the callable and the arguments are owned
// by shared state that outlives this call, so they must not refer to the caller's locals.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "pilvar/util/timeout.h"

namespace pilvar {

// Outcome of one item of run_each_with_timeout: exactly one of the three is set.
template <class R>
struct GuardedResult {
  std::optional<R> value;    // the call returned
  bool timed_out = false;    // the call missed its deadline, or never started in time
  std::exception_ptr error;  // the call threw
};

struct GuardedBatchOptions {
  std::size_t max_items_per_chunk = 32;          // calls per hand-off (0 counts as 1)
  std::uint64_t max_weight_per_chunk = 4 << 20;  // a chunk closes once its weight reaches this
  std::size_t chunks_in_flight = 8;              // submitted, not yet collected (0 counts as 1)
};

namespace detail {

// End of the chunk that starts at `begin`: at most max_items_per_chunk items, closed after
// the item that brings its weight to max_weight_per_chunk. Empty weights weigh nothing.
std::size_t guarded_chunk_end(const std::vector<std::uint64_t>& weights, std::size_t begin,
                              std::size_t count, const GuardedBatchOptions& options);

// When one of a batch's calls last started or finished; a chunk queued behind the batch's
// own running chunks restarts its clock from there.
class GuardedBatchClock {
 public:
  using Clock = std::chrono::steady_clock;
  void note_progress(Clock::time_point t) {
    last_progress_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point last_progress() const {
    return Clock::time_point(Clock::duration(last_progress_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> last_progress_{Clock::time_point::min().time_since_epoch().count()};
};

// The hand-shake between the caller and the pool thread running one chunk. Under one
// mutex, so that "item k has finished" and "the chunk is abandoned" cannot both win: when
// the caller gives up on item k, the pool thread learns it before starting item k + 1.
// The pool thread wakes the caller only when the whole chunk is done and the caller is
// waiting for it; the caller wakes on its own at the running item's deadline.
class GuardedChunkSync : public ProgressTarget {
 public:
  using Clock = GuardedBatchClock::Clock;

  GuardedChunkSync(GuardedBatchClock& clock, std::size_t size);

  // Pool side: the running item read a block; its deadline starts again (and so does the
  // clock of the batch's queued chunks).
  void progressed() override;

  // Pool side. False when the chunk was abandoned before it started: run nothing.
  bool begin_run();
  // Pool side: item k finished and its result is stored. False when the chunk has been
  // abandoned meanwhile: drop the result and run nothing more.
  bool finish_item(std::size_t k);

  struct Progress {
    std::size_t done;  // items finished and published, a prefix of the chunk
    bool expired;      // item `done` missed its deadline; the chunk is now abandoned
    bool started;      // a pool thread had begun the chunk
  };
  // Caller side: returns at once when more than `delivered` items are done; else waits for
  // the chunk to complete or for item `delivered` to reach its deadline, whichever is
  // first (no deadline from MAX_DEADLINE_SECONDS on).
  Progress await(std::size_t delivered, double seconds);

  // Caller side: nothing more of this chunk may start or be published.
  void abandon();

 private:
  GuardedBatchClock& clock_;
  const std::size_t size_;
  const Clock::time_point submitted_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
  Clock::time_point item_from_;  // when the running item's deadline started counting
  bool started_ = false;
  bool abandoned_ = false;
  bool caller_waiting_ = false;
};

template <class Arg, class F>
struct GuardedBatchState : GuardedBatchClock {
  GuardedBatchState(F f, std::vector<Arg> a) : fn(std::move(f)), args(std::move(a)) {}
  const F fn;
  const std::vector<Arg> args;
};

template <class R>
struct GuardedBatchChunk : GuardedChunkSync {
  GuardedBatchChunk(GuardedBatchClock& clock, std::size_t first, std::size_t size)
      : GuardedChunkSync(clock, size), begin(first), results(size) {}
  const std::size_t begin;
  // Slot k is written by the pool thread before it publishes item k, and read by the
  // caller only after it has seen it published.
  std::vector<GuardedResult<R>> results;
};

// Pool side: runs the chunk's items in order until done or abandoned.
template <class R, class State>
void run_guarded_chunk(const State& state, GuardedBatchChunk<R>& chunk) {
  if (!chunk.begin_run()) return;
  for (std::size_t k = 0; k < chunk.results.size(); ++k) {
    GuardedResult<R>& slot = chunk.results[k];
    try {
      slot.value.emplace(std::invoke(state.fn, state.args[chunk.begin + k]));
    } catch (...) {
      slot.error = std::current_exception();
    }
    // Abandoned: the late result goes with the chunk, which the pool releases next.
    if (!chunk.finish_item(k)) return;
  }
}

// Caller side of one batch. Its destructor abandons whatever is still in flight, so an
// exception from on_result leaves nothing behind that could touch the caller's frame.
template <class Arg, class F, class R>
class GuardedBatchRun {
 public:
  GuardedBatchRun(std::vector<Arg> args, std::vector<std::uint64_t> weights, F fn, double seconds,
                  const GuardedBatchOptions& options)
      : state_(std::make_shared<GuardedBatchState<Arg, F>>(std::move(fn), std::move(args))),
        weights_(std::move(weights)),
        seconds_(seconds),
        options_(options) {}

  GuardedBatchRun(const GuardedBatchRun&) = delete;
  GuardedBatchRun& operator=(const GuardedBatchRun&) = delete;

  ~GuardedBatchRun() {
    for (InFlight& f : in_flight_) {
      f.chunk->abandon();
      withdraw_guarded(f.job);
    }
  }

  template <class OnResult>
  void run(OnResult& on_result) {
    const std::size_t count = state_->args.size();
    const std::size_t cap = std::max<std::size_t>(1, options_.chunks_in_flight);
    std::size_t next = 0;
    for (;;) {
      while (in_flight_.size() < cap && next < count) {
        const std::size_t end = guarded_chunk_end(weights_, next, count, options_);
        in_flight_.push_back(submit(next, end));
        next = end;
      }
      if (in_flight_.empty()) return;
      collect_front(on_result);
    }
  }

 private:
  struct InFlight {
    std::shared_ptr<GuardedBatchChunk<R>> chunk;
    std::shared_ptr<GuardedJob> job;
    std::size_t delivered = 0;  // results already handed to on_result
  };

  InFlight submit(std::size_t begin, std::size_t end) {
    InFlight f;
    f.chunk = std::make_shared<GuardedBatchChunk<R>>(*state_, begin, end - begin);
    f.job = std::make_shared<GuardedJob>();
    f.job->run = [state = state_, chunk = f.chunk] { run_guarded_chunk<R>(*state, *chunk); };
    f.job->progress = f.chunk.get();
    submit_guarded(f.job);
    return f;
  }

  // Waits on the oldest chunk, hands over what it finished, and retires or splits it.
  template <class OnResult>
  void collect_front(OnResult& on_result) {
    InFlight& f = in_flight_.front();
    GuardedBatchChunk<R>& chunk = *f.chunk;
    const std::size_t size = chunk.results.size();
    const GuardedChunkSync::Progress p = chunk.await(f.delivered, seconds_);
    while (f.delivered < p.done) {
      const std::size_t k = f.delivered++;
      on_result(chunk.begin + k, std::move(chunk.results[k]));
    }
    if (!p.expired) {
      if (f.delivered == size) in_flight_.pop_front();
      return;
    }
    // await() has abandoned the chunk: nothing of it runs from here on.
    if (!p.started) withdraw_guarded(f.job);
    const std::size_t resume = p.started ? f.delivered + 1 : size;
    while (f.delivered < resume) on_result(chunk.begin + f.delivered++, timed_out_result());
    const std::size_t begin = chunk.begin + resume, end = chunk.begin + size;
    in_flight_.pop_front();
    if (begin < end) in_flight_.push_front(submit(begin, end));
  }

  // Out of line: inlined, GCC warns about the disengaged optional's payload wherever
  // on_result reads it (a false -Wmaybe-uninitialized).
  [[gnu::noinline]] static GuardedResult<R> timed_out_result() {
    GuardedResult<R> r;
    r.timed_out = true;
    return r;
  }

  std::shared_ptr<GuardedBatchState<Arg, F>> state_;
  const std::vector<std::uint64_t> weights_;
  const double seconds_;
  const GuardedBatchOptions options_;
  std::deque<InFlight> in_flight_;  // ascending item ranges, oldest first
};

}  // namespace detail

// Calls fn(args[i]) for every i and hands each outcome to on_result(i, GuardedResult&&) on
// the calling thread, in ascending i, exactly once. Calls run on the guard's pool, up to
// options.max_items_per_chunk of them per hand-off; weights (empty, or one per argument,
// e.g. file sizes) also close chunks. Each call has its own deadline of `seconds` (see
// the header comment); with 0 or less (or NaN) every call runs inline, in order, with no
// deadline, and from detail::MAX_DEADLINE_SECONDS on the wait has no deadline.
//
// An exception thrown by fn lands in that item's result. An exception thrown by on_result
// abandons the calls in flight and propagates. Throws std::invalid_argument when weights
// is neither empty nor as long as args.
template <class Arg, class F, class OnResult>
void run_each_with_timeout(std::vector<Arg> args, std::vector<std::uint64_t> weights, F fn,
                           double seconds, OnResult on_result,
                           const GuardedBatchOptions& options = {}) {
  using R = std::remove_cvref_t<std::invoke_result_t<const F&, const Arg&>>;
  static_assert(!std::is_void_v<R>, "run_each_with_timeout needs a call that returns a value");
  if (!weights.empty() && weights.size() != args.size()) {
    throw std::invalid_argument("run_each_with_timeout: weights and args differ in length");
  }
  if (!(seconds > 0)) {
    const F& call = fn;
    for (std::size_t i = 0; i < args.size(); ++i) {
      GuardedResult<R> result;
      try {
        result.value.emplace(std::invoke(call, std::as_const(args[i])));
      } catch (...) {
        result.error = std::current_exception();
      }
      on_result(i, std::move(result));
    }
    return;
  }
  detail::GuardedBatchRun<Arg, F, R> batch(std::move(args), std::move(weights), std::move(fn),
                                           seconds, options);
  batch.run(on_result);
}

}  // namespace pilvar

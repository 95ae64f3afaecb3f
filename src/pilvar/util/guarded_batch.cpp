/*
 * Decides where a chunk of a batch ends and keeps the caller and the pool thread in step while it
 * runs. The pool side calls begin_run, then finish_item after each call, while the caller sits in
 * await. Both sides read and set abandoned_ under mu_, so an item is either published or given up.
 */
#include "pilvar/util/guarded_batch.h"

namespace pilvar::detail {

std::size_t guarded_chunk_end(const std::vector<std::uint64_t>& weights, std::size_t begin,
                              std::size_t count, const GuardedBatchOptions& options) {
  const std::size_t max_items = std::max<std::size_t>(1, options.max_items_per_chunk);
  const std::uint64_t max_weight = options.max_weight_per_chunk;
  std::uint64_t weight = 0;
  std::size_t end = begin;
  while (end < count && end - begin < max_items) {
    const std::uint64_t w = weights.empty() ? 0 : weights[end];
    ++end;
    // The item that reaches the limit is still included: with a limit of 100 and weights 60, 50,
    // 10, the chunk ends after the 50. A limit of 0 gives one item per chunk.
    if (w >= max_weight - weight) break;  // weight < max_weight here: no wrap-around
    weight += w;
  }
  return end;
}

GuardedChunkSync::GuardedChunkSync(GuardedBatchClock& clock, std::size_t size)
    : clock_(clock), size_(size), submitted_(guard_clock().now()) {}

void GuardedChunkSync::progressed() {
  const auto now = guard_clock().now();
  {
    std::lock_guard lock(mu_);
    if (abandoned_ || !started_) return;
    // The time was taken before the lock, so max keeps the start of the deadline from moving
    // backwards.
    item_from_ = std::max(item_from_, now);
  }
  clock_.note_progress(now);
}

bool GuardedChunkSync::begin_run() {
  const auto now = guard_clock().now();
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    started_ = true;
    // Item 0 keeps the clock it had while queued, so starting does not reset it.
    item_from_ = std::max(submitted_, clock_.last_progress());
  }
  clock_.note_progress(now);
  return true;
}

bool GuardedChunkSync::finish_item(std::size_t k) {
  const auto now = guard_clock().now();
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    done_ = k + 1;
    item_from_ = now;
    wake = caller_waiting_ && done_ == size_;
  }
  clock_.note_progress(now);
  if (wake) cv_.notify_one();
  return true;
}

GuardedChunkSync::Progress GuardedChunkSync::await(std::size_t delivered, double seconds) {
  GuardClock& clock = guard_clock();
  const bool unbounded = seconds >= MAX_DEADLINE_SECONDS;
  const auto limit = unbounded ? Clock::duration::zero() : guard_duration(seconds);
  std::unique_lock lock(mu_);
  const std::function<bool()> complete = [this] { return done_ == size_; };
  for (;;) {
    // Checked before the deadline, so finished items are delivered even when the caller wakes
    // late.
    if (done_ > delivered) return {done_, false, started_};
    caller_waiting_ = true;
    if (unbounded) {
      clock.wait_until(cv_, lock, Clock::time_point::max(), complete);
    } else {
      // Until another call reports progress, last_progress is the smallest time point and the
      // submission time wins.
      const auto from = started_ ? item_from_ : std::max(submitted_, clock_.last_progress());
      const auto deadline = from + limit;
      if (clock.now() >= deadline) {
        caller_waiting_ = false;
        abandoned_ = true;
        return {done_, true, started_};
      }
      // Wakes early only when the chunk completes; partial progress is seen at the deadline,
      // which is then recomputed from the item running by then (or its latest read).
      clock.wait_until(cv_, lock, deadline, complete);
    }
    caller_waiting_ = false;
  }
}

void GuardedChunkSync::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
}

}  // namespace pilvar::detail

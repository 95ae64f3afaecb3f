/*
 * Keeps the state of one comparison at a time behind mu_ and gives readers copies of it. begin
 * hands out a generation number that the running comparison passes to its later calls; once clear
 * or a new begin has moved the number on, late reports are ignored.
 */
#include "pilvar/services/compare_session.h"

#include <utility>

namespace pilvar::services {

std::optional<std::int64_t> CompareSession::begin(std::int64_t a_id, std::int64_t b_id,
                                                  bool keep_result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.running) return std::nullopt;
  // A flag left by an earlier clear would otherwise stop the new run at once.
  cancel_.store(false);
  state_.running = true;
  state_.message.clear();
  state_.done = state_.total = 0;
  state_.error.reset();
  // With keep_result the old result stays visible during the run, though fail drops it.
  if (!keep_result) state_.result.reset();
  state_.generation += 1;
  state_.a_id = a_id;
  state_.b_id = b_id;
  return state_.generation;
}

void CompareSession::progress(std::int64_t generation, std::string message, std::int64_t done,
                              std::int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != state_.generation) return;
  state_.message = std::move(message);
  state_.done = done;
  state_.total = total;
}

void CompareSession::finish(std::int64_t generation,
                            std::shared_ptr<const compare::ABResult> result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != state_.generation) return;
  state_.running = false;
  state_.result = std::move(result);
  state_.dirty = false;
  state_.message.clear();
}

void CompareSession::fail(std::int64_t generation, std::string error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != state_.generation) return;
  state_.running = false;
  state_.error = std::move(error);
  state_.result.reset();
  state_.message.clear();
}

void CompareSession::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.running) cancel_.store(true);
  state_.running = false;  // the comparison under way ends unseen (its generation is gone)
  state_.result.reset();
  state_.dirty = false;
  state_.error.reset();
  state_.generation += 1;
}

void CompareSession::mark_dirty() {
  std::lock_guard<std::mutex> lock(mu_);
  state_.dirty = true;
}

// Both tests are needed: begin resets cancel_, so an older run may learn only from its outdated
// generation that it should end.
bool CompareSession::should_stop(std::int64_t generation) const {
  if (cancel_.load()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return generation != state_.generation;
}

CompareSnapshot CompareSession::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

}  // namespace pilvar::services

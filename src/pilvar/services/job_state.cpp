/*
 * Derives progress figures from a plain record and guards the live record with one mutex. A reader
 * takes a snapshot and computes on that copy with no lock held, so its figures all rest on the
 * same moment.
 */
#include "pilvar/services/job_state.h"

#include <algorithm>
#include <chrono>

namespace pilvar::services {

// The clock's starting point is unspecified, so only differences between two readings mean
// anything; changes to the wall clock do not affect them.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- JobState -------------------------------------------------------------------------

double JobState::fraction() const {
  if (total_units <= 0) return 0.0;
  return std::min(1.0, static_cast<double>(done_units) / static_cast<double>(total_units));
}

double JobState::elapsed_seconds(double now) const {
  // Exactly 0 marks a job that never started; a start later than `now` is clamped to 0 below.
  if (started_at == 0) return 0.0;
  return std::max(0.0, now - started_at);
}

double JobState::rate(double now) const {
  double elapsed = elapsed_seconds(now);
  return elapsed > 0 ? static_cast<double>(done_units) / elapsed : 0.0;
}

std::optional<double> JobState::eta_seconds(double now) const {
  double f = fraction();
  if (f <= 0 || paused) return std::nullopt;
  double elapsed = elapsed_seconds(now);
  // Elapsed time over the fraction estimates the whole run: 50 of 200 units in 10 s gives 10 /
  // 0.25 = 40 s, leaving 30 s.
  return std::max(0.0, elapsed / f - elapsed);
}

// ---- SharedJobState -------------------------------------------------------------------

JobState SharedJobState::snapshot() const {
  std::lock_guard lk(mu_);
  return state_;
}

void SharedJobState::set_phase(std::string phase) {
  std::lock_guard lk(mu_);
  state_.phase = std::move(phase);
}

void SharedJobState::set_message(std::string message) {
  std::lock_guard lk(mu_);
  state_.message = std::move(message);
}

void SharedJobState::set_error(std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  state_.error = std::move(error);
}

void SharedJobState::set_done_units(std::int64_t done) {
  std::lock_guard lk(mu_);
  state_.done_units = done;
}

void SharedJobState::set_total_units(std::int64_t total) {
  std::lock_guard lk(mu_);
  state_.total_units = total;
}

// Both numbers change under one lock; two separate setter calls would let a reader pair the new
// count with the old total.
void SharedJobState::set_progress(std::int64_t done, std::int64_t total) {
  std::lock_guard lk(mu_);
  state_.done_units = done;
  state_.total_units = total;
}

void SharedJobState::update(const std::function<void(JobState&)>& fn) {
  std::lock_guard lk(mu_);
  // The mutex is not recursive, so a callback that calls a method of this object would lock it
  // twice.
  fn(state_);
}

std::string SharedJobState::message() const {
  std::lock_guard lk(mu_);
  return state_.message;
}

std::optional<std::string> SharedJobState::error() const {
  std::lock_guard lk(mu_);
  return state_.error;
}

bool SharedJobState::paused() const {
  std::lock_guard lk(mu_);
  return state_.paused;
}

}  // namespace pilvar::services

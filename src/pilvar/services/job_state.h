// The progress record of a background job: the copy the UI reads (JobState, with the
// derived percentage, rate and ETA) and the live record the job writes (SharedJobState).
//
// Thread-safety: JobState is a plain value. SharedJobState may be used from any thread:
// every access takes its mutex for that one read or write, and snapshot() copies the whole
// record at once, so a reader never sees a torn field.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace pilvar::services {

// Seconds on a monotonic clock; what JobState::started_at is measured in.
double monotonic_seconds();

// One copy of the job's progress record. Derived values are computed on every read.
struct JobState {
  std::string kind = "idle";
  bool running = false;
  bool paused = false;
  std::string label;
  std::string phase;
  std::int64_t done_units = 0;
  std::int64_t total_units = 0;  // 0: unknown
  std::string message;
  std::optional<std::string> error;
  // Items the job could not act on although it ran to its end (a clean-up's failed
  // moves): the command line turns them into a failing exit status.
  std::int64_t failed_items = 0;
  bool finished = false;
  double started_at = 0;  // monotonic_seconds() at start; 0 before the first job

  // A percentage bar is meaningful.
  bool determinate() const { return total_units > 0; }
  // done / total capped at 1; 0 while the total is unknown.
  double fraction() const;
  // Time since start, paused time included; 0 before any start.
  double elapsed_seconds(double now = monotonic_seconds()) const;
  // Units per second over the whole run so far.
  double rate(double now = monotonic_seconds()) const;
  // Remaining time at the average pace so far; none while paused or without progress.
  std::optional<double> eta_seconds(double now = monotonic_seconds()) const;
};

// The live record shared by the worker (writer) and the UI (reader). One per JobManager,
// reused for every job, so a reference to it stays valid as long as the manager lives.
class SharedJobState {
 public:
  SharedJobState() = default;
  SharedJobState(const SharedJobState&) = delete;
  SharedJobState& operator=(const SharedJobState&) = delete;

  JobState snapshot() const;

  // Writers for the job. Each call is one atomic change.
  void set_phase(std::string phase);
  void set_message(std::string message);
  void set_error(std::optional<std::string> error);
  void set_done_units(std::int64_t done);
  void set_total_units(std::int64_t total);
  void set_progress(std::int64_t done, std::int64_t total);
  // Several fields in one step, so a reader never sees a half-applied update.
  // `fn` runs under the lock: keep it short and do not call back into this object.
  void update(const std::function<void(JobState&)>& fn);

  // Single-field readers.
  std::string message() const;
  std::optional<std::string> error() const;
  bool paused() const;

 private:
  mutable std::mutex mu_;
  JobState state_;
};

}  // namespace pilvar::services

// The single-slot background job runner: at most one job per process, on a worker thread of
// its own with its own database connection. Jobs report through a shared state record that
// the UI polls, and call a stop test between units of work; that test also holds the job
// while it is paused.
//
// Thread-safety: every JobManager method may be called from any thread (the UI thread in
// practice). The shared state (job_state.h) is written by the worker and read by anyone;
// snapshot() copies it whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pilvar/services/job_state.h"

namespace pilvar::db {
class Database;
}

namespace pilvar::services {

// Error a force reset leaves behind when it could not stop the worker.
inline constexpr const char* RESTART_ERROR =
    "Couldn\u2019t fully stop the current operation \u2014 please quit and reopen Pilvar to "
    "clear it.";

// Returns true when the job should stop. While the job is paused it blocks inside this call
// until resumed or cancelled.
using StopTest = std::function<bool()>;

// A job: gets the worker's own database connection (open for exactly the job's duration;
// closing it commits what the job left pending), the shared state, and the stop test.
// It reports only through the state and ends by returning or throwing.
using JobFunction = std::function<void(db::Database&, SharedJobState&, const StopTest&)>;

class JobManager {
 public:
  // Jobs open their connection on `database_path`.
  explicit JobManager(std::filesystem::path database_path);
  // A running job is asked to stop and given a short grace period to end cleanly (its
  // connection commits on close); a job that does not end by then is left to die with the
  // process.
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Starts `fn` on a new worker thread named "pilvar-job-{kind}" (cut to the platform's
  // 15-character limit). Returns false, changing nothing, when a job is running or a force
  // reset abandoned a worker earlier in this process.
  bool start(std::string kind, std::string label, JobFunction fn);

  bool is_busy() const;
  // Waits until no job is running or `timeout` has passed; returns whether none is running.
  bool wait_idle_for(std::chrono::milliseconds timeout) const;
  // True for the rest of the process once a force reset gave up on a worker.
  bool needs_restart() const;
  bool is_paused() const;

  // Asks the job to stop at its next stop test (waking it if paused) and shows "Stopping…".
  void request_cancel();
  // Holds the job at its next stop test; ignored when idle or already cancelling.
  void request_pause();
  void resume();

  // Hard stop: cancels, waits up to `join_timeout` for the worker, and returns the UI to idle
  // either way. Returns whether the worker really ended; when it did not, the manager refuses
  // every later start (see RESTART_ERROR).
  bool force_reset(std::chrono::duration<double> join_timeout = std::chrono::seconds(2));

  SharedJobState& state();
  const SharedJobState& state() const;
  JobState snapshot() const { return state().snapshot(); }

 private:
  struct Core;
  std::shared_ptr<Core> core_;  // shared with the worker, which may outlive the manager
};

}  // namespace pilvar::services

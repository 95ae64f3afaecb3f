// Ctrl+C and `kill` end the web forms cleanly: while a StopOnSignals lives, SIGINT and
// SIGTERM call its stop function (on a watcher thread of its own) instead of killing the
// process, so the server returns from serving, the service closes its database and the
// program exits with status 0. When it is destroyed, the earlier dispositions return.
//
// Threads: the signal handler only writes one byte to a pipe (async-signal-safe); the
// watcher thread calls `stop` once. One instance at a time per process.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

namespace pilvar::ui {

class StopOnSignals {
 public:
  // Throws std::system_error when the pipe cannot be made.
  explicit StopOnSignals(std::function<void()> stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  std::function<void()> stop_;
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread watcher_;
};

}  // namespace pilvar::ui

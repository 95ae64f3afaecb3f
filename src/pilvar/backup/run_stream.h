// Running an external tool (rsync, the offsite script) from an argument vector, never
// through a shell, while streaming its output lines.
//
// The tool runs in a process group of its own with standard error merged into standard
// output. The stop test is asked on a timer, not only when the tool prints, so a silent
// tool is stopped too; stopping sends SIGTERM to the whole group, then SIGKILL after a
// grace period, so no child of the tool is left behind. Groups still running when the
// program exits are killed the same way (terminate_running_tools, registered at exit).
// Output bytes that are not valid UTF-8 are shown as U+FFFD; reading never stops early.
//
// Failures: a tool that cannot be started throws std::runtime_error naming it.
// Thread-safety: run_stream may be called from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pilvar::backup {

struct RunOptions {
  std::chrono::milliseconds poll{200};        // how often the stop test is asked
  std::chrono::milliseconds grace{3000};      // between SIGTERM and SIGKILL
  std::vector<std::string> env;               // "NAME=value" entries set for the tool
};

// Runs argv[0] (looked up on the search path) with the arguments. Each non-empty output
// line, trailing white space removed, goes to on_line. Returns the exit code, 128 + the
// signal for a tool killed by a signal it was not sent by us, or -1 when it was stopped.
int run_stream(const std::vector<std::string>& argv,
               const std::function<void(const std::string&)>& on_line,
               const std::function<bool()>& cancelled, const RunOptions& options = {});

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// True when an executable of that name is on the search path.
bool on_search_path(std::string_view name);

// Kills (SIGKILL) the process groups of every tool still running. Called at exit.
void terminate_running_tools();

}  // namespace pilvar::backup

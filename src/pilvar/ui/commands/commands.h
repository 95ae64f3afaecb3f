// The headless commands of `pilvar` (discover, scan, report, ...) over the application
// service: each handler calls service operations, waits for the jobs it starts by polling
// the job state, prints plain text and returns the exit status. register_commands puts them
// into the command-line registry, each constructing and closing its own service.
//
// Thread-safety: main thread only, like the command line itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>

#include "pilvar/services/app_service.h"
#include "pilvar/ui/cli/handlers.h"

namespace pilvar::commands {

using services::PilvarService;

// Exit statuses of the headless commands.
inline constexpr int EXIT_OK = 0;
// The job failed, some of its actions failed, or it could not start.
inline constexpr int EXIT_FAILED = 1;
// The command line was wrong or incomplete (also CLI11's parse errors).
inline constexpr int EXIT_USAGE = 2;
// Another Pilvar process is working on this inventory; try again when it has finished.
inline constexpr int EXIT_BUSY = 3;
// The check ran to its end and found what it looks for: corrupted or unreadable files
// (`verify`).
inline constexpr int EXIT_PROBLEMS = 4;

// How often _run_and_wait looks at the job: every QUICK_POLL for the first QUICK_POLL_SPAN,
// then every POLL_INTERVAL.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{300};
inline constexpr std::chrono::milliseconds QUICK_POLL{10};
inline constexpr std::chrono::milliseconds QUICK_POLL_SPAN{1000};
// How often, at most, a progress line is written when the output is not a terminal.
inline constexpr std::chrono::milliseconds PLAIN_PROGRESS_INTERVAL{5000};

// How _run_and_wait shows progress, and its time source (tests inject both).
struct ProgressOutput {
  // A terminal redraws one line in place; a pipe or a file gets plain lines, at most one
  // per `plain_every` and only when the text changed.
  bool terminal = false;
  std::chrono::milliseconds poll = POLL_INTERVAL;
  std::chrono::milliseconds plain_every = PLAIN_PROGRESS_INTERVAL;
  // std::chrono::steady_clock::now and std::this_thread::sleep_for when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The progress form that suits the command's output stream.
ProgressOutput progress_for(const cli::CliIo& io);

// Waits for the job that `started` reports on, showing its progress on `out`, then prints
// the job's final message and returns the final state. Prints "A job is already running."
// and returns nothing when it did not start. Never prints the job's error separately: the
// final message says what happened (the job runner has already written the error to
// standard error).
std::optional<services::JobState> _run_and_wait(bool started, PilvarService& service,
                                                std::ostream& out,
                                                const ProgressOutput& progress = {});

// EXIT_OK for a job that ended without an error and without failed items; EXIT_FAILED for
// one that failed, had failed items, or never started.
int job_exit_status(const std::optional<services::JobState>& end);

// For a command that changes the inventory: EXIT_OK when `service` may write it; else says
// why not on io.err (read-only file: EXIT_FAILED; another process holds the inventory lock:
// EXIT_BUSY).
int require_writable_inventory(const PilvarService& service, cli::CliIo& io);

// `~` expanded, made absolute, links resolved as far as the path exists.
std::filesystem::path resolve_user_path(std::string_view path);

// The registered location whose folder is `path` (resolved as above). Otherwise says so on
// io.err, listing the registered locations, and returns nothing (the caller answers
// EXIT_USAGE).
std::optional<db::Drive> find_location(PilvarService& service, std::string_view path,
                                       cli::CliIo& io);

// Lists the mounted volumes; stores nothing. Returns 0.
int cmd_discover(PilvarService& service, const cli::DiscoverArgs& args, cli::CliIo& io);
// Registers the folder and scans it. 2 when the path is missing or cannot be registered;
// otherwise job_exit_status of the scan.
int cmd_scan(PilvarService& service, const cli::ScanArgs& args, cli::CliIo& io);
// Prints the inventory summary. Returns 0.
int cmd_report(PilvarService& service, const cli::ReportArgs& args, cli::CliIo& io);
// Detects duplicates with the service's defaults, then prints the live group summary.
// Returns job_exit_status of the detection.
int cmd_dedupe(PilvarService& service, const cli::DedupeArgs& args, cli::CliIo& io);
// Extracts image metadata. Returns job_exit_status of the extraction.
int cmd_media(PilvarService& service, const cli::MediaArgs& args, cli::CliIo& io);
// Plans the clean-up of exact duplicates and, with --apply and --yes, carries it out.
// 2 when --yes is missing for a plan with work, or --mode move lacks --dest; after
// applying, job_exit_status (1 when any file could not be acted on); else 0.
// Throws std::invalid_argument for an unknown strategy or basis.
int cmd_dupes(PilvarService& service, const cli::DupesArgs& args, cli::CliIo& io);
// Writes a Clutter Report and prints its path. Returns 0; errors of writing propagate.
int cmd_clutter(PilvarService& service, const cli::ClutterArgs& args, cli::CliIo& io);

// Re-verifies the stored hashes of the given locations (none: all), then prints the counts
// and the first issues of those locations. 2 for a path that is not a registered location;
// job_exit_status when the check failed; EXIT_PROBLEMS when corrupted or unreadable files
// are on record for the locations; else 0.
int cmd_verify(PilvarService& service, const cli::VerifyArgs& args, cli::CliIo& io);
// Runs the backup coverage check and prints its report. job_exit_status of the check (1
// also when it left no report); gaps are reported, not failures.
int cmd_coverage(PilvarService& service, const cli::CoverageArgs& args, cli::CliIo& io);
// Lists, shows or sets location roles. 2 for a path that is not a registered location.
int cmd_role(PilvarService& service, const cli::RoleArgs& args, cli::CliIo& io);
// Prints the synchronisation plan; with --apply and --yes runs it. 2 when --yes is missing
// for a plan with work; 1 when nothing can run because every pair was refused; after
// running, job_exit_status (1 when any pair failed or was refused); else 0.
int cmd_sync(PilvarService& service, const cli::SyncArgs& args, cli::CliIo& io);
// `library list|create|build|merge`. 2 for an unknown or ambiguous library, a bad name,
// location or strategy, and a merge without --yes; 1 when a merge cannot run (a library
// offline); after a build or merge, job_exit_status (1 when any copy failed).
int cmd_library(PilvarService& service, const cli::LibraryArgs& args, cli::CliIo& io);

// Fills the command handlers this module implements into `handlers`.
void register_commands(cli::CommandHandlers& handlers);

// Registers and rescans folders A and B, compares them by content and prints the buckets;
// with --apply reconciles in the mode. 2 when a path is missing (A is checked first) or
// cannot be registered, or both name one folder; with --apply, job_exit_status of the
// reconciliation; otherwise 0.
int cmd_compare(PilvarService& service, const cli::CompareArgs& args, cli::CliIo& io);

}  // namespace pilvar::commands

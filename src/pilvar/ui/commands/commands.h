// The headless commands of `pilvar` (discover, scan, report, ...) over the application
// service: each handler calls service operations, waits for the jobs it starts by polling
// the job state, prints plain text and returns the exit status. register_commands puts them
// into the command-line registry, each constructing and closing its own service.
//
// Thread-safety: main thread only, like the command line itself.
#pragma once

#include <chrono>
#include <iosfwd>

#include "pilvar/services/app_service.h"
#include "pilvar/ui/cli/handlers.h"

namespace pilvar::commands {

using services::PilvarService;

// How often _run_and_wait redraws its progress line.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{300};

// Waits for the job that `started` reports on, redrawing one progress line on `out`, then
// prints the job's final message. Prints "A job is already running." when it did not start.
// Never prints the job's error separately: the final message says what happened.
void _run_and_wait(bool started, PilvarService& service, std::ostream& out,
                   std::chrono::milliseconds poll = POLL_INTERVAL);

// Lists the mounted volumes; stores nothing. Returns 0.
int cmd_discover(PilvarService& service, const cli::DiscoverArgs& args, cli::CliIo& io);
// Registers the folder and scans it. 2 when the path is missing or cannot be registered;
// otherwise 0 whatever the scan's outcome.
int cmd_scan(PilvarService& service, const cli::ScanArgs& args, cli::CliIo& io);
// Prints the inventory summary. Returns 0.
int cmd_report(PilvarService& service, const cli::ReportArgs& args, cli::CliIo& io);
// Detects duplicates with the service's defaults, then prints the live group summary.
// Returns 0 whatever the job's outcome.
int cmd_dedupe(PilvarService& service, const cli::DedupeArgs& args, cli::CliIo& io);
// Extracts image metadata. Returns 0.
int cmd_media(PilvarService& service, const cli::MediaArgs& args, cli::CliIo& io);
// Plans the clean-up of exact duplicates and, with --apply and --yes, carries it out.
// 2 when --yes is missing for a plan with work, or --mode move lacks --dest; else 0.
// Throws std::invalid_argument for an unknown strategy or basis.
int cmd_dupes(PilvarService& service, const cli::DupesArgs& args, cli::CliIo& io);
// Writes a Clutter Report and prints its path. Returns 0; errors of writing propagate.
int cmd_clutter(PilvarService& service, const cli::ClutterArgs& args, cli::CliIo& io);

// Fills the command handlers this module implements into `handlers`.
void register_commands(cli::CommandHandlers& handlers);

}  // namespace pilvar::commands

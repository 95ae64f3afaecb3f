// What the `pilvar` command can run, as plain argument records, and the registry of
// functions that run them. This module only parses and dispatches; the layers above
// (the command implementations over the application service, the desktop launcher, the
// server and its password store) fill CommandHandlers in before main_dispatch runs.
// A handler left empty answers "'<word>' is not available in this build yet." with
// status 1.
//
// Thread-safety: fill the registry on the main thread before dispatching; it is not
// changed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pilvar::cli {

// The streams a command talks through (std::cin/cout/cerr in the program).
struct CliIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // A terminal descriptor behind `in` whose echo is turned off while a password is
  // typed; -1 when `in` is not a terminal.
  int terminal_fd = -1;
  // `out` is a terminal: progress redraws one line in place there, and is written as
  // occasional plain lines into a pipe or a file.
  bool out_is_terminal = false;
};

struct DiscoverArgs {};
struct ScanArgs {
  std::string path;
  bool full = false;
  std::vector<std::string> folders;  // --folder values in the order given
};
struct DedupeArgs {};
struct MediaArgs {};
struct DupesArgs {
  std::string keep = "newest";     // newest | oldest | shortest_path
  std::string basis = "modified";  // modified | capture
  bool apply = false;
  std::string mode = "trash";  // trash | move | delete
  std::optional<std::string> dest;
  bool yes = false;
};
struct ReportArgs {};
struct ClutterArgs {};
struct CompareArgs {
  std::string a;
  std::string b;
  std::string mode = "both";  // fill_a | fill_b | both
  bool apply = false;
};

// Re-verifies stored hashes of the given registered locations (none: all).
struct VerifyArgs {
  std::vector<std::string> paths;
};
struct CoverageArgs {};
// `role`: lists every location's role; `role PATH`: shows one; `role PATH ROLE`: sets it.
struct RoleArgs {
  std::optional<std::string> path;
  std::optional<std::string> role;  // master | onsite | offsite
};
struct SyncArgs {
  bool apply = false;
  bool yes = false;
};
struct LibraryArgs {
  enum class Action { list, create, build, merge };
  Action action = Action::list;
  std::string name;  // create: the new name; build: name or id; merge: the target
  std::string location;                    // create: the parent folder
  std::string strategy = "type_year_month";  // create: folder layout
  bool dedupe = true;                      // create, merge: --no-dedupe clears it
  std::optional<bool> sidecars;            // create: --sidecars / --no-sidecars
  bool estimate = false;                   // build: plan only
  std::vector<std::string> sources;        // merge: names or ids
  bool yes = false;                        // merge: confirm moving copies
};

using CliCommand = std::variant<DiscoverArgs, ScanArgs, DedupeArgs, MediaArgs, DupesArgs,
                                ReportArgs, ClutterArgs, CompareArgs, VerifyArgs, CoverageArgs,
                                RoleArgs, SyncArgs, LibraryArgs>;

// The sub-command word of a parsed command ("scan", "dupes", ...).
std::string command_name(const CliCommand& command);

struct ServeArgs {
  std::string host = "0.0.0.0";
  int port = 8765;
  std::string cert;  // PEM certificate chain for TLS; empty: plain HTTP
  std::string key;   // its PEM private key (given together with cert)
};

// A command handler: runs one command (constructing and closing its own service) and
// returns the exit status. Exceptions propagate to the caller of main_dispatch.
template <class Args>
using CommandHandler = std::function<int(const Args&, CliIo&)>;

struct CommandHandlers {
  CommandHandler<DiscoverArgs> discover;
  CommandHandler<ScanArgs> scan;
  CommandHandler<DedupeArgs> dedupe;
  CommandHandler<MediaArgs> media;
  CommandHandler<DupesArgs> dupes;
  CommandHandler<ReportArgs> report;
  CommandHandler<ClutterArgs> clutter;
  CommandHandler<CompareArgs> compare;
  CommandHandler<VerifyArgs> verify;
  CommandHandler<CoverageArgs> coverage;
  CommandHandler<RoleArgs> role;
  CommandHandler<SyncArgs> sync;
  CommandHandler<LibraryArgs> library;

  // The desktop form; returns when its window closes (0 when it ran normally).
  std::function<int()> gui;
  // The server form; returns when the server stops.
  CommandHandler<ServeArgs> serve;
  // Stores the server password under the support directory; throws on failure.
  std::function<void(const std::filesystem::path& support_dir, const std::string& password)>
      store_password;
};

// The process-wide registry that main_dispatch(argc, argv) uses.
CommandHandlers& registered_handlers();

}  // namespace pilvar::cli

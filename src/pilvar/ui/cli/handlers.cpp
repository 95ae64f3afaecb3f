/*
 * Maps a parsed command to its name by the type it holds, and keeps the one handler table that
 * callers fill and read.
 */
#include "pilvar/ui/cli/handlers.h"

namespace pilvar::cli {

namespace {
// There is no catch-all overload, so a new command type in the variant normally fails to compile
// until it gets a name here.
struct NameOf {
  std::string operator()(const DiscoverArgs&) const { return "discover"; }
  std::string operator()(const ScanArgs&) const { return "scan"; }
  std::string operator()(const DedupeArgs&) const { return "dedupe"; }
  std::string operator()(const MediaArgs&) const { return "media"; }
  std::string operator()(const DupesArgs&) const { return "dupes"; }
  std::string operator()(const ReportArgs&) const { return "report"; }
  std::string operator()(const ClutterArgs&) const { return "clutter"; }
  std::string operator()(const CompareArgs&) const { return "compare"; }
  std::string operator()(const VerifyArgs&) const { return "verify"; }
  std::string operator()(const CoverageArgs&) const { return "coverage"; }
  std::string operator()(const RoleArgs&) const { return "role"; }
  std::string operator()(const SyncArgs&) const { return "sync"; }
  std::string operator()(const LibraryArgs&) const { return "library"; }
};
}  // namespace

std::string command_name(const CliCommand& command) {
  return std::visit(NameOf{}, command);
}

// Built on the first call, which avoids static initialisation order problems; the returned
// reference is shared and mutable, with no lock around later changes.
CommandHandlers& registered_handlers() {
  static CommandHandlers handlers;
  return handlers;
}

}  // namespace pilvar::cli

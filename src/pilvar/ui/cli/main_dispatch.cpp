/*
 * Turns the process arguments into one handler call and an exit status. main_dispatch collects the
 * strings and the standard streams, dispatch picks a form by the first word, and the headless form
 * goes through parse_cli into a CliCommand that Runner routes to its registered function. Parsing
 * comes before the handler lookup, so a usage error keeps its own status even when that handler is
 * empty. Exceptions from handlers travel up through dispatch and become an error line and status 1
 * in main_dispatch.
 */
#include "pilvar/ui/cli/main_dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>

#include "pilvar/config/paths.h"
#include "pilvar/ui/cli/parser.h"
#include "pilvar/ui/cli/password_prompt.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::cli {
namespace fs = std::filesystem;

namespace {

// Tests the std::function before calling it, because invoking an empty one throws
// std::bad_function_call instead of giving the user an answer.
template <class Args>
int call(const CommandHandler<Args>& handler, const Args& args, std::string_view word, CliIo& io) {
  if (!handler) return not_available(word, io);
  return handler(args, io);
}

// Has one overload per alternative of CliCommand, so adding a record to the variant without a line
// here stops std::visit from compiling. It holds references only and is built for the length of
// one visit.
struct Runner {
  const CommandHandlers& h;
  CliIo& io;
  int operator()(const DiscoverArgs& a) const { return call(h.discover, a, "discover", io); }
  int operator()(const ScanArgs& a) const { return call(h.scan, a, "scan", io); }
  int operator()(const DedupeArgs& a) const { return call(h.dedupe, a, "dedupe", io); }
  int operator()(const MediaArgs& a) const { return call(h.media, a, "media", io); }
  int operator()(const DupesArgs& a) const { return call(h.dupes, a, "dupes", io); }
  int operator()(const ReportArgs& a) const { return call(h.report, a, "report", io); }
  int operator()(const ClutterArgs& a) const { return call(h.clutter, a, "clutter", io); }
  int operator()(const CompareArgs& a) const { return call(h.compare, a, "compare", io); }
  int operator()(const VerifyArgs& a) const { return call(h.verify, a, "verify", io); }
  int operator()(const CoverageArgs& a) const { return call(h.coverage, a, "coverage", io); }
  int operator()(const RoleArgs& a) const { return call(h.role, a, "role", io); }
  int operator()(const SyncArgs& a) const { return call(h.sync, a, "sync", io); }
  int operator()(const LibraryArgs& a) const { return call(h.library, a, "library", io); }
};

}  // namespace

int not_available(std::string_view word, CliIo& io) {
  io.err << "'" << word << "' is not available in this build yet." << std::endl;
  return 1;
}

// The match is exact and case-sensitive, and only the first word counts: "scan" gives false, while
// "Scan" or "photos scan" gives true.
bool _wants_gui(const std::vector<std::string>& args) {
  if (args.empty() || args.front() == "gui") return true;
  return std::find(CLI_COMMANDS.begin(), CLI_COMMANDS.end(), args.front()) == CLI_COMMANDS.end();
}

int _serve(const std::vector<std::string>& args, const CommandHandlers& handlers, CliIo& io) {
  const ParsedServe parsed = parse_serve(args, io.out, io.err);
  if (!parsed.args) return parsed.status;
  return call(handlers.serve, *parsed.args, "serve", io);
}

int _set_password(const std::string& program, const fs::path& support_dir,
                  const CommandHandlers& handlers, CliIo& io) {
  // Checked before the prompts, so nobody types a password that could not be stored.
  if (!handlers.store_password) return not_available("set-password", io);
  const std::optional<std::string> first = read_password("New Pilvar server password: ", io);
  if (!first || first->empty()) {
    io.out << "Aborted \u2014 empty password." << std::endl;
    return 1;
  }
  // The two answers are compared as typed, without trimming: "secret" and "secret " do not match.
  const std::optional<std::string> second = read_password("Confirm password: ", io);
  if (!second || *second != *first) {
    io.out << "Passwords did not match." << std::endl;
    return 1;
  }
  // The directory is made only once both answers agree, so an aborted attempt leaves nothing on
  // disk. The error code decides, not the return value, which is false when the directory already
  // exists.
  std::error_code ec;
  fs::create_directories(support_dir, ec);
  if (ec) throw fs::filesystem_error("cannot create directory", support_dir, ec);
  handlers.store_password(support_dir, *first);
  io.out << "Server password set. Start the server with: " << program << " serve" << std::endl;
  return 0;
}

int run_command(const CliCommand& command, const CommandHandlers& handlers, CliIo& io) {
  return std::visit(Runner{handlers, io}, command);
}

int run_cli(const std::vector<std::string>& args, const CommandHandlers& handlers, CliIo& io) {
  const ParsedCli parsed = parse_cli(args, io.out, io.err);
  if (!parsed.command) return parsed.status;
  return run_command(*parsed.command, handlers, io);
}

int dispatch(const std::string& program, const std::vector<std::string>& args,
             const CommandHandlers& handlers, CliIo& io) {
  // `serve` and `set-password` are not in CLI_COMMANDS, so both must be handled before _wants_gui,
  // which would send them to the desktop form.
  if (!args.empty() && args.front() == "serve") {
    return _serve(std::vector<std::string>(args.begin() + 1, args.end()), handlers, io);
  }
  if (!args.empty() && args.front() == "set-password") {
    return _set_password(program, AppPaths::resolve().support_dir, handlers, io);
  }
  if (_wants_gui(args)) {
    if (!handlers.gui) return not_available("gui", io);
    return handlers.gui();
  }
  return run_cli(args, handlers, io);
}

int main_dispatch(int argc, char** argv) {
  // A process can be started with no arguments at all, not even its own name; the fixed name then
  // stands in for messages.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "pilvar";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CliIo io{std::cin, std::cout, std::cerr, STDIN_FILENO, ::isatty(STDOUT_FILENO) == 1};
  try {
    return dispatch(program, args, registered_handlers(), io);
  } catch (const std::exception& e) {
    // Flushes ordinary output first so that it comes before the error line when both streams go to
    // the same place.
    std::cout.flush();
    std::cerr << program << ": error: " << terminal_safe(e.what()) << std::endl;
    return 1;
  }
}

}  // namespace pilvar::cli

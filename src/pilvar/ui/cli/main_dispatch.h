// Entry of the `pilvar` command: the first argument chooses between the desktop form,
// the server form, the server-password prompt and the headless commands.
//
//   serve ...       -> _serve (its own options; the server handler)
//   set-password    -> _set_password (further arguments ignored)
//   nothing, `gui`, or any first word outside CLI_COMMANDS -> the desktop form
//   one of CLI_COMMANDS -> run_cli
//
// Thread-safety: main thread only.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pilvar/ui/cli/handlers.h"

namespace pilvar::cli {

// The first words that reach the command-line parser.
inline constexpr std::array<std::string_view, 14> CLI_COMMANDS = {
    "scan",     "dupes",  "media", "dedupe", "report", "clutter", "compare",
    "discover", "verify", "coverage", "role", "sync",  "library", "--version"};

// The process entry: dispatches argv with registered_handlers() and the standard
// streams. An exception that escapes a handler is printed to standard error and gives
// status 1.
int main_dispatch(int argc, char** argv);

// The dispatch itself. `program` is how the user called us (argv[0]); `args` are the
// arguments after it. Exceptions from handlers propagate.
int dispatch(const std::string& program, const std::vector<std::string>& args,
             const CommandHandlers& handlers, CliIo& io);

// True for no arguments, `gui`, or a first word that is not in CLI_COMMANDS.
bool _wants_gui(const std::vector<std::string>& args);

// `pilvar serve [--host H] [--port N]`: parses and runs the server handler.
int _serve(const std::vector<std::string>& args, const CommandHandlers& handlers, CliIo& io);

// Prompts twice for the server password and stores it under `support_dir`
// (status 0), or explains why not (status 1).
int _set_password(const std::string& program, const std::filesystem::path& support_dir,
                  const CommandHandlers& handlers, CliIo& io);

// Parses a headless command and runs its handler. Usage errors give 2 before anything
// runs; --version and help give 0.
int run_cli(const std::vector<std::string>& args, const CommandHandlers& handlers, CliIo& io);

// Runs one parsed command through its handler.
int run_command(const CliCommand& command, const CommandHandlers& handlers, CliIo& io);

// "'<word>' is not available in this build yet." on io.err; status 1.
int not_available(std::string_view word, CliIo& io);

}  // namespace pilvar::cli

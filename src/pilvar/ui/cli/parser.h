// The command-line grammar of `pilvar <command>` and `pilvar serve`, built on CLI11.
// Parsing decides everything before any command runs: a command to run, or an exit
// status already settled (help and --version print and give 0; a usage error prints the
// usage and an error line to the error stream and gives 2).
//
// Thread-safety: pure functions apart from writing to the given streams.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/ui/cli/handlers.h"

namespace pilvar::cli {

struct ParsedCli {
  std::optional<CliCommand> command;  // set when a command is to run
  int status = 0;                     // the exit status when no command is set
};

// Parses the arguments after the program name ("scan", "/x", "--full", ...). Without a
// sub-command it prints the help text to `out` and gives status 0.
ParsedCli parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The folder layouts `library create --strategy` offers, in the order the help lists them.
const std::vector<std::string>& library_strategy_choices();

struct ParsedServe {
  std::optional<ServeArgs> args;
  int status = 0;
};

// Parses the arguments after `serve` (program name in usage: "pilvar serve").
ParsedServe parse_serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pilvar::cli

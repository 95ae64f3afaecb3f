// Reading a password from the user without showing it.
//
// Thread-safety: call from the main thread only (changes terminal modes and, while the
// prompt is open, the SIGINT/SIGTERM/SIGHUP dispositions).
#pragma once

#include <optional>
#include <string>

#include "pilvar/ui/cli/handlers.h"

namespace pilvar::cli {

// Writes `prompt` to io.err, then reads one line from io.in. When io.terminal_fd is a
// terminal its echo is off while the line is typed (restored afterwards, also when the
// process is interrupted) and a line end is written after it, standing in for the
// Enter that was not echoed. Returns the line without its line end, or nullopt at end
// of input.
std::optional<std::string> read_password(const std::string& prompt, CliIo& io);

}  // namespace pilvar::cli

/*
 * Prints a prompt and reads one line while a scoped guard keeps the terminal's echo off. The guard
 * saves the old mode and the descriptor in file globals, because a signal handler can reach
 * nothing else, so two prompts must not be open at once. Leaving the scope restores the mode
 * before the line end is written.
 */
#include "pilvar/ui/cli/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <istream>
#include <ostream>

namespace pilvar::cli {
namespace {

// What the signal handler needs to give the terminal its echo back.
int g_echo_fd = -1;
termios g_saved_mode{};

extern "C" void restore_echo_and_reraise(int sig) {
  if (g_echo_fd >= 0) tcsetattr(g_echo_fd, TCSANOW, &g_saved_mode);
  // The signal stays blocked while its handler runs, so the raised one is delivered after the
  // return and then takes the default action.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Turns echo off for its lifetime; does nothing when fd is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (fd < 0 || !isatty(fd) || tcgetattr(fd, &g_saved_mode) != 0) return;
    // Set before the handlers go in, so a signal arriving right after finds both the mode and the
    // descriptor.
    g_echo_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = restore_echo_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &old_[i]);
    termios quiet = g_saved_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (g_echo_fd < 0) return;
    tcsetattr(g_echo_fd, TCSAFLUSH, &g_saved_mode);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
    g_echo_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[3]{};
  bool active_ = false;
};

}  // namespace

std::optional<std::string> read_password(const std::string& prompt, CliIo& io) {
  io.err << prompt << std::flush;
  std::string line;
  bool got = false;
  bool echo_was_off = false;
  {
    EchoOff quiet(io.terminal_fd);
    echo_was_off = quiet.active();
    got = static_cast<bool>(std::getline(io.in, line));
  }
  if (echo_was_off) io.err << '\n' << std::flush;
  // An empty line is still a line and comes back as an empty string.
  if (!got) return std::nullopt;
  return line;
}

}  // namespace pilvar::cli

#include "pilvar/ui/launcher/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace pilvar::ui {
namespace {

// The write end of the live instance's pipe, for the handler; whether a stop was asked.
std::atomic<int> g_signal_pipe{-1};
std::atomic<bool> g_stopping{false};

// A byte for a signal, a different one for the destructor's "stop watching".
constexpr char SIGNALLED = 's';
constexpr char QUIT = 'q';

extern "C" void on_stop_signal(int sig) {
  if (g_stopping.exchange(true)) {
    // A second Ctrl+C while the first is still stopping ends the process at once.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &SIGNALLED, 1);
  }
  errno = saved;
}

}  // namespace

StopOnSignals::StopOnSignals(std::function<void()> stop) : stop_(std::move(stop)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  g_stopping.store(false);
  g_signal_pipe.store(pipe_[1]);
  watcher_ = std::thread([this] {
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(pipe_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == QUIT) return;
      if (stop_) stop_();
      return;
    }
  });
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
}

StopOnSignals::~StopOnSignals() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_signal_pipe.store(-1);
  [[maybe_unused]] const ssize_t n = ::write(pipe_[1], &QUIT, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace pilvar::ui

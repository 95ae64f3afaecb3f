#include "pilvar/ui/launcher/external_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace pilvar::ui {
namespace {

// How long to wait for the opener to report failure; a browser it started may keep it
// running for much longer, which counts as success.
constexpr auto OPENER_VERDICT_WAIT = std::chrono::seconds(3);

}  // namespace

bool open_in_browser(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  std::string program = "xdg-open";
  std::string argument = url;
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + OPENER_VERDICT_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return true;  // already reaped elsewhere
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Still running: reap it whenever it exits, without holding up the caller.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace pilvar::ui

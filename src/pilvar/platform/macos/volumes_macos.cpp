// macOS volumes: the directories in /Volumes, UUIDs from `diskutil info -plist`.
#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "pilvar/platform/volumes.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp so that the
// child inherits this process's environment.
extern char** environ;

namespace pilvar::platform {

namespace {

namespace fs = std::filesystem;

const char* const VOLUMES_DIR = "/Volumes";
constexpr std::chrono::seconds DISKUTIL_TIMEOUT{5};

// Runs argv (looked up on PATH) and returns its standard output, or null when it cannot be
// started, exits non-zero, or does not finish within `limit` (it is then killed).
std::optional<std::string> run_captured(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The pointers borrow the strings in `args`, which outlive the spawn call, and the closing null
  // marks the end of the list for the child.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's copy of the write end has to be closed before reading starts. While it stayed
  // open the pipe could never report end of file, and the loop below would run until the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {  // not on PATH, or could not start
    ::close(fds[0]);
    return std::nullopt;
  }

  std::string out;
  bool timed_out = false;
  // The deadline is fixed once, so output that trickles in cannot extend it: with a limit of 5000
  // ms, a pass that starts after 1200 ms polls for at most 3800.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as expired. Stopping here
    // also keeps a negative value away from poll, which would take it as "wait forever".
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    // The poll flags need no inspection: a hang-up also wakes poll, and read then returns 0, which
    // ends the loop.
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // The kill comes before waitpid, which would otherwise wait for a child that is still running.
  // The wait happens on every path from here, so that no zombie remains.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// `dict` must be a dictionary node. libplist hands out an allocated copy of the string, which is
// freed here once copied. An empty value counts as absent, which lets volume_uuid move on to its
// second key.
std::optional<std::string> plist_string(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string s = value;
  std::free(value);
  if (s.empty()) return std::nullopt;
  return s;
}

class MacVolumes final : public Volumes {
 public:
  std::vector<fs::path> volume_roots() const override {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(VOLUMES_DIR, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code ec2;
      // The boot volume's alias in /Volumes is a link; an unreadable entry is left out.
      fs::file_status st = it->symlink_status(ec2);
      if (ec2 || fs::is_symlink(st) || !fs::is_directory(st)) continue;
      out.push_back(it->path());
    }
    // A directory iterator promises no order, so this sort is what gives callers the plain text
    // order.
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
  }

  std::optional<VolumeSpace> space(const fs::path& path) const override {
    return statvfs_space(path);
  }

  std::optional<std::string> volume_uuid(const fs::path& path) const override {
    // Each argument reaches the program as it is, with no shell between, so a volume name with
    // spaces needs no quoting. Every call starts a process and can block for up to
    // DISKUTIL_TIMEOUT.
    auto out =
        run_captured({"diskutil", "info", "-plist", path.string()},
                     std::chrono::duration_cast<std::chrono::milliseconds>(DISKUTIL_TIMEOUT));
    if (!out || out->empty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(out->data(), static_cast<uint32_t>(out->size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::string> id;
    // `id` holds its own copy of the text, so it stays valid after plist_free releases the whole
    // tree.
    if (plist_get_node_type(root) == PLIST_DICT) {
      id = plist_string(root, "VolumeUUID");
      if (!id) id = plist_string(root, "DiskUUID");
    }
    plist_free(root);
    return id;
  }

  bool is_removable(const fs::path& path) const override {
    // Searching backwards from position 0 tests the prefix only. "/Volumes/Disk/Photos" matches,
    // while "/Volumes" and "/VolumesX/a" do not because of the closing slash.
    return path.native().rfind("/Volumes/", 0) == 0;
  }

  std::string boot_volume_label() const override { return "Macintosh HD"; }
};

}  // namespace

const Volumes& system_volumes() {
  static const MacVolumes volumes;
  return volumes;
}

}  // namespace pilvar::platform

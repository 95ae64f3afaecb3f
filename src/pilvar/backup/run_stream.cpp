/*
 * Starts a tool with its output on a pipe, cuts that output into clean lines for a callback, and
 * waits for the tool to end. run_stream spawns the tool as leader of a new process group, records
 * the group in a set guarded by a mutex, and loops over poll and read until the output ends or the
 * caller cancels. It then reaps the tool and removes the group from the set.
 * terminate_running_tools kills the groups still recorded there.
 */
#include "pilvar/backup/run_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pilvar::backup {

namespace {

std::mutex& groups_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& running_groups() {
  static std::set<pid_t> groups;
  return groups;
}

void register_group(pid_t pgid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(terminate_running_tools); });
  std::lock_guard<std::mutex> lock(groups_mutex());
  running_groups().insert(pgid);
}

void forget_group(pid_t pgid) {
  std::lock_guard<std::mutex> lock(groups_mutex());
  running_groups().erase(pgid);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // Bounds for the second byte. The narrower ones below shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4): E0 80 80 fails because 80 is below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test must come before the bytes
  // after the first are read.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Ends one line: trims it, passes it on unless it is empty, and clears the buffer for the next.
// The "\n" of a "\r\n" pair therefore finds an empty buffer and produces no call.
void deliver(std::string& line, const std::function<void(const std::string&)>& on_line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                           line.back() == '\n')) {
    line.pop_back();
  }
  if (!line.empty() && on_line) on_line(valid_utf8(line));
  line.clear();
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character after a broken sequence is kept: E2 82 41
      // gives two replacement characters and then "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool on_search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty()) return false;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty element of the search path means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

void terminate_running_tools() {
  std::lock_guard<std::mutex> lock(groups_mutex());
  // A negative id addresses the whole process group, so the tool's children in it are killed too.
  for (pid_t g : running_groups()) ::kill(-g, SIGKILL);
  running_groups().clear();
}

int run_stream(const std::vector<std::string>& argv,
               const std::function<void(const std::string&)>& on_line,
               const std::function<bool()>& cancelled, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_stream: no program");
  int fds[2];
  // Close-on-exec keeps tools started by other threads from inheriting this pipe; a stray write
  // end there would delay the end of output. The duplicates on 1 and 2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // A tool that asks for input gets end of file at once and cannot wait on the program's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own process id, which is why kill with -pid
  // reaches the group later.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Signals blocked or ignored in this program would otherwise stay so in the tool, and SIGTERM
  // might not stop it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The process's environment with the options' entries in place of their names.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The "=" is part of the comparison, so an option "PATH_X=1" does not replace the entry for
    // "PATH".
    for (const std::string& o : options.env) replaced = replaced || o.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const std::string& o : options.env) env_text.push_back(o);
  std::vector<char*> envp;
  // Taken only after env_text is complete, because growing that vector could move the strings
  // these pointers refer to.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The spawn call returns its error number directly, so the message below is made from rc and not
  // from errno.
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("Could not start " + argv[0] + ": " + std::strerror(rc));
  }
  register_group(pid);

  bool stopped = false;
  std::string line;
  char buf[8192];
  bool open = true;
  while (open) {
    if (cancelled && cancelled()) {
      stopped = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The timeout bounds how long a silent tool can delay the next stop test.
    const int ready = ::poll(&p, 1, static_cast<int>(options.poll.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // End of output comes only when all write ends are closed, including those held by the tool's
    // children.
    if (n == 0) {
      open = false;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      // A carriage return ends a line too, so progress text redrawn in place arrives piece by
      // piece: "10%\r20%\n" gives two lines.
      if (buf[i] == '\n' || buf[i] == '\r') {
        deliver(line, on_line);
        // One read can hold many lines, so the stop test is asked after each. Clearing open ends
        // the outer loop, which the break alone would not.
        if (cancelled && cancelled()) {
          stopped = true;
          open = false;
          break;
        }
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  // Passes on a last line that had no newline; after a stop the partial line is dropped.
  if (!stopped) deliver(line, on_line);
  ::close(fds[0]);

  int status = 0;
  if (stopped) {
    ::kill(-pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + options.grace;
    // Waits without reaping: while the leader is not reaped its id cannot be reused, so
    // the group kill below cannot reach anyone else.
    while (std::chrono::steady_clock::now() < until) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The group's other members (rsync's receiver, a script's children) go too.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_group(pid);
    return -1;
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  forget_group(pid);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A tool killed by signal 9 gives 137, as a shell would report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace pilvar::backup

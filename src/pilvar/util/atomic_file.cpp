/*
 * Replaces a file through a temporary sibling: create, write, flush, close, rename, in that order.
 * Once the sibling exists, a failing system call is noted in err and what instead of thrown at
 * once, so the descriptor is closed and the sibling removed before fail throws.
 */
#include "pilvar/util/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace pilvar {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Opens a fresh temporary file beside `path`; retries on the unlikely name clash.
int open_temporary(const fs::path& path, mode_t mode, fs::path& temp) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = path;
    temp += fmt::format(".tmp-{}-{:08x}", static_cast<long>(getpid()), rd());
    // O_EXCL turns an existing name into EEXIST, the one error that leads to another random
    // suffix.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) fail(errno, "cannot create " + temp.string());
  }
  fail(EEXIST, "cannot create a temporary file beside " + path.string());
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), "cannot create " + path.parent_path().string());
  }
  fs::path temp;
  const int fd = open_temporary(path, mode, temp);
  int err = 0;
  std::string what;
  size_t done = 0;
  while (err == 0 && done < content.size()) {
    // A write may take fewer bytes than offered: if 4 of 10 go out, done is 4 and the next pass
    // offers the other 6.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      what = "cannot write " + temp.string();
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // Flushing comes before the rename, so that after a crash the target's name does not stand for
  // content that never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    what = "cannot flush " + temp.string();
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    what = "cannot close " + temp.string();
  }
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    what = "cannot replace " + path.string();
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    fail(err, what);
  }
}

}  // namespace pilvar

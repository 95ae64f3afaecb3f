#include "pilvar/util/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pilvar/util/timeout.h"

namespace pilvar {
namespace {

[[noreturn]] void throw_fs_error(const char* what, const std::string& path, int err) {
  throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                          std::error_code(err, std::generic_category()));
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : path_(path.native()) {
  // O_NONBLOCK: a FIFO (or a device) found where a file was inventoried would otherwise
  // block the open itself until a writer appears. What was opened is checked on the
  // descriptor, so nothing can be swapped in between a check and the open.
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  do {
    // O_NOATIME keeps hashing from dirtying inodes; only an owner (or CAP_FOWNER) may ask
    // for it, so fall back to a plain open on EPERM.
    fd_ = ::open(path_.c_str(), flags | O_NOATIME);
    if (fd_ < 0 && errno == EPERM) fd_ = ::open(path_.c_str(), flags);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw_fs_error("cannot open file for hashing", path, errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    throw_fs_error("cannot read file status", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw_fs_error("not a regular file; not read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  // Reads of a regular file then behave as ever (some network file systems honour the flag).
  const int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
}

ReadOnlyFile::~ReadOnlyFile() {
  ::close(fd_);
}

std::uint64_t ReadOnlyFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_fs_error("cannot read file status", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t ReadOnlyFile::read_some(void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got > 0) note_io_progress();
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_fs_error("cannot read file", path_, errno);
  }
}

std::size_t ReadOnlyFile::read_at(void* buf, std::size_t n, off_t offset) {
  auto* bytes = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, bytes + done, n - done, offset + static_cast<off_t>(done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("cannot read file", path_, errno);
    }
    done += static_cast<std::size_t>(got);
    note_io_progress();
  }
  return done;
}

void ReadOnlyFile::advise_sequential() {
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

}  // namespace pilvar

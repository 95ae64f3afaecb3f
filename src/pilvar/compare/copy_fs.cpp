#include "pilvar/compare/copy_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pilvar/util/digest.h"
#include "pilvar/util/hashing.h"

namespace pilvar::compare {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::error_code write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Copies until end of file. `expected` is the size the source had when opened: a read
// that brings the copy to it and was short of a whole buffer ends the copy without the
// extra read that would only report the end (for most files, their one read). A source
// that grows meanwhile is caught by the caller, which compares its status before and after.
std::error_code stream_copy(int in, int out, std::size_t read_size, std::uint64_t expected,
                            Sha256& digest, const std::function<bool()>& cancel) {
  // One buffer per thread for every copy: a fresh one per file would cost more to clear
  // than a small file costs to copy.
  thread_local std::vector<char> buffer;
  const std::size_t want = read_size > 0 ? read_size : DEFAULT_HASH_READ_SIZE;
  if (buffer.size() != want) {
    buffer.resize(want);
    buffer.shrink_to_fit();
  }
  std::uint64_t copied = 0;
  for (;;) {
    if (cancel && cancel()) return std::make_error_code(std::errc::operation_canceled);
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return {};
    digest.update(buffer.data(), static_cast<std::size_t>(got));
    if (auto ec = write_all(out, buffer.data(), static_cast<std::size_t>(got))) return ec;
    copied += static_cast<std::uint64_t>(got);
    if (copied == expected && static_cast<std::size_t>(got) < buffer.size()) return {};
  }
}

}  // namespace

std::error_code CopyFileSystem::make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return last_error();
  return {};
}

std::error_code CopyFileSystem::available_bytes(const fs::path& path, std::int64_t& out) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return last_error();
  out = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  return {};
}

std::error_code CopyFileSystem::copy_hashed(const fs::path& src, const fs::path& dst,
                                            std::size_t read_size, std::string& sha256,
                                            const std::function<bool()>& cancel, bool flush) {
  Fd in(open_retry(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (in.get() < 0) return last_error();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
  const std::size_t want = read_size > 0 ? read_size : DEFAULT_HASH_READ_SIZE;
  if (static_cast<std::uint64_t>(st.st_size) > want) {
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // only files longer than a read
  }

  Fd out(open_retry(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                    0600));
  if (out.get() < 0) return last_error();
  Sha256 digest;
  std::error_code ec = stream_copy(in.get(), out.get(), read_size,
                                   static_cast<std::uint64_t>(st.st_size), digest, cancel);
  if (!ec) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0 ||
        ::futimens(out.get(), times) != 0) {
      ec = last_error();
    }
  }
  if (!ec && flush && ::fsync(out.get()) != 0) ec = last_error();
  if (!ec && out.close() != 0) ec = last_error();
  if (ec) {
    out.close();
    ::unlink(dst.c_str());  // ours: created exclusively above
    return ec;
  }
  sha256 = digest.hex_digest();
  return {};
}

std::error_code CopyFileSystem::sync_volume(const fs::path& path) {
  Fd dir(open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return last_error();
  if (::syncfs(dir.get()) != 0) return last_error();
  return {};
}

std::error_code CopyFileSystem::hash_file(const fs::path& path, std::size_t read_size,
                                          std::string& sha256) {
  try {
    sha256 = full_hash(path, read_size);
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

CopyFileSystem& real_copy_file_system() {
  static CopyFileSystem instance;
  return instance;
}

bool is_disk_full(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device ||
         (ec.category() == std::generic_category() && ec.value() == EDQUOT);
}

}  // namespace pilvar::compare

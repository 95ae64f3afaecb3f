// Linux implementation of the file-system interface: POSIX calls, renameat2 for
// exclusive renames and GIO for the freedesktop Trash.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pilvar/platform/fs.h"

namespace pilvar::platform {
namespace {

namespace fs = std::filesystem;

// Values of the generic category are errno numbers, so results compare directly with std::errc:
// ENOENT equals no_such_file_or_directory.
std::error_code errno_code(int err) {
  return {err, std::generic_category()};
}
// Call this right after the failing call; any library call in between may change errno.
std::error_code last_error() {
  return errno_code(errno);
}

double seconds_of(const struct timespec& ts) {
  // The same arithmetic as the stored times: whole seconds plus nanoseconds * 1e-9.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Widening before the multiplication keeps the product in 64 bits: 1700000000 s and 123456789 ns
// give 1700000000123456789. The range ends in the year 2262.
std::int64_t nanoseconds_of(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Shared by the three stat variants so that they fill the same fields. Times are stored both as
// double seconds and as exact nanoseconds, and st_blocks counts units of 512 bytes. Linux's struct
// stat has no flags member, hence the constant 0.
void fill(const struct stat& st, FileStat& out) {
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime = seconds_of(st.st_mtim);
  out.ctime = seconds_of(st.st_ctim);
  out.mtime_ns = nanoseconds_of(st.st_mtim);
  out.ctime_ns = nanoseconds_of(st.st_ctim);
  out.mode = st.st_mode;
  out.nlink = st.st_nlink;
  out.blocks = st.st_blocks;
  out.flags = 0;
}

// Unknown means that the file system did not report a type, so a caller has to stat the entry.
// Pipes, sockets and devices become other.
FileType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return FileType::regular;
    case DT_DIR:
      return FileType::directory;
    case DT_LNK:
      return FileType::symlink;
    case DT_UNKNOWN:
      return FileType::unknown;
    default:
      return FileType::other;
  }
}

// Sole owner of a descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close error (a deferred write error on some file systems).
  int close() {
    int rc = ::close(fd_);
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a descriptor that another thread has just been given.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Copies the whole content; copy_file_range lets the kernel clone or copy server-side and
// falls back to read/write where it cannot work between these two files.
std::error_code copy_content(int in, int out) {
  bool kernel_copy = true;
  static constexpr std::size_t BUF_SIZE = std::size_t{1} << 20;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (kernel_copy) {
      // Null offsets make the kernel advance both files' own positions, so the fallback can resume
      // where this stopped. Each call may copy less than the 1 GiB requested, so the loop runs
      // until it returns 0.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These errors mean that the kernel cannot copy between this pair of files. Others, such as
      // ENOSPC or EIO, would hit read/write as well and end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return last_error();
      }
      kernel_copy = false;  // read/write from the current offsets on
      buf.reset(new char[BUF_SIZE]);
    }
    ssize_t got = ::read(in, buf.get(), BUF_SIZE);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may accept only part of the buffer: if 4096 of 1048576 bytes are taken, the next round
    // starts at offset 4096 with 1044480 left.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buf.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += put;
    }
  }
}

// GError codes have meaning only within their domain, so a foreign domain, like an unlisted code,
// becomes EIO.
std::error_code gio_error_code(const GError* error) {
  if (error == nullptr || error->domain != G_IO_ERROR) return errno_code(EIO);
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
      return errno_code(ENOENT);
    case G_IO_ERROR_EXISTS:
      return errno_code(EEXIST);
    case G_IO_ERROR_IS_DIRECTORY:
      return errno_code(EISDIR);
    case G_IO_ERROR_NOT_DIRECTORY:
      return errno_code(ENOTDIR);
    case G_IO_ERROR_NOT_EMPTY:
      return errno_code(ENOTEMPTY);
    case G_IO_ERROR_PERMISSION_DENIED:
      return errno_code(EACCES);
    case G_IO_ERROR_NOT_SUPPORTED:
      return errno_code(ENOTSUP);
    case G_IO_ERROR_NO_SPACE:
      return errno_code(ENOSPC);
    case G_IO_ERROR_READ_ONLY:
      return errno_code(EROFS);
    case G_IO_ERROR_BUSY:
      return errno_code(EBUSY);
    case G_IO_ERROR_FILENAME_TOO_LONG:
      return errno_code(ENAMETOOLONG);
    case G_IO_ERROR_INVALID_FILENAME:
      return errno_code(EINVAL);
    case G_IO_ERROR_TOO_MANY_LINKS:
      return errno_code(EMLINK);
    case G_IO_ERROR_CANCELLED:
      return errno_code(ECANCELED);
    default:
      return errno_code(EIO);
  }
}

}  // namespace

// Old entries are dropped first, even if the directory cannot be opened. If reading fails midway,
// the entries found so far stay in the list beside the returned error.
std::error_code FileSystem::list_dir(const fs::path& dir, std::vector<DirEntry>& entries) {
  entries.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return last_error();
  std::error_code ec;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because the code in between may have set it.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) ec = last_error();
      break;
    }
    const char* n = e->d_name;
    // Skips exactly "." and ".."; hidden names such as ".git" or "..x" are kept.
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entries.push_back(DirEntry{n, type_of(e->d_type)});
  }
  ::closedir(d);
  return ec;
}

std::error_code FileSystem::stat(const fs::path& path, FileStat& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  fill(st, out);
  return {};
}

std::error_code FileSystem::stat_at(const DirHandle& dir, const std::string& name, FileStat& out,
                                    bool follow) {
  if (!dir.is_open()) return errno_code(EBADF);
  struct stat st;
  // A relative name is looked up from the open directory itself, so the result does not depend on
  // the directory's path staying the same.
  if (::fstatat(dir.native(), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  fill(st, out);
  return {};
}

std::error_code FileSystem::lstat(const fs::path& path, FileStat& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  fill(st, out);
  return {};
}

// The source is opened and checked before the target is created, so a bad source leaves nothing
// behind. After creation, any failed step removes the partial target.
std::error_code FileSystem::copy_file_exclusive(const fs::path& src, const fs::path& dst,
                                                CopyMetadata metadata) {
  Fd in(open_retry(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return last_error();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);

  // O_EXCL: a file that appeared at the target after any earlier check is never clobbered.
  Fd out(open_retry(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (out.get() < 0) return last_error();

  std::error_code ec = copy_content(in.get(), out.get());
  if (!ec && metadata == CopyMetadata::mode_and_times) {
    // These times were read before the copy began. They are applied after the content because each
    // write would update the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // fchmod is not subject to the umask, and the mask drops the setuid, setgid and sticky bits.
    if (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::futimens(out.get(), times) != 0) {
      ec = last_error();
    }
  }
  if (!ec && ::fsync(out.get()) != 0) ec = last_error();
  // Closed explicitly because the destructor would discard the error. After this the reset below
  // has nothing left to close.
  if (!ec && out.close() != 0) ec = last_error();
  if (ec) {
    out.reset();
    ::unlink(dst.c_str());  // ours: created exclusively above
  }
  return ec;
}

std::error_code FileSystem::rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  // Saved now, because lstat below may overwrite errno while the directory case still has to
  // return this error.
  const int err = errno;
  // EINVAL/ENOSYS/ENOTSUP: the call or the flag is not supported here (older kernels,
  // some network and FUSE file systems). Anything else is a real answer.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return errno_code(err);
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return errno_code(err);  // directories cannot be hard-linked
  return detail::link_then_unlink(from, to);
}

// The file has both names between the two calls, so an interruption there leaves an extra name but
// loses no data.
std::error_code detail::link_then_unlink(const fs::path& from, const fs::path& to) {
  // link() fails with EEXIST on an existing target, so this never overwrites either.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    // Captured before the undo, whose own unlink could change errno.
    std::error_code ec = last_error();
    ::unlink(to.c_str());  // undo: leave the file under its old name only
    return ec;
  }
  return {};
}

// Unlink refuses directories, and for a symlink it removes the link and not its target.
std::error_code FileSystem::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileSystem::make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec;
}

std::error_code FileSystem::move_to_trash(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  // GLib sets the error only on failure, and it must be translated before it is freed.
  std::error_code ec = gio_error_code(error);
  g_error_free(error);
  return ec;
}

FileSystem& real_file_system() {
  static FileSystem instance;
  return instance;
}

}  // namespace pilvar::platform

#include "pilvar/library/library_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "pilvar/library/naming.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/timeout.h"

namespace pilvar::library {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  std::uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(HEX[v & 15]);
  return s;
}

// Creates a fresh temporary file beside `dst`; returns its path and descriptor.
std::error_code create_temp(const fs::path& dst, fs::path& temp, int& fd, mode_t mode = 0600) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = dst.parent_path() / (std::string(TEMP_PREFIX) + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return {};
    if (errno != EEXIST) return last_error();
  }
  return errno_code(EEXIST);
}

// Copies the whole content, telling the time-out guard of every block so that a deadline
// bounds a stall and not a long copy. copy_file_range lets the kernel share extents where
// the file system can; read/write takes over where it cannot work between these files.
std::error_code copy_content(int in, int out, std::size_t block) {
  bool kernel_copy = true;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{8} << 20, 0);
      if (n > 0) {
        note_io_progress();
        continue;
      }
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return last_error();
      }
      kernel_copy = false;
      buf.reset(new char[block]);
    }
    const ssize_t got = ::read(in, buf.get(), block);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    note_io_progress();
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buf.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += put;
    }
  }
}

// The guarded part of a copy: source opened, content copied into the open temporary file,
// flushed, and the source's permission bits and times applied.
std::error_code copy_into(const std::string& src, int out, std::size_t block) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
  if (auto ec = copy_content(in.get(), out, block)) return ec;
  ::fchmod(out, st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out, times);
  return {};
}

template <class F>
std::error_code guarded(double seconds, F fn) {
  try {
    return run_with_timeout(std::move(fn), seconds);
  } catch (const IOTimeout&) {
    return errno_code(ETIMEDOUT);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::exception&) {
    return errno_code(EIO);
  }
}

}  // namespace

bool is_disk_full(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}
bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }
bool is_permission(const std::error_code& ec) {
  return ec == std::errc::operation_not_permitted || ec == std::errc::permission_denied;
}

std::error_code LibraryIo::hash_file(const fs::path& path, std::string& hash) {
  auto out = std::make_shared<std::string>();
  const std::size_t block = read_size_;
  const std::string p = path.string();
  auto ec = guarded(io_timeout_, [out, p, block]() -> std::error_code {
    *out = full_hash(p, block);
    return {};
  });
  if (!ec) hash = *out;
  return ec;
}

std::error_code LibraryIo::copy_verified(const fs::path& src, const fs::path& dst,
                                         const std::optional<std::string>& expected_hash,
                                         std::string& hash) {
  if (exists(dst)) return errno_code(EEXIST);
  fs::path temp;
  int raw = -1;
  if (auto ec = create_temp(dst, temp, raw)) return ec;
  // The descriptor is shared with the guarded call, which may outlive this frame when it
  // stalls; it is closed by whichever side lets go of it last.
  auto fd = std::make_shared<Fd>(raw);
  const std::size_t block = read_size_;
  const std::string s = src.string();
  // One guarded call copies and reads the copy back: a hand-off to the guard's pool per
  // step would cost more than the work for small files.
  auto copied_hash = std::make_shared<std::string>();
  const std::string t = temp.string();
  std::error_code ec = guarded(io_timeout_, [fd, s, t, block, copied_hash]() -> std::error_code {
    if (auto cec = copy_into(s, fd->get(), block)) return cec;
    *copied_hash = full_hash(t, block);
    return {};
  });
  auto discard = [&](std::error_code why) {
    ::unlink(temp.c_str());
    return why;
  };
  if (ec) return discard(ec);
  const std::string copied = *copied_hash;
  if (expected_hash && copied != *expected_hash) return discard(errno_code(EIO));
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      // No exclusive rename here: a hard link fails on an existing target as well.
      if (::link(temp.c_str(), dst.c_str()) != 0) return discard(last_error());
      ::unlink(temp.c_str());
    } else {
      return discard(errno_code(err));
    }
  }
  hash = copied;
  return {};
}

std::error_code LibraryIo::write_new_file(const fs::path& path, const std::string& text) {
  if (exists(path)) return errno_code(EEXIST);
  fs::path temp;
  int raw = -1;
  if (auto ec = create_temp(path, temp, raw, 0644)) return ec;
  Fd fd(raw);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(fd.get(), text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::unlink(temp.c_str());
      return ec;
    }
    done += static_cast<std::size_t>(put);
  }
  if (fd.close() != 0) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return ec;
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if ((err == EINVAL || err == ENOSYS || err == ENOTSUP) && ::link(temp.c_str(), path.c_str()) == 0) {
      ::unlink(temp.c_str());
      return {};
    }
    ::unlink(temp.c_str());
    return errno_code(err == EINVAL || err == ENOSYS || err == ENOTSUP ? errno : err);
  }
  return {};
}

std::error_code LibraryIo::move_file(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EXDEV) {
    std::string hash;
    if (auto ec = copy_verified(from, to, std::nullopt, hash)) return ec;
    std::string again;
    // The source must still be what was copied before it may go.
    if (hash_file(from, again) || again != hash) {
      ::unlink(to.c_str());
      return errno_code(EIO);
    }
    return remove_file(from);
  }
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    if (::unlink(from.c_str()) != 0) {
      const auto ec = last_error();
      ::unlink(to.c_str());
      return ec;
    }
    return {};
  }
  return errno_code(err);
}

std::error_code LibraryIo::sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::syncfs(fd.get()) != 0) return last_error();
  return {};
}

std::error_code LibraryIo::remove_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code LibraryIo::make_folders(const fs::path& root, const fs::path& folder) {
  if (!lies_within(folder, root)) return errno_code(EINVAL);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
  const fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  fs::path cur = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return errno_code(EINVAL);
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0) {
      if (errno != EEXIST) return last_error();
      if (::stat(cur.c_str(), &st) != 0) return last_error();
      if (!S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
    }
  }
  return {};
}

std::error_code LibraryIo::remove_empty_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

bool LibraryIo::exists(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace pilvar::library

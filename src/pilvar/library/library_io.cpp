#include "pilvar/library/library_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "pilvar/library/naming.h"
#include "pilvar/util/digest.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/log.h"
#include "pilvar/util/timeout.h"

namespace pilvar::library {

namespace fs = std::filesystem;

namespace {

// A temporary file untouched this long is left over even when its folder cannot be locked.
constexpr double STALE_TEMP_SECONDS = 3600;
// Bytes per kernel copy call: each restarts the I/O deadline, as a block read does.
constexpr std::int64_t KERNEL_COPY_CHUNK = std::int64_t{16} << 20;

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

// Creates a fresh temporary file in `folder`; returns its path and descriptor.
std::error_code create_temp(const fs::path& folder, fs::path& temp, int& fd, mode_t mode = 0600) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = folder / (std::string(TEMP_PREFIX) + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return {};
    if (errno != EEXIST) return last_error();
  }
  return errno_code(EEXIST);
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
}

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Writes all of `data` at `offset`.
std::error_code pwrite_all(int fd, const char* data, std::size_t size, std::int64_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// What the guarded side of a copy reports for one request.
struct CopyJobResult {
  std::error_code error;
  bool source_error = false;
  bool matches_known = false;
  std::string temp;  // set once the temporary file exists
  std::string hash;
};

// One request as the guarded side sees it: plain values only, since an abandoned batch may
// outlive the caller's frame.
struct CopyJob {
  std::string src;
  std::string folder;
  std::optional<std::string> known_hash;
  std::int64_t known_size = -1;
  std::optional<double> known_mtime;
  bool probe_only = false;
  bool kernel_copy = true;
};

// The state one guarded batch shares with its caller. The caller gives up on a stalled
// batch by setting `abandoned`; from then on the batch records nothing, removes any
// temporary file it makes, and stops before its next file.
struct CopyBatchState {
  std::mutex mu;
  bool abandoned = false;
  std::vector<CopyJobResult> done;  // results of the finished requests, in order
  std::string in_flight;            // temporary file of the request being copied
};

// Copies one source into a new temporary file of its folder, hashing the bytes on their
// way through. Reads stop at the size the source had when opened; a source whose size,
// modification or change time moved meanwhile fails with EIO (changed while copying).
CopyJobResult copy_one(const CopyJob& job, CopyBatchState& state, std::vector<char>& buf) {
  CopyJobResult r;
  auto source_fail = [&r](int e) {
    r.error = errno_code(e);
    r.source_error = true;
    return r;
  };
  if (job.probe_only) {
    struct stat st;
    if (::stat(job.src.c_str(), &st) != 0) return source_fail(errno);
    if (!S_ISREG(st.st_mode)) return source_fail(EINVAL);
    r.matches_known = st.st_size == job.known_size && job.known_mtime && *job.known_mtime == mtime_of(st);
    return r;
  }
  Fd in(::open(job.src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return source_fail(errno);
  struct stat before;
  if (::fstat(in.get(), &before) != 0) return source_fail(errno);
  if (!S_ISREG(before.st_mode)) return source_fail(EINVAL);
  r.matches_known = job.known_size < 0 ||
                    (before.st_size == job.known_size && job.known_mtime && *job.known_mtime == mtime_of(before));

  fs::path temp;
  int raw = -1;
  if (auto ec = create_temp(job.folder, temp, raw)) {
    r.error = ec;
    return r;
  }
  Fd out(raw);
  {
    std::lock_guard lock(state.mu);
    if (state.abandoned) {
      ::unlink(temp.c_str());
      r.error = errno_code(ETIMEDOUT);
      return r;
    }
    state.in_flight = temp.string();
  }
  r.temp = temp.string();
  Sha256 sha;
  std::int64_t total = 0;
  // The kernel copies first (sharing the source's extents where the file system can, as a
  // Btrfs or XFS clone); the source is then read once for the hash. Where the kernel cannot
  // copy (another file system, an old kernel, a special file) or stops early, the rest goes
  // through our buffer. A full disk is reported as such; any other refusal of the kernel
  // copy falls back, and a real fault shows up again on the plain read or write.
  if (job.kernel_copy) {
    loff_t in_off = 0;
    loff_t out_off = 0;
    while (in_off < before.st_size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(before.st_size - in_off, KERNEL_COPY_CHUNK));
      const ssize_t put = ::copy_file_range(in.get(), &in_off, out.get(), &out_off, want, 0);
      if (put > 0) {
        note_io_progress();
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == ENOSPC || errno == EDQUOT)) {
        r.error = last_error();
        return r;
      }
      break;  // refused or stopped early: the rest is read and written below
    }
    // The hash of what the kernel copied, read from the source.
    while (total < in_off) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(in_off - total, buf.size()));
      const ssize_t got = ::pread(in.get(), buf.data(), want, total);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        return source_fail(errno);
      }
      note_io_progress();
      sha.update(buf.data(), static_cast<std::size_t>(got));
      total += got;
    }
    if (total != in_off) {  // the source shrank under the copy
      r.error = errno_code(EIO);
      return r;
    }
  }
  while (total < before.st_size) {
    const ssize_t got = ::pread(in.get(), buf.data(), buf.size(), total);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return source_fail(errno);
    }
    note_io_progress();
    sha.update(buf.data(), static_cast<std::size_t>(got));
    if (auto ec = pwrite_all(out.get(), buf.data(), static_cast<std::size_t>(got), total)) {
      r.error = ec;
      return r;
    }
    total += got;
  }
  ::fchmod(out.get(), before.st_mode & 07777);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::futimens(out.get(), times);
  struct stat after;
  if (::fstat(in.get(), &after) != 0) return source_fail(errno);
  if (total != before.st_size || !same_version(before, after)) {
    r.error = errno_code(EIO);
    return r;
  }
  r.hash = sha.hex_digest();
  if (r.matches_known && job.known_hash && *job.known_hash != r.hash) {
    r.error = errno_code(EIO);
    return r;
  }
  if (out.close() != 0) r.error = last_error();  // a write error some file systems report late
  return r;
}

// The guarded side of a batch: copies the requests in order until done or abandoned.
void copy_batch(const std::vector<CopyJob>& jobs, const std::shared_ptr<CopyBatchState>& state,
                std::size_t block) {
  thread_local std::vector<char> buf;
  if (buf.size() != block) buf.assign(block, 0);
  for (const CopyJob& job : jobs) {
    {
      std::lock_guard lock(state->mu);
      if (state->abandoned) return;
    }
    CopyJobResult r;
    try {
      r = copy_one(job, *state, buf);
    } catch (const std::exception&) {
      r.error = errno_code(EIO);
    }
    note_io_progress();  // a finished file restarts the deadline as a block does
    std::lock_guard lock(state->mu);
    // Once abandoned, the caller has removed the temporary file that was in flight.
    if (state->abandoned) return;
    state->in_flight.clear();
    if (r.error && !r.temp.empty()) {
      ::unlink(r.temp.c_str());
      r.temp.clear();
    }
    state->done.push_back(std::move(r));
  }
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

std::vector<TempCopy> LibraryIo::copy_to_temps(const std::vector<CopyRequest>& batch) {
  std::vector<TempCopy> out(batch.size());
  for (std::size_t from = 0; from < batch.size();) from = copy_run(batch, from, out);
  return out;
}

std::size_t LibraryIo::copy_run(const std::vector<CopyRequest>& batch, std::size_t from,
                                std::vector<TempCopy>& out) {
  std::vector<CopyJob> jobs;
  jobs.reserve(batch.size() - from);
  for (std::size_t i = from; i < batch.size(); ++i) {
    const CopyRequest& q = batch[i];
    jobs.push_back({q.src.string(), q.folder.string(), q.known_hash, q.known_size, q.known_mtime,
                    q.probe_only, kernel_copy_});
  }
  auto state = std::make_shared<CopyBatchState>();
  const std::size_t block = read_size_ > 0 ? read_size_ : DEFAULT_HASH_READ_SIZE;
  const std::error_code ec =
      guarded(io_timeout_, [jobs = std::move(jobs), state, block]() -> std::error_code {
        copy_batch(jobs, state, block);
        return {};
      });
  std::lock_guard lock(state->mu);
  state->abandoned = true;  // nothing left to stop after a finished batch; stops a stalled one
  std::size_t i = from;
  for (CopyJobResult& r : state->done) {
    TempCopy& t = out[i++];
    t.error = r.error;
    t.source_error = r.source_error;
    t.matches_known = r.matches_known;
    t.temp = r.temp;
    t.hash = std::move(r.hash);
  }
  if (i == batch.size()) return i;
  // The batch stalled (or the guard could not run it): the file in flight takes the error.
  if (!state->in_flight.empty()) ::unlink(state->in_flight.c_str());
  const bool stalled = ec == std::errc::timed_out;
  out[i].error = ec ? ec : errno_code(EIO);
  out[i].source_error = stalled;
  if (stalled) return i + 1;  // the rest go on in a new batch
  for (std::size_t j = i + 1; j < batch.size(); ++j) out[j].error = out[i].error;
  return batch.size();
}

std::error_code LibraryIo::publish(const fs::path& temp, const fs::path& dst) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return errno_code(err);
  // No exclusive rename here: a hard link fails on an existing target as well.
  if (::link(temp.c_str(), dst.c_str()) != 0) return last_error();
  ::unlink(temp.c_str());
  return {};
}

void LibraryIo::discard(const fs::path& temp) {
  if (!temp.empty()) ::unlink(temp.c_str());
}

std::error_code LibraryIo::copy_verified(const fs::path& src, const fs::path& dst,
                                         const std::optional<std::string>& expected_hash,
                                         std::string& hash) {
  if (exists(dst)) return errno_code(EEXIST);
  CopyRequest q;
  q.src = src;
  q.folder = dst.parent_path();
  q.known_hash = expected_hash;  // no known size: checked whatever the source's times
  TempCopy t = std::move(copy_to_temps({q}).front());
  if (t.error) return t.error;
  if (auto ec = publish(t.temp, dst)) {
    discard(t.temp);
    return ec;
  }
  hash = t.hash;
  return {};
}

std::error_code LibraryIo::write_new_file(const fs::path& path, const std::string& text) {
  fs::path temp;
  int raw = -1;
  if (auto ec = create_temp(path.parent_path(), temp, raw, 0644)) return ec;
  Fd fd(raw);
  std::error_code ec = write_all(fd.get(), text.data(), text.size());
  if (!ec && fd.close() != 0) ec = last_error();
  if (!ec) ec = publish(temp, path);  // EEXIST when the name is taken
  if (ec) ::unlink(temp.c_str());
  return ec;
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

namespace pilvar::library {

bool is_temp_name(std::string_view name) {
  if (name.size() != TEMP_PREFIX.size() + 12 || name.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX) {
    return false;
  }
  for (char ch : name.substr(TEMP_PREFIX.size())) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

namespace {

// Removes our temporary files below the open folder `dir` (which it closes), descending into
// sub-folders without following links.
std::int64_t sweep_dir(int dir, double older_than_seconds, std::time_t now) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return 0;
  }
  std::int64_t removed = 0;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      const int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) removed += sweep_dir(sub, older_than_seconds, now);
    } else if (type == DT_REG && is_temp_name(name)) {
      struct stat st;
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (older_than_seconds > 0 && static_cast<double>(now - st.st_ctim.tv_sec) < older_than_seconds) continue;
      if (::unlinkat(dir, e->d_name, 0) == 0) ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

}  // namespace

std::int64_t LibraryIo::sweep_temps(const fs::path& folder, double older_than_seconds) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  return sweep_dir(dir, older_than_seconds, std::time(nullptr));
}

LibraryJobLock::LibraryJobLock(LibraryIo& io, const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // no folder: the job reports that itself
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
    swept_ = io.sweep_temps(folder);
  } else {
    const int err = errno;
    ::close(fd);
    // Held by another live job: its temporary files are in use. Where locks are not
    // supported, only files nobody has touched for a long time are surely left over.
    if (err != EWOULDBLOCK && err != EINTR) swept_ = io.sweep_temps(folder, STALE_TEMP_SECONDS);
  }
  if (swept_ > 0) {
    get_logger("pilvar.library").info("removed temporary copies of an interrupted job",
                                      {{"folder", folder.string()}, {"count", swept_}});
  }
}

LibraryJobLock::~LibraryJobLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pilvar::library

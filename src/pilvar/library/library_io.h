// The one place where library work writes to disk: verified copies published under a name
// that cannot replace anything, exclusive sidecars, moves without replace, folder creation
// below an existing root, removal of single files and empty folders, and the clean-up of
// temporary copies a killed job left behind. The builder, merge, re-layout and library
// deletion go through it; tests derive from it and fail single steps to show that an
// interruption never loses or clobbers a file.
//
// A copy is written under a temporary name in its target folder by the kernel
// (copy_file_range: a clone sharing the source's extents on Btrfs or XFS, an in-kernel copy
// elsewhere; a plain read and write where the kernel cannot), the source read once for its
// hash, which is checked against the source's known hash (and the source against a change
// while it was copied), given the source's permission bits and times, and only then renamed
// to its final name with RENAME_NOREPLACE. A failure at any step removes the
// temporary file; a partial copy never carries a final name. Copies are not flushed one by
// one: callers flush the library's file system (sync_folder) before they commit index rows
// that name new copies, so the index never outlives the data it names.
//
// Reads that may block (a stalled network mount, an online-only file) run through the I/O
// time-out guard. Copies go in batches through one guarded call, since a hand-off to the
// guard's pool per small file costs more than its copy; each block read and each file
// finished restarts the deadline, so it bounds a stall, not the batch. When a batch stalls,
// the file it was reading fails with ETIMEDOUT, the files it finished are kept, and the rest
// go on in a new batch.
//
// Failures are std::error_code values (empty on success), never exceptions.
// Thread-safety: no state beyond the settings given at construction; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pilvar::library {

// Name prefix of temporary copies; files with it are never indexed and are swept up.
inline constexpr std::string_view TEMP_PREFIX = ".pvtmp-";

// Whether a file name is exactly one of our temporary names (the prefix and 12 hex digits).
bool is_temp_name(std::string_view name);

// One source to copy into a new temporary file of `folder`.
struct CopyRequest {
  std::filesystem::path src;
  std::filesystem::path folder;
  // The source's known hash: when the source still has `known_size` and `known_mtime` (or
  // known_size is negative), a copy of any other content fails with EIO (the source changed
  // since it was hashed). The size and mtime may be given without a hash, to learn whether
  // the source is still the version they describe (`matches_known`).
  std::optional<std::string> known_hash{};
  std::int64_t known_size = -1;
  std::optional<double> known_mtime{};
  // Only look: nothing is copied, `matches_known` says whether the source still has the
  // known size and mtime (a stat, for a source whose content the caller holds already).
  bool probe_only = false;
};

// The outcome of one CopyRequest.
struct TempCopy {
  std::error_code error;        // empty: `temp` holds the whole source
  bool source_error = false;    // the error came from opening or reading the source
  std::filesystem::path temp;   // the unpublished copy (empty on error)
  std::string hash;             // SHA-256 of the bytes copied
  bool matches_known = false;   // the source still had the request's known size and mtime
};

class LibraryIo {
 public:
  // io_timeout <= 0 runs reads inline without a deadline. Without `kernel_copy` every copy
  // goes through a buffer (read and write) instead of copy_file_range.
  explicit LibraryIo(double io_timeout = 30.0, std::size_t read_size = 1 << 20, bool kernel_copy = true)
      : io_timeout_(io_timeout), read_size_(read_size), kernel_copy_(kernel_copy) {}
  virtual ~LibraryIo() = default;

  // SHA-256 of a file (guarded). Sets `hash` on success.
  virtual std::error_code hash_file(const std::filesystem::path& path, std::string& hash);

  // Copies each source into a fresh temporary file in its folder (which must exist), one
  // outcome per request in order. Nothing is published: the caller publishes or discards
  // every temp it gets back.
  virtual std::vector<TempCopy> copy_to_temps(const std::vector<CopyRequest>& batch);

  // Gives a temporary copy its final name `dst` without replacing anything: EEXIST when dst
  // is taken (the temp stays for another name).
  virtual std::error_code publish(const std::filesystem::path& temp, const std::filesystem::path& dst);

  // Removes a temporary copy that will not be published.
  void discard(const std::filesystem::path& temp);

  // Copies `src` into `dst` (which must not exist) through a temporary file in dst's folder.
  // With `expected_hash` the copy's hash must equal it (else EIO and nothing is published);
  // `hash` receives the copy's hash. EEXIST when dst is taken (nothing changed).
  virtual std::error_code copy_verified(const std::filesystem::path& src,
                                        const std::filesystem::path& dst,
                                        const std::optional<std::string>& expected_hash,
                                        std::string& hash);

  // Writes `text` to `path`, which must not exist (EEXIST otherwise), via a temporary file.
  virtual std::error_code write_new_file(const std::filesystem::path& path, const std::string& text);

  // Renames without replacing (EEXIST when `to` is taken). Across volumes (EXDEV) the file is
  // copied and verified, and the source removed only after the copy is published.
  virtual std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to);

  // Flushes the whole file system holding `folder` to disk (syncfs).
  virtual std::error_code sync_folder(const std::filesystem::path& folder);

  // Removes one file (never a folder).
  virtual std::error_code remove_file(const std::filesystem::path& path);

  // Creates `folder` and any missing folders between `root` and it; `root` itself must exist
  // (ENOENT otherwise) and `folder` must lie inside it (EINVAL otherwise).
  virtual std::error_code make_folders(const std::filesystem::path& root,
                                       const std::filesystem::path& folder);

  // Removes an empty folder (ENOTEMPTY when it holds anything).
  virtual std::error_code remove_empty_folder(const std::filesystem::path& path);

  // Whether something (of any type) exists at the path; false on any error but ENOENT too,
  // so callers test `exists` then act exclusively.
  virtual bool exists(const std::filesystem::path& path);

  // Removes the temporary copies (regular files with exactly our temporary names) anywhere
  // below `folder`, without following links; with `older_than_seconds` > 0 only those whose
  // last change is at least that old. Returns how many went.
  std::int64_t sweep_temps(const std::filesystem::path& folder, double older_than_seconds = 0);

  double io_timeout() const { return io_timeout_; }

 private:
  // Runs one guarded call over requests [from, batch.size()), filling `out` from `from` on;
  // returns the index of the first request left unfinished by a stall (batch.size() when
  // none).
  std::size_t copy_run(const std::vector<CopyRequest>& batch, std::size_t from, std::vector<TempCopy>& out);

  double io_timeout_;
  std::size_t read_size_;
  bool kernel_copy_;
};

// Holds one library folder for the length of a job: an advisory lock on the folder (so a
// second process working in the same library is noticed), and, once held, the removal of
// the temporary copies a killed job left in the library. Without the lock (another process
// holds it) nothing is removed; where the file system cannot lock, only temporary copies
// untouched for an hour are. Released when the object goes (or the process dies).
class LibraryJobLock {
 public:
  LibraryJobLock(LibraryIo& io, const std::filesystem::path& folder);
  ~LibraryJobLock();
  LibraryJobLock(const LibraryJobLock&) = delete;
  LibraryJobLock& operator=(const LibraryJobLock&) = delete;

  bool held() const { return fd_ >= 0; }
  std::int64_t swept() const { return swept_; }

 private:
  int fd_ = -1;
  std::int64_t swept_ = 0;
};

// Whether an error means the disk (or the user's quota) is full.
bool is_disk_full(const std::error_code& ec);
// Whether an error means "no such file" (the only reason an index row may be dropped).
bool is_not_found(const std::error_code& ec);
// Whether an error is a permission refusal (EPERM, EACCES).
bool is_permission(const std::error_code& ec);

}  // namespace pilvar::library

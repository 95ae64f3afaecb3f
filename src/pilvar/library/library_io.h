// The one place where library work writes to disk: verified copies published under a name
// that cannot replace anything, exclusive sidecars, moves without replace, folder creation
// below an existing root, and removal of single files and empty folders. The builder,
// merge, re-layout and library deletion go through it; tests derive from it and fail
// single steps to show that an interruption never loses or clobbers a file.
//
// A copy is written under a temporary name in its target folder, read back and
// hashed, compared with the source's hash, given the source's permission bits and times,
// and only then renamed to its final name with RENAME_NOREPLACE. A failure at any step
// removes the temporary file; a partial copy never carries a final name. Copies are not
// flushed one by one: callers flush the library's file system (sync_folder) before they
// commit index rows that name new copies, so the index never outlives the data it names.
//
// Reads that may block (a stalled network mount, an online-only file) run through the I/O
// time-out guard with the given deadline; a stall fails that file with ETIMEDOUT.
//
// Failures are std::error_code values (empty on success), never exceptions.
// Thread-safety: no state beyond the settings given at construction; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace pilvar::library {

// Name prefix of temporary copies; files with it are never indexed and are swept up.
inline constexpr std::string_view TEMP_PREFIX = ".pvtmp-";

class LibraryIo {
 public:
  // io_timeout <= 0 runs reads inline without a deadline.
  explicit LibraryIo(double io_timeout = 30.0, std::size_t read_size = 1 << 20)
      : io_timeout_(io_timeout), read_size_(read_size) {}
  virtual ~LibraryIo() = default;

  // SHA-256 of a file (guarded). Sets `hash` on success.
  virtual std::error_code hash_file(const std::filesystem::path& path, std::string& hash);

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

  double io_timeout() const { return io_timeout_; }

 private:
  double io_timeout_;
  std::size_t read_size_;
};

// Whether an error means the disk (or the user's quota) is full.
bool is_disk_full(const std::error_code& ec);
// Whether an error means "no such file" (the only reason an index row may be dropped).
bool is_not_found(const std::error_code& ec);
// Whether an error is a permission refusal (EPERM, EACCES).
bool is_permission(const std::error_code& ec);

}  // namespace pilvar::library

// The file-system interface the engines work through: directory listing, file status,
// exclusive copy, rename without replace, removal, directories and the Trash. The real
// implementation is a thin layer over the operating system; tests derive from FileSystem
// and override single methods to inject faults.
//
// Every operation reports a per-file failure as a std::error_code (never an exception):
// an empty code means success. Nothing here ever overwrites an existing file.
//
// Thread-safety: the real implementation keeps no state; any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "pilvar/util/classify.h"

namespace pilvar::platform {

enum class FileType { unknown, regular, directory, symlink, other };

// One directory entry as the listing reports it; `type` is unknown where the file system
// does not say (then stat the entry).
struct DirEntry {
  std::string name;
  FileType type = FileType::unknown;
};

// File status. Times are seconds since the Unix epoch as the double sec + nsec * 1e-9
// (stored and compared exactly); the integer nanoseconds are kept beside them.
struct FileStat {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  double mtime = 0;
  double ctime = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint32_t mode = 0;
  std::uint64_t nlink = 0;
  std::optional<std::int64_t> blocks;  // 512-byte blocks allocated, where reported
  std::uint32_t flags = 0;             // file flags (macOS st_flags); 0 on Linux

  bool is_regular() const;
  bool is_directory() const;
  bool is_symlink() const;
  // The part the cloud-placeholder test reads (is_cloud_placeholder in util/classify.h).
  StatusRecord status_record() const;
};

// What an exclusive copy carries over besides the content.
enum class CopyMetadata {
  content_only,    // new file with default permissions and the current time
  mode_and_times,  // also the source's permission bits and access/modification times
};

// A directory held open so that its entries can be examined by name, without the system
// resolving the directory's whole path again for every entry. Move-only; closes itself.
class DirHandle {
 public:
  DirHandle() = default;
  ~DirHandle() { close(); }
  DirHandle(DirHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  // Opens `dir` (closing what was open before). On failure the handle stays closed.
  std::error_code open(const std::filesystem::path& dir);
  void close();
  bool is_open() const { return fd_ >= 0; }
  int native() const { return fd_; }

 private:
  int fd_ = -1;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Entries of a directory except "." and "..", in the order the system returns them.
  virtual std::error_code list_dir(const std::filesystem::path& dir,
                                   std::vector<DirEntry>& entries);
  // Status following symbolic links.
  virtual std::error_code stat(const std::filesystem::path& path, FileStat& out);
  // Status of a symbolic link itself.
  virtual std::error_code lstat(const std::filesystem::path& path, FileStat& out);
  // Status of the entry `name` of an open directory, following a symbolic link when
  // `follow` is set. A closed handle fails with bad_file_descriptor.
  virtual std::error_code stat_at(const DirHandle& dir, const std::string& name, FileStat& out,
                                  bool follow);

  // Copies a regular file into `dst`, which must not exist (created with O_EXCL; an
  // existing target fails with file_exists). The copy is flushed to disk (fsync) before
  // success is reported; a partial target is removed after a failure.
  virtual std::error_code copy_file_exclusive(const std::filesystem::path& src,
                                              const std::filesystem::path& dst,
                                              CopyMetadata metadata);
  // Renames without ever replacing: an existing target fails with file_exists. Where the
  // file system cannot rename exclusively, a hard link plus unlink of the source is used.
  virtual std::error_code rename_no_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to);
  // Removes a file or symbolic link (never a directory).
  virtual std::error_code remove_file(const std::filesystem::path& path);
  // Creates a directory and its missing parents; an existing directory is success.
  virtual std::error_code make_dirs(const std::filesystem::path& path);
  // Moves a file to the user's Trash. Where the Trash is not available for that file
  // it fails (operation_not_supported or another error); it never deletes instead.
  virtual std::error_code move_to_trash(const std::filesystem::path& path);
};

// The process's real file system (the operating system's services).
FileSystem& real_file_system();

namespace detail {
// rename_no_replace where the file system has no exclusive rename: a hard link under the
// new name (which fails on an existing target), then removal of the old name. Files and
// symbolic links only.
std::error_code link_then_unlink(const std::filesystem::path& from,
                                 const std::filesystem::path& to);
}  // namespace detail

}  // namespace pilvar::platform

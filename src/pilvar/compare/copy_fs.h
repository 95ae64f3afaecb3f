// What reconciliation needs of the file system beyond platform::FileSystem: one folder at
// a time (never a whole chain, so a destination that went away is not re-created on the
// system disk), the free space of a volume, a streamed copy that hashes what it reads, and
// a plain SHA-256 of a file. Tests derive from CopyFileSystem to inject faults.
//
// Failures are std::error_code values; nothing here overwrites an existing file.
// Thread-safety: the real implementation keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "pilvar/platform/fs.h"

namespace pilvar::compare {

class CopyFileSystem : public platform::FileSystem {
 public:
  // Creates one folder whose parent exists; an existing entry fails with file_exists.
  virtual std::error_code make_dir(const std::filesystem::path& path);
  // Bytes an ordinary user may still write on the volume holding `path`.
  virtual std::error_code available_bytes(const std::filesystem::path& path, std::int64_t& out);
  // Copies the regular file `src` into `dst`, which is created exclusively (an existing
  // target fails with file_exists), in reads of `read_size` bytes; `sha256` receives the
  // digest of the bytes read. The copy takes the source's permission bits and access and
  // modification times; it is flushed to disk when `flush` is set (otherwise the caller
  // flushes the volume later with sync_volume). `cancel` is asked between blocks (a true
  // answer fails with operation_canceled). After any failure no file is left at `dst`.
  virtual std::error_code copy_hashed(const std::filesystem::path& src,
                                      const std::filesystem::path& dst, std::size_t read_size,
                                      std::string& sha256, const std::function<bool()>& cancel,
                                      bool flush = true);
  // Writes everything cached for the volume holding `path` to disk (syncfs).
  virtual std::error_code sync_volume(const std::filesystem::path& path);
  // SHA-256 of a file's content.
  virtual std::error_code hash_file(const std::filesystem::path& path, std::size_t read_size,
                                    std::string& sha256);
};

// The process's real one.
CopyFileSystem& real_copy_file_system();

// Whether an error means the destination volume has no room left.
bool is_disk_full(const std::error_code& ec);

}  // namespace pilvar::compare

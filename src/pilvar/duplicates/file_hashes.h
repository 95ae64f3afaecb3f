// Reading the content hashes of one inventoried file for duplicate detection: the quick
// hash, the SHA-256, or both from a single read when the file is small enough that the
// quick hash covers its whole content anyway. Every read runs under the I/O time-out guard.
//
// Failure: none of these functions throws for a file's own faults. A missing, unreadable or
// timed-out file gives no hash; a time-out also logs "hash timed out; skipping file" with
// its path. Other errors (out of memory, a broken digest library) propagate.
// Thread-safety: any thread may call these concurrently.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pilvar::duplicates {

struct HashSettings {
  std::size_t quick_hash_bytes = 262144;
  std::size_t hash_read_size = 1048576;
  double io_timeout_seconds = 30.0;
};

struct FileHashes {
  std::optional<std::string> quick;
  std::optional<std::string> full;
};

enum class HashWant {
  kQuick,          // the quick hash only
  kFull,           // the SHA-256 only
  kQuickAndSmall,  // the quick hash, plus the SHA-256 when the same single read gives it
};

// The hashes of the file at `path` (guarded with settings.io_timeout_seconds).
FileHashes guarded_hashes(const std::string& path, HashWant want, const HashSettings& settings);

// Unguarded form of kQuickAndSmall: XXH3 quick hash and, for a file of at most
// 2 * sample bytes, its SHA-256 from the same read (identical to quick_hash and full_hash).
// Throws std::system_error (std::filesystem::filesystem_error) on a file-system error.
FileHashes quick_and_small_full(const std::string& path, std::size_t sample);

}  // namespace pilvar::duplicates

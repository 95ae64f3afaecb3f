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
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pilvar::duplicates {

struct HashSettings {
  std::size_t quick_hash_bytes = 262144;
  std::size_t hash_read_size = 1048576;
  double io_timeout_seconds = 30.0;
};

// Files up to this size get their SHA-256 from the quick-hash read: hashing a small file
// that turns out to be unique costs less than keeping its bytes, or reading it again when
// its quick hash is shared.
inline constexpr std::size_t SMALL_FULL_BYTES = std::size_t{64} << 10;

struct FileHashes {
  std::optional<std::string> quick{};
  std::optional<std::string> full{};
  // kQuickAndSmallFull with the fingerprint asked for, on a small file: the
  // detail::text_skeleton of its content.
  std::optional<std::uint64_t> fingerprint{};
};

enum class HashWant {
  kQuick,              // the quick hash only
  kFull,               // the SHA-256 only
  kQuickAndSmallFull,  // the quick hash, plus the SHA-256 of a file of at most SMALL_FULL_BYTES
};

// The hashes of the file at `path` (guarded with settings.io_timeout_seconds).
FileHashes guarded_hashes(const std::string& path, HashWant want, const HashSettings& settings);

// One file of guarded_hashes_each; the weight (bytes to read) decides how files are shared
// out among the guard's threads.
struct HashJob {
  std::string path;
  HashWant want = HashWant::kQuick;
  std::uint64_t weight = 0;
  bool fingerprint = false;  // also the text fingerprint of a small file (kQuickAndSmallFull)
  // kQuickAndSmallFull: the size the file was recorded with. Only a hint: a file of that
  // size is read in one call, no status call; any size still gives the right hashes.
  std::uint64_t expected_size = 0;
};

// guarded_hashes for many files, several per hand-off to the guard's pool and each under a
// deadline of its own. on_done(i, hashes) runs on the calling thread, in job order, with
// exactly what guarded_hashes(jobs[i].path, jobs[i].want, settings) would have returned.
void guarded_hashes_each(std::vector<HashJob> jobs, const HashSettings& settings,
                         const std::function<void(std::size_t, FileHashes&&)>& on_done);

// Unguarded form of kQuickAndSmallFull: the quick hash (identical to quick_hash) and, for a
// file of at most SMALL_FULL_BYTES (and 2 * sample) bytes, its SHA-256 (identical to
// full_hash) and, when `fingerprint`, its text fingerprint, all from the same read.
// expected_size as in HashJob. Throws std::system_error (std::filesystem::filesystem_error)
// on a file-system error.
FileHashes quick_and_small_full(const std::string& path, std::size_t sample, bool fingerprint,
                                std::uint64_t expected_size);

}  // namespace pilvar::duplicates

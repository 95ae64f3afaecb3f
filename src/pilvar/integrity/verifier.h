// The integrity verifier: reads every present file of the inventory again, computes its
// SHA-256 and compares it with the stored one, to find silent corruption (bit rot). A file
// whose content changed while its size and modification time stayed is "drift"; one whose
// size or time changed was edited, and its new hash becomes the reference ("baseline"); a
// file without a stored hash gets one ("baseline"). Results are appended to the
// integrity event history; a file that still matches writes no event.
//
// Files of locations that are not mounted (missing folder, or another volume at the
// mount point) are skipped and counted, never reported unreadable: an unplugged disk is
// not a corrupted one.
//
// Reads run on the I/O time-out guard's pool (several files at once, so both cores
// work); each read's deadline grows with the file's size.
//
// Commits: hashes, verification times and events are committed in batches every few
// seconds, and once at the end, so a crash keeps the work done so far. A cancelled run
// commits what it did.
// Failures: a file's own faults become "unreadable" events; database errors propagate.
// Thread-safety: one verifier per thread, over that thread's RepositoryBundle.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/platform/volumes.h"

namespace pilvar::integrity {

struct IntegrityReport {
  std::int64_t total = 0;       // files selected
  std::int64_t verified = 0;    // hash equal to the stored one
  std::int64_t baselined = 0;   // new reference hash stored
  std::int64_t drift = 0;       // corruption found
  std::int64_t unreadable = 0;  // file not readable (or an online-only placeholder)
  std::int64_t skipped = 0;     // on a location that is not mounted
  bool cancelled = false;
};

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
using CancelFn = std::function<bool()>;

// The read deadline of one file: the base time-out, grown by one second for every
// MIN_BYTES_PER_SECOND of the file's size, up to ten times the base. A base of 0 or less
// turns the guard off (0).
inline constexpr double MIN_BYTES_PER_SECOND = 8.0 * 1024 * 1024;
double read_deadline(double base_seconds, std::int64_t size_bytes);

struct VerifierOptions {
  double commit_every_seconds = 3.0;  // batch interval of the commits
};

class IntegrityVerifier {
 public:
  // `volumes` decides which volume a location's folder is on; the system's when null.
  IntegrityVerifier(db::RepositoryBundle& repos, SettingsData settings,
                    const platform::Volumes* volumes = nullptr, VerifierOptions options = {});

  // Verifies the present files of `drive_ids` (empty: all), never-verified first, then the
  // least recently verified. on_progress(i + 1, total) after every 50th file handled, and
  // (total, total) at the end; should_cancel is asked before every file.
  IntegrityReport verify(const std::vector<std::int64_t>& drive_ids = {},
                         const ProgressFn& on_progress = {}, const CancelFn& should_cancel = {});

 private:
  db::RepositoryBundle& repos_;
  SettingsData settings_;
  const platform::Volumes& volumes_;
  VerifierOptions options_;
};

}  // namespace pilvar::integrity

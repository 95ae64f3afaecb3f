// Backup coverage: is every file of the master locations backed up onsite (its content on
// a location tagged onsite backup, matched by SHA-256, whatever its name or folder there)
// and offsite (in the offsite manifest, by the suffix rule of OffsiteIndex)?
//
// Files are bucketed by exact size first: a master file is read only when some backup file
// has its size, and each backup size cohort is hashed once per run. Hashes already stored
// are used without reading; hashes computed here are written back to the inventory, so a
// second run reads almost nothing. Reads run on the I/O time-out guard's pool.
//
// Honest counts: a master location lying inside an onsite location (or the reverse) shares
// its physical files with it; such a file is never counted as its own backup, and the
// report warns about the overlap. A cancelled run says so (`cancelled`).
//
// Commits: written-back hashes are committed every few seconds and at the end.
// Failures: a file that cannot be read in time or at all is not matched; database errors
// propagate.
// Thread-safety: one engine per thread, over that thread's RepositoryBundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pilvar/backup/offsite_index.h"
#include "pilvar/config/settings.h"
#include "pilvar/database/models.h"
#include "pilvar/database/repositories/bundle.h"

namespace pilvar::backup {

struct GapRecord {
  std::int64_t file_id = 0;
  std::string name;
  std::int64_t size_bytes = 0;
  std::optional<std::string> category;
  std::string drive_label;  // "?" when the location is unknown
  std::string relative_path;
  bool onsite = false;
  bool offsite = false;
};

struct CoverageReport {
  std::int64_t master_files = 0;
  std::int64_t backed_up = 0;
  std::int64_t offsite = 0;
  std::int64_t fully_protected = 0;
  bool offsite_tracked = false;
  std::optional<std::string> offsite_generated_at;
  std::vector<GapRecord> gaps;              // the first gap_limit uncovered files
  std::vector<std::int64_t> gap_file_ids;   // every uncovered file
  bool cancelled = false;                   // partial counts: the run was stopped
  std::int64_t offsite_malformed = 0;       // manifest entries skipped as malformed
  std::int64_t files_read = 0;              // files hashed from disk by this run
  std::vector<std::string> warnings;        // overlaps and other things the user must know

  std::int64_t not_backed_up() const { return master_files - backed_up; }
  double percent() const {
    return master_files ? static_cast<double>(backed_up) / static_cast<double>(master_files) * 100
                        : 0.0;
  }
  double protected_percent() const {
    return master_files
               ? static_cast<double>(fully_protected) / static_cast<double>(master_files) * 100
               : 0.0;
  }
};

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
using CancelFn = std::function<bool()>;

inline constexpr std::size_t DEFAULT_GAP_LIMIT = 200;

struct CoverageOptions {
  double commit_every_seconds = 3.0;
};

class CoverageEngine {
 public:
  CoverageEngine(db::RepositoryBundle& repos, SettingsData settings, CoverageOptions options = {});

  // Coverage of the master locations' present files against the backup locations and the
  // offsite index (none: the offsite leg is not tracked). Progress after the first master
  // file, every 25th and the last; should_cancel before every master file.
  CoverageReport onsite_coverage(const std::vector<std::int64_t>& master_ids,
                                 const std::vector<std::int64_t>& backup_ids,
                                 const OffsiteIndex* offsite,
                                 std::size_t gap_limit = DEFAULT_GAP_LIMIT,
                                 const ProgressFn& on_progress = {},
                                 const CancelFn& should_cancel = {});

 private:
  db::RepositoryBundle& repos_;
  SettingsData settings_;
  CoverageOptions options_;
  std::unordered_map<std::int64_t, db::Drive> drives_;
};

}  // namespace pilvar::backup

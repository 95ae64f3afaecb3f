// Directories visited on each drive (`folders`) and their direct file statistics.
//
// Commits: upsert() leaves its write for the caller's batch commit; recompute_stats()
// commits. Folder rows are never deleted by a rescan: a vanished folder keeps its row and
// drops to zero at the next recompute_stats().
// Failures: database errors propagate.
// Thread-safety: use on the thread that owns the Database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

class FolderRepository {
 public:
  static constexpr std::int64_t DEFAULT_TOP_LIMIT = 25;

  explicit FolderRepository(Database& db) : db_(db) {}

  // The folder's id. A known (drive, path) only gets last_scan_id = scan_id (parent and
  // depth stay as first recorded); a new one is inserted with the given values. No commit.
  std::int64_t upsert(std::int64_t drive_id, const std::string& path,
                      const std::optional<std::string>& parent_path, std::int64_t depth,
                      std::optional<std::int64_t> scan_id);

  // For every folder of the drive: file_count and total_bytes of the present files that
  // sit directly in it (not in subfolders), 0 when none. Commits.
  void recompute_stats(std::int64_t drive_id);

  // Folders with the largest total_bytes first, of one drive or of all. Keys `path`,
  // `file_count`, `total_bytes`, `drive_label`, `mount_path`.
  std::vector<Row> top_folders(std::optional<std::int64_t> drive_id = std::nullopt,
                               std::int64_t limit = DEFAULT_TOP_LIMIT);

 private:
  Database& db_;
};

}  // namespace pilvar::db

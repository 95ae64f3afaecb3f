// SQL fragments shared by the parts of FileRepository (private to the repositories).
// Thread-safety: constants and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pilvar/database/repositories/repo_rows.h"

namespace pilvar::db::detail {

// Every column a FileRecord reads, from `files` aliased as f (aliases keep the names exact).
inline constexpr const char* FILE_RECORD_COLUMNS =
    "f.id AS id, f.drive_id AS drive_id, f.folder_id AS folder_id"
    ", f.relative_path AS relative_path, f.name AS name, f.extension AS extension"
    ", f.category AS category, f.size_bytes AS size_bytes, f.mtime AS mtime"
    ", f.ctime AS ctime, f.inode AS inode, f.quick_hash AS quick_hash"
    ", f.full_hash AS full_hash, f.first_seen_scan_id AS first_seen_scan_id"
    ", f.last_seen_scan_id AS last_seen_scan_id, f.is_present AS is_present";

inline constexpr const char* MEDIA_CATEGORIES = "('image', 'video', 'audio')";

// " AND f.drive_id IN (?, ...)" with the ids queued on params; nothing for an empty list.
inline std::string drive_filter(const std::vector<std::int64_t>& drive_ids, Params& params,
                                const char* column = "f.drive_id") {
  if (drive_ids.empty()) return {};
  for (std::int64_t id : drive_ids) params.add(id);
  return std::string(" AND ") + column + " IN (" + placeholders(drive_ids.size()) + ")";
}

}  // namespace pilvar::db::detail

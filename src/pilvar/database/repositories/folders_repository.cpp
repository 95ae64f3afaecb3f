#include "pilvar/database/repositories/folders_repository.h"

#include "pilvar/database/repositories/repo_rows.h"

namespace pilvar::db {

std::int64_t FolderRepository::upsert(std::int64_t drive_id, const std::string& path,
                                      const std::optional<std::string>& parent_path,
                                      std::int64_t depth, std::optional<std::int64_t> scan_id) {
  // Called once per directory of a scan: update first (the common case on a rescan), and
  // insert only when nothing matched, so no id is spent on a conflict.
  {
    Statement& st = db_.cached(
        "UPDATE folders SET last_scan_id = ? WHERE drive_id = ? AND path = ? RETURNING id");
    detail::ResetOnExit guard(st);
    st.bind_all(scan_id, drive_id, path);
    if (st.step()) return st.get_int(0);
  }
  Statement& st = db_.cached(
      "INSERT INTO folders (drive_id, path, parent_path, depth, last_scan_id)"
      " VALUES (?, ?, ?, ?, ?)");
  detail::ResetOnExit guard(st);
  st.bind_all(drive_id, path, parent_path, depth, scan_id);
  st.run();
  return db_.last_insert_rowid();
}

void FolderRepository::recompute_stats(std::int64_t drive_id) {
  // The unary "+" keeps the planner off the is_present indexes: looking files up by
  // folder_id is what makes this linear instead of reading every present file per folder.
  // Both counters come from one subquery, so each folder's files are read once.
  db_.execute(
      "UPDATE folders SET (file_count, total_bytes) ="
      " (SELECT COUNT(*), COALESCE(SUM(f.size_bytes), 0) FROM files f"
      "   WHERE f.folder_id = folders.id AND +f.is_present = 1)"
      " WHERE drive_id = ?",
      drive_id);
  db_.commit();
}

std::vector<Row> FolderRepository::top_folders(std::optional<std::int64_t> drive_id,
                                               std::int64_t limit) {
  // Two texts rather than "? IS NULL OR ...", so the one-drive form can use its index.
  static const std::string kSelect =
      "SELECT fo.path AS path, fo.file_count AS file_count, fo.total_bytes AS total_bytes,"
      " d.label AS drive_label, d.mount_path AS mount_path"
      " FROM folders fo JOIN drives d ON d.id = fo.drive_id";
  static const std::string kOrder = " ORDER BY fo.total_bytes DESC, fo.id LIMIT ?";
  if (drive_id) {
    Statement& st = db_.cached(kSelect + " WHERE fo.drive_id = ?" + kOrder);
    st.bind_all(*drive_id, limit);
    return detail::all_rows(st);
  }
  Statement& st = db_.cached(kSelect + kOrder);
  st.bind(1, limit);
  return detail::all_rows(st);
}

}  // namespace pilvar::db

#include "pilvar/database/repositories/changes_repository.h"

#include <algorithm>

#include "pilvar/database/repositories/repo_rows.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

namespace {

// Rows per multi-row INSERT: 5 parameters each keeps a statement well under SQLite's limit
// on bound parameters while cutting the per-statement overhead of a large scan's changes.
constexpr std::size_t ROWS_PER_STATEMENT = 100;

std::string insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO file_changes (scan_id, file_id, change_type, detail, size_bytes, at) VALUES ";
  // ?1 is the scan and ?2 the time, shared by every row; row i uses ?(3+4i) to ?(6+4i).
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t b = 3 + 4 * i;
    sql.append(i ? ", (?1" : "(?1");
    for (std::size_t k = b; k < b + 4; ++k) sql.append(", ?").append(std::to_string(k));
    sql.append(", ?2)");
  }
  return sql;
}

}  // namespace

void FileChangeRepository::record(std::int64_t scan_id, const std::vector<FileChange>& entries) {
  if (entries.empty()) return;
  const std::string at = utc_now_iso();
  for (std::size_t chunk = 0; chunk < entries.size(); chunk += CHUNK) {
    const std::size_t chunk_end = std::min(entries.size(), chunk + CHUNK);
    for (std::size_t i = chunk; i < chunk_end; i += ROWS_PER_STATEMENT) {
      const std::size_t n = std::min(ROWS_PER_STATEMENT, chunk_end - i);
      Statement& st = db_.cached(insert_sql(n));
      detail::ResetOnExit guard(st);
      st.bind(1, scan_id);
      st.bind(2, at);
      int p = 3;
      for (std::size_t k = i; k < i + n; ++k) {
        const FileChange& e = entries[k];
        st.bind(p++, e.file_id);
        st.bind(p++, e.change_type);
        st.bind(p++, e.detail);
        st.bind(p++, e.size_bytes);
      }
      st.run();
    }
  }
}

std::int64_t FileChangeRepository::prune(std::optional<std::int64_t> keep) {
  if (!keep || *keep <= 0) return 0;
  // The oldest row still kept; everything inserted before it goes.
  Statement& first_kept =
      db_.cached("SELECT id FROM file_changes ORDER BY id DESC LIMIT 1 OFFSET ?");
  first_kept.bind(1, *keep - 1);
  std::optional<std::int64_t> cut;
  {
    detail::ResetOnExit guard(first_kept);
    if (first_kept.step()) cut = first_kept.get_int(0);
  }
  std::int64_t deleted = 0;
  if (cut) {
    Statement& del = db_.cached("DELETE FROM file_changes WHERE id < ?");
    detail::ResetOnExit guard(del);
    del.bind(1, *cut);
    del.run();
    deleted = db_.changes();
  }
  db_.commit();
  return deleted;
}

}  // namespace pilvar::db

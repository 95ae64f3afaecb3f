#include "pilvar/database/repositories/name_index.h"

#include <string>

#include "pilvar/database/repositories/repo_rows.h"

namespace pilvar::db {

void index_waiting_names(Database& db, std::int64_t min_waiting) {
  // The largest id less the mark bounds the waiting rows from above (deleted rows leave
  // gaps) and costs two index descents, where counting them would read every waiting row
  // on each call: a scan calls once per folder.
  static const std::string waiting_sql =
      std::string("SELECT COALESCE((SELECT MAX(id) FROM files), 0) - ") + NAME_INDEX_MARK_SQL;
  Statement& waiting = db.cached(waiting_sql);
  const std::int64_t above = detail::single_int(waiting);
  if (above <= 0 || above < min_waiting) return;
  static const std::string add_sql =
      std::string("INSERT INTO files_name_fts (rowid, name) SELECT id, name FROM files WHERE id > ") +
      NAME_INDEX_MARK_SQL;
  Statement& add = db.cached(add_sql);
  {
    detail::ResetOnExit guard(add);
    add.run();
  }
  Statement& mark = db.cached(
      "INSERT OR REPLACE INTO settings (key, value)"
      " SELECT ?, COALESCE(MAX(id), 0) FROM files");
  detail::ResetOnExit guard(mark);
  mark.bind(1, std::string(NAME_INDEX_MARK_KEY));
  mark.run();
}

void unindex_names_of_drive(Database& db, std::int64_t drive_id, std::int64_t limit) {
  // The same rows, in the same order, as the chunk the caller deletes next.
  static const std::string sql =
      std::string(
          "INSERT INTO files_name_fts (files_name_fts, rowid, name)"
          " SELECT 'delete', id, name FROM files WHERE id IN"
          " (SELECT id FROM files WHERE drive_id = ? ORDER BY id LIMIT ?) AND id <= ") +
      NAME_INDEX_MARK_SQL;
  Statement& st = db.cached(sql);
  detail::ResetOnExit guard(st);
  st.bind_all(drive_id, limit);
  st.run();
}

}  // namespace pilvar::db

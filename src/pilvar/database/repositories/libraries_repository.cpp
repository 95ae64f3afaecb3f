/*
 * Stores libraries, sums up their items and keeps a log of library events, using cached statements
 * on one Database. Every writing method commits before it returns, so several calls cannot be
 * grouped into one transaction, and writes already pending on the connection are committed along
 * with them. Changes to a library's path or options also move its updated_at.
 */
#include "pilvar/database/repositories/libraries_repository.h"

#include "pilvar/database/repositories/repo_rows.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

namespace {

// Needs `libraries` aliased as l. get() and list() share it, so their rows carry the same library
// keys.
constexpr const char* LIBRARY_COLUMNS =
    "l.id AS id, l.name AS name, l.path AS path, l.strategy AS strategy, l.dedupe AS dedupe,"
    " l.created_at AS created_at, l.updated_at AS updated_at";

}  // namespace

std::int64_t LibrariesRepository::create(const std::string& name, const std::string& path,
                                       const std::string& strategy, bool dedupe,
                                       std::optional<std::int64_t> id) {
  // Taken once, so a new library starts with created_at equal to updated_at.
  const std::string now = utc_now_iso();
  // A null id lets AUTOINCREMENT choose, so one statement serves both cases.
  Statement& st = db_.cached(
      "INSERT INTO libraries (id, name, path, strategy, dedupe, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)");
  {
    // The inner block ends the guard before commit() runs, so the statement is no longer in use by
    // then.
    detail::ResetOnExit guard(st);
    st.bind_all(id, name, path, strategy, dedupe, now, now);
    st.run();
  }
  // The id column is the rowid, so this returns a caller's own id as well as a generated one.
  const std::int64_t new_id = db_.last_insert_rowid();
  db_.commit();
  return new_id;
}

std::optional<Row> LibrariesRepository::get(std::int64_t library_id) {
  static const std::string sql =
      std::string("SELECT ") + LIBRARY_COLUMNS + " FROM libraries l WHERE l.id = ?";
  Statement& st = db_.cached(sql);
  st.bind(1, library_id);
  detail::ResetOnExit guard(st);
  if (!st.step()) return std::nullopt;
  return st.row();
}

std::vector<Row> LibrariesRepository::list() {
  // Items are grouped before the join, giving at most one row per library. A library without items
  // finds no match, and COALESCE turns its NULLs into 0 items and 0 bytes.
  static const std::string sql =
      std::string("SELECT ") + LIBRARY_COLUMNS +
      ", COALESCE(s.items, 0) AS items, COALESCE(s.bytes, 0) AS bytes FROM libraries l"
      " LEFT JOIN (SELECT library_id, COUNT(*) AS items, SUM(size_bytes) AS bytes"
      " FROM library_items GROUP BY library_id) s ON s.library_id = l.id"
      " ORDER BY l.id ASC";
  return detail::all_rows(db_.cached(sql));
}

std::int64_t LibrariesRepository::count() {
  return detail::single_int(db_.cached("SELECT COUNT(*) FROM libraries"));
}

// An unknown id matches no row and raises no error. Only the stored path changes; rows in
// library_items are left as they are.
void LibrariesRepository::set_path(std::int64_t library_id, const std::string& path) {
  Statement& st = db_.cached("UPDATE libraries SET path = ?, updated_at = ? WHERE id = ?");
  {
    detail::ResetOnExit guard(st);
    st.bind_all(path, utc_now_iso(), library_id);
    st.run();
  }
  db_.commit();
}

// Only an absent option counts as "keep": a dedupe of false is bound as a value and overwrites a
// stored true. For the same reason a strategy cannot be set back to NULL here, and updated_at
// moves even when both options are absent.
void LibrariesRepository::set_options(std::int64_t library_id,
                                    const std::optional<std::string>& strategy,
                                    std::optional<bool> dedupe) {
  // COALESCE keeps the stored value for an option that was not given.
  Statement& st = db_.cached(
      "UPDATE libraries SET strategy = COALESCE(?, strategy), dedupe = COALESCE(?, dedupe),"
      " updated_at = ? WHERE id = ?");
  {
    detail::ResetOnExit guard(st);
    st.bind_all(strategy, dedupe, utc_now_iso(), library_id);
    st.run();
  }
  db_.commit();
}

void LibrariesRepository::touch(std::int64_t library_id) {
  Statement& st = db_.cached("UPDATE libraries SET updated_at = ? WHERE id = ?");
  {
    detail::ResetOnExit guard(st);
    st.bind_all(utc_now_iso(), library_id);
    st.run();
  }
  db_.commit();
}

void LibrariesRepository::remove(std::int64_t library_id) {
  // The pragma is a no-op inside a transaction, so settle any pending writes first.
  db_.commit();
  // The setting belongs to the connection, so enforcement stays on after this call.
  db_.execute_script("PRAGMA foreign_keys=ON");
  // Items go first, so the library is no longer referenced by them when its own row is deleted;
  // one commit then settles both deletes.
  db_.execute("DELETE FROM library_items WHERE library_id = ?", library_id);
  db_.execute("DELETE FROM libraries WHERE id = ?", library_id);
  db_.commit();
}

// The summary lands in the `detail` column. The name is stored next to the id, so an entry can be
// read without joining `libraries`.
std::int64_t LibrariesRepository::record_event(const std::string& kind,
                                             std::optional<std::int64_t> library_id,
                                             const std::optional<std::string>& library_name,
                                             const std::optional<std::string>& summary) {
  Statement& st = db_.cached(
      "INSERT INTO library_events (kind, library_id, library_name, detail, at)"
      " VALUES (?, ?, ?, ?, ?)");
  {
    detail::ResetOnExit guard(st);
    st.bind_all(kind, library_id, library_name, summary, utc_now_iso());
    st.run();
  }
  const std::int64_t id = db_.last_insert_rowid();
  db_.commit();
  return id;
}

// Entries with the same timestamp are ordered by id, so the one inserted last still comes first.
std::vector<Row> LibrariesRepository::recent_events(std::int64_t limit) {
  Statement& st = db_.cached(
      "SELECT id, kind, library_id, library_name, detail, at FROM library_events"
      " ORDER BY at DESC, id DESC LIMIT ?");
  st.bind(1, limit);
  return detail::all_rows(st);
}

}  // namespace pilvar::db

/*
 * Appends verification results to integrity_events and works out each file's current state when it
 * is read. record() only inserts; summary() and issues() both narrow the history to LATEST_EVENTS,
 * so an old drift stops counting once a newer event exists for that file. The row id decides which
 * event is newest, not detected_at, which a whole batch shares.
 */
#include "pilvar/database/repositories/integrity_repository.h"

#include "pilvar/database/repositories/repo_rows.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

namespace {

// The id of each file's most recent event; served by idx_integrity_file.
constexpr const char* LATEST_EVENTS =
    "(SELECT MAX(id) AS id FROM integrity_events GROUP BY file_id)";

}  // namespace

void IntegrityRepository::record(const std::vector<IntegrityEvent>& events) {
  if (events.empty()) return;
  const std::string now = utc_now_iso();
  Statement& st = db_.cached(
      "INSERT INTO integrity_events (file_id, kind, old_hash, new_hash, size_bytes,"
      " detected_at) VALUES (?, ?, ?, ?, ?, ?)");
  detail::ResetOnExit guard(st);
  for (const IntegrityEvent& e : events) {
    st.bind_all(e.file_id, e.kind, e.old_hash, e.new_hash, e.size_bytes.value_or(0), now);
    st.run();
    // The next pass binds the same statement again, and SQLite refuses new bindings until it has
    // been reset.
    st.reset();
  }
}

// MAX over an empty table still yields one row holding NULL, so the empty case is answered by
// get_opt_text().
std::optional<std::string> IntegrityRepository::last_verified_at() {
  Statement& st = db_.cached("SELECT MAX(detected_at) FROM integrity_events");
  detail::ResetOnExit guard(st);
  if (!st.step()) return std::nullopt;
  return st.get_opt_text(0);
}

Row IntegrityRepository::summary() {
  // A comparison is 1 or 0 in SQLite, so SUM counts the matches; over no rows it is NULL, hence
  // COALESCE.
  static const std::string sql =
      std::string(
          "SELECT (SELECT MAX(detected_at) FROM integrity_events) AS last_verified_at,"
          " COALESCE(SUM(e.kind = 'drift'), 0) AS drift,"
          " COALESCE(SUM(e.kind = 'unreadable'), 0) AS unreadable"
          " FROM integrity_events e WHERE e.id IN ") +
      LATEST_EVENTS;
  Statement& st = db_.cached(sql);
  detail::ResetOnExit guard(st);
  st.step();
  return st.row();
}

std::vector<Row> IntegrityRepository::issues(const std::string& kind, std::int64_t limit) {
  // The kind is tested outside LATEST_EVENTS on purpose: filtering inside it would bring back a
  // file's last drift even after a later baseline.
  static const std::string sql =
      std::string(
          "SELECT e.kind AS kind, e.old_hash AS old_hash, e.new_hash AS new_hash,"
          " e.size_bytes AS size_bytes, e.detected_at AS detected_at, f.name AS name,"
          " f.relative_path AS relative_path, f.category AS category,"
          " d.label AS drive_label, d.mount_path AS mount_path"
          " FROM integrity_events e"
          " LEFT JOIN files f ON f.id = e.file_id"
          " LEFT JOIN drives d ON d.id = f.drive_id"
          " WHERE e.kind = ? AND e.id IN ") +
      LATEST_EVENTS + " ORDER BY e.size_bytes DESC, e.id ASC LIMIT ?";
  Statement& st = db_.cached(sql);
  st.bind_all(kind, limit);
  return detail::all_rows(st);
}

}  // namespace pilvar::db

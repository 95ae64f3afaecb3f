/*
 * Records scan runs as rows in scan_sessions and trims old ones. A session goes from create()
 * through repeated update_progress() calls to finish(), linked by the id that create() returns,
 * and each of these steps commits so that other connections can follow the scan. Single-row
 * lookups go through one(), and "newest" means the highest id throughout, not the latest
 * timestamp. prune() also repairs the drives and change rows that refer to deleted sessions.
 */
#include "pilvar/database/repositories/scans_repository.h"

#include "pilvar/database/repositories/repo_rows.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

namespace {

// Shared by the readers so that they hand from_row() the same columns. scope_json is written by
// create() but not selected here.
constexpr const char* SELECT_SCAN =
    "SELECT id, drive_id, root_path, scan_type, status, started_at, completed_at, files_seen,"
    " folders_seen, bytes_seen, error FROM scan_sessions";

}  // namespace

// Expects SQL with a single placeholder, bound to key, and returns the first row or nullopt. The
// guard resets the statement even when only one of several rows was read.
std::optional<ScanSession> ScanRepository::one(const std::string& sql, std::int64_t key) {
  Statement& st = db_.cached(sql);
  detail::ResetOnExit guard(st);
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return ScanSession::from_row(st);
}

ScanSession ScanRepository::create(std::int64_t drive_id, const std::string& root_path,
                                   const std::string& scan_type,
                                   const std::optional<std::string>& scope_json) {
  // The returned session is built in memory rather than read back, so started_at is kept in s and
  // the same string goes into the row.
  ScanSession s;
  s.drive_id = drive_id;
  s.root_path = root_path;
  s.scan_type = scan_type;
  s.status = "running";
  s.started_at = utc_now_iso();
  db_.execute(
      "INSERT INTO scan_sessions (drive_id, root_path, scan_type, status, started_at, scope_json)"
      " VALUES (?, ?, ?, ?, ?, ?)",
      drive_id, root_path, scan_type, s.status, s.started_at, scope_json);
  // Must be read before anything else is inserted on this connection.
  s.id = db_.last_insert_rowid();
  db_.commit();
  return s;
}

// The counters are running totals that replace the stored ones; they are not added to them.
void ScanRepository::update_progress(std::int64_t scan_id, std::int64_t files, std::int64_t folders,
                                     std::int64_t bytes) {
  Statement& st = db_.cached(
      "UPDATE scan_sessions SET files_seen = ?, folders_seen = ?, bytes_seen = ? WHERE id = ?");
  detail::ResetOnExit guard(st);
  st.bind_all(files, folders, bytes, scan_id);
  st.run();
  db_.commit();
}

void ScanRepository::finish(std::int64_t scan_id, const std::string& status,
                            const std::optional<std::string>& error) {
  db_.execute("UPDATE scan_sessions SET status = ?, completed_at = ?, error = ? WHERE id = ?",
              status, utc_now_iso(), error, scan_id);
  db_.commit();
}

std::optional<ScanSession> ScanRepository::get(std::int64_t scan_id) {
  return one(std::string(SELECT_SCAN) + " WHERE id = ?", scan_id);
}

std::optional<ScanSession> ScanRepository::latest_for_drive(std::int64_t drive_id) {
  return one(std::string(SELECT_SCAN) + " WHERE drive_id = ? ORDER BY id DESC LIMIT 1", drive_id);
}

std::vector<ScanSession> ScanRepository::list_recent(std::int64_t limit) {
  Statement& st = db_.cached(std::string(SELECT_SCAN) + " ORDER BY id DESC LIMIT ?");
  detail::ResetOnExit guard(st);
  st.bind(1, limit);
  std::vector<ScanSession> out;
  while (st.step()) out.push_back(ScanSession::from_row(st));
  return out;
}

// MAX over an empty table still gives one row, holding null, so get_opt_int() is what yields
// nullopt when there are no sessions.
std::optional<std::int64_t> ScanRepository::latest_id() {
  Statement& st = db_.cached("SELECT MAX(id) FROM scan_sessions");
  detail::ResetOnExit guard(st);
  if (!st.step()) return std::nullopt;
  return st.get_opt_int(0);
}

// With sessions 1 to 5 and a keep of 2, the subquery picks 5 and 4, sessions 1 to 3 are deleted
// and 3 is returned. A keep larger than the table deletes nothing.
std::int64_t ScanRepository::prune(std::optional<std::int64_t> keep) {
  if (!keep || *keep <= 0) return 0;
  // With no sessions at all, the clean-ups below are skipped too.
  if (!latest_id()) return 0;
  // Once the older sessions are gone, the sessions left are exactly the kept ones, so the
  // two clean-ups below compare against the table instead of a list of ids.
  db_.execute(
      "DELETE FROM scan_sessions WHERE id NOT IN"
      " (SELECT id FROM scan_sessions ORDER BY id DESC LIMIT ?)",
      *keep);
  // Has to be taken now, because the statements below replace the connection's change count.
  const std::int64_t deleted = db_.changes();
  db_.execute(
      "UPDATE drives SET last_scan_id = NULL WHERE last_scan_id IS NOT NULL"
      " AND last_scan_id NOT IN (SELECT id FROM scan_sessions)");
  // Change rows with a null scan_id belong to no session and are kept.
  db_.execute(
      "DELETE FROM file_changes WHERE scan_id IS NOT NULL"
      " AND scan_id NOT IN (SELECT id FROM scan_sessions)");
  // One commit covers all three statements, so other connections do not see sessions gone while
  // drives still point at them.
  db_.commit();
  return deleted;
}

}  // namespace pilvar::db

/*
 * Stores the log of file actions in the file_actions table and moves its rows through their
 * states. A row enters through record() with whatever status the caller gives; one entered as
 * pending can be given a destination, settled by finish() or dropped by discard_pending(), and the
 * SQL of those three tests the status, so a settled row is left alone. A finished quarantine row
 * stays open until mark_reversed() stamps it. The two deleting sweeps, prune() and
 * clear_settled(), both spare pending and open quarantine rows.
 */
#include "pilvar/database/repositories/file_actions_repository.h"

#include "pilvar/database/repositories/repo_rows.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

namespace {

// Shared by the listing and both sweeps, so that a row offered for restore is exactly one the
// sweeps keep. The sweeps wrap it in NOT ( ), which needs the brackets because of the ANDs.
constexpr const char* OPEN_QUARANTINE =
    "action = 'quarantine' AND status = 'done' AND reversed_at IS NULL";

}  // namespace

std::int64_t FileActionRepository::record(const std::string& action,
                                          std::optional<std::int64_t> file_id,
                                          std::optional<std::int64_t> group_id,
                                          const std::string& src_path,
                                          const std::optional<std::string>& dst_path,
                                          std::int64_t size_bytes, const std::string& status,
                                          const std::optional<std::string>& reason) {
  Statement& st = db_.cached(
      "INSERT INTO file_actions (action, file_id, group_id, src_path, dst_path, size_bytes,"
      " status, reason, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  detail::ResetOnExit guard(st);
  st.bind_all(action, file_id, group_id, src_path, dst_path, size_bytes, status, reason,
              utc_now_iso());
  st.run();
  // Read straight after the insert, since another insert on this connection would replace the
  // value.
  return db_.last_insert_rowid();
}

bool FileActionRepository::finish(std::int64_t action_id, const std::string& status,
                                  const std::optional<std::string>& dst_path,
                                  const std::optional<std::string>& reason) {
  Statement& st = db_.cached(
      "UPDATE file_actions SET status = ?, dst_path = ?, reason = ? WHERE id = ? AND status = ?");
  detail::ResetOnExit guard(st);
  st.bind_all(status, dst_path, reason, action_id, std::string(PENDING));
  st.run();
  // Zero means that the id is unknown or the row was already settled; in both cases nothing was
  // written.
  return db_.changes() > 0;
}

void FileActionRepository::set_destination(std::int64_t action_id, const std::string& dst_path) {
  Statement& st =
      db_.cached("UPDATE file_actions SET dst_path = ? WHERE id = ? AND status = 'pending'");
  detail::ResetOnExit guard(st);
  st.bind_all(dst_path, action_id);
  st.run();
}

void FileActionRepository::discard_pending(std::int64_t action_id) {
  Statement& st = db_.cached("DELETE FROM file_actions WHERE id = ? AND status = 'pending'");
  detail::ResetOnExit guard(st);
  st.bind(1, action_id);
  st.run();
}

std::vector<Row> FileActionRepository::pending() {
  Statement& st =
      db_.cached("SELECT * FROM file_actions WHERE status = 'pending' ORDER BY id");
  return detail::all_rows(st);
}

std::vector<Row> FileActionRepository::recent(std::int64_t limit) {
  Statement& st = db_.cached("SELECT * FROM file_actions ORDER BY id DESC LIMIT ?");
  // SQLite treats a negative limit as no limit, and 0 returns no rows.
  st.bind(1, limit);
  return detail::all_rows(st);
}

void FileActionRepository::for_each_quarantine_open(const std::function<void(const Row&)>& fn) {
  static const std::string sql =
      std::string("SELECT * FROM file_actions WHERE ") + OPEN_QUARANTINE + " ORDER BY id DESC";
  detail::each_row(db_.cached(sql), fn);
}

std::vector<Row> FileActionRepository::quarantine_open() {
  std::vector<Row> out;
  for_each_quarantine_open([&](const Row& r) { out.push_back(r); });
  return out;
}

void FileActionRepository::mark_reversed(std::int64_t action_id,
                                         const std::optional<std::string>& at) {
  // There is no test on action, status or an earlier stamp, so a second call replaces the first
  // time. Once stamped, a quarantine row loses its protection from the sweeps.
  Statement& st = db_.cached("UPDATE file_actions SET reversed_at = ? WHERE id = ?");
  detail::ResetOnExit guard(st);
  st.bind_all(at ? *at : utc_now_iso(), action_id);
  st.run();
}

Row FileActionRepository::summary() {
  // SUM over no rows is null, which is what callers expect for the three counts.
  Statement& st = db_.cached(
      "SELECT COUNT(*) AS total,"
      " COALESCE(SUM(CASE WHEN status = 'done' THEN size_bytes END), 0) AS bytes_reclaimed,"
      " SUM(status = 'done') AS done, SUM(status = 'skipped') AS skipped,"
      " SUM(status = 'failed') AS failed FROM file_actions");
  detail::ResetOnExit guard(st);
  // An aggregate without GROUP BY yields one row even for an empty table, so the result of the
  // step needs no check.
  st.step();
  return st.row();
}

std::int64_t FileActionRepository::prune(std::optional<std::int64_t> keep) {
  // Without this test a keep of 0 would bind offset -1, which SQLite reads as 0, and every settled
  // row older than the newest would go.
  if (!keep || *keep <= 0) return 0;
  // Everything older than the keep-th newest id goes; with fewer rows than `keep` the
  // threshold is null and nothing matches.
  static const std::string sql =
      std::string(
          "DELETE FROM file_actions WHERE id < (SELECT id FROM file_actions ORDER BY id DESC"
          " LIMIT 1 OFFSET ?) AND status <> 'pending' AND NOT (") +
      OPEN_QUARANTINE + ")";
  Statement& st = db_.cached(sql);
  {
    detail::ResetOnExit guard(st);
    // With ids 1 to 10 and keep 3, offset 2 skips 10 and 9 and yields 8, so only ids below 8 are
    // candidates.
    st.bind(1, *keep - 1);
    st.run();
  }
  const std::int64_t deleted = db_.changes();
  // This also commits earlier writes still waiting on the same connection, such as those of
  // record() or finish().
  db_.commit();
  return deleted;
}

std::int64_t FileActionRepository::clear_settled() {
  static const std::string sql =
      std::string("DELETE FROM file_actions WHERE status <> 'pending' AND NOT (") +
      OPEN_QUARANTINE + ")";
  Statement& st = db_.cached(sql);
  detail::ResetOnExit guard(st);
  st.run();
  return db_.changes();
}

}  // namespace pilvar::db

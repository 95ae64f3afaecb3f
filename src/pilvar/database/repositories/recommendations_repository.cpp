/*
 * Stores recommendations and moves them between statuses, with SQLite's conflict handling deciding
 * whether a write adds a row or refreshes one. A regeneration run calls clear_open() first and
 * then upsert() for each result; a row that was dismissed survives the clearing and is met again
 * through its dedupe_key. The statements run on the caller's connection, and each writing method
 * ends with a commit, which also commits whatever else was pending there.
 */
#include "pilvar/database/repositories/recommendations_repository.h"

#include "pilvar/database/repositories/repo_rows.h"

namespace pilvar::db {

void RecommendationRepository::clear_open() {
  db_.execute("DELETE FROM recommendations WHERE status = 'open'");
  db_.commit();
}

void RecommendationRepository::upsert(const Recommendation& rec) {
  // NULL never conflicts with a UNIQUE column, so a keyless recommendation always inserts.
  Statement& st = db_.cached(
      "INSERT INTO recommendations (kind, severity, title, detail, evidence_json, status,"
      " requires_approval, related_drive_id, related_file_id, created_at, dedupe_key)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(dedupe_key) DO UPDATE SET severity = excluded.severity,"
      " title = excluded.title, detail = excluded.detail,"
      " evidence_json = excluded.evidence_json");
  {
    // The inner scope resets the cached statement before the commit below.
    detail::ResetOnExit guard(st);
    // The values follow the column list of the INSERT, so a new column needs the same position in
    // both places.
    st.bind_all(rec.kind, rec.severity, rec.title, rec.detail, rec.evidence_json, rec.status,
                rec.requires_approval, rec.related_drive_id, rec.related_file_id, rec.created_at,
                rec.dedupe_key);
    st.run();
  }
  db_.commit();
}

// The CASE maps severities to 0, 1 or 2, so an unknown severity ranks together with "info". Rows
// with equal created_at fall back to the higher id, which keeps the order stable.
std::vector<Recommendation> RecommendationRepository::list_open(std::int64_t limit) {
  Statement& st = db_.cached(
      "SELECT * FROM recommendations WHERE status = 'open'"
      " ORDER BY CASE severity WHEN 'critical' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END,"
      " created_at DESC, id DESC LIMIT ?");
  st.bind(1, limit);
  detail::ResetOnExit guard(st);
  std::vector<Recommendation> out;
  while (st.step()) out.push_back(Recommendation::from_row(st));
  return out;
}

// An id with no row updates nothing and raises no error here; the commit still runs.
void RecommendationRepository::set_status(std::int64_t rec_id, const std::string& status) {
  Statement& st = db_.cached("UPDATE recommendations SET status = ? WHERE id = ?");
  {
    detail::ResetOnExit guard(st);
    st.bind_all(status, rec_id);
    st.run();
  }
  db_.commit();
}

std::int64_t RecommendationRepository::count_open() {
  return detail::single_int(
      db_.cached("SELECT COUNT(*) FROM recommendations WHERE status = 'open'"));
}

}  // namespace pilvar::db

/*
 * Stores drives, looks them up and deletes them together with what belongs to them. Reads share
 * one column list and build each Drive from the current row of a cached statement. Writes commit
 * on their own, which also commits whatever the caller had pending on the connection. Deletion
 * always clears the name index before the rows it describes, and the chunked form ends by calling
 * the plain one for the drive itself.
 */
#include "pilvar/database/repositories/drives_repository.h"

#include "pilvar/database/repositories/name_index.h"
#include "pilvar/database/repositories/repo_rows.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

namespace {

// Callers append their WHERE or ORDER BY, so this must end at the table name. Drive::from_row
// throws when a column it needs is missing from the list.
constexpr const char* SELECT_DRIVE =
    "SELECT id, identity_hash, label, mount_path, volume_uuid, fs_type, total_bytes,"
    " free_bytes, is_removable, first_seen, last_seen, last_scan_id FROM drives";

// Children first, so each chunk's cascades stay small and the drive row goes last.
constexpr const char* CHUNK_DELETES[] = {
    "DELETE FROM files WHERE id IN (SELECT id FROM files WHERE drive_id = ? ORDER BY id LIMIT ?)",
    "DELETE FROM folders WHERE id IN (SELECT id FROM folders WHERE drive_id = ? LIMIT ?)",
    "DELETE FROM scan_sessions WHERE id IN"
    " (SELECT id FROM scan_sessions WHERE drive_id = ? LIMIT ?)",
};

}  // namespace

// The Drive is built before the guard resets the shared statement. Only the first row is read, so
// the SQL passed in should select by a unique key.
std::optional<Drive> DriveRepository::one(const std::string& sql, const std::string& key) {
  Statement& st = db_.cached(sql);
  detail::ResetOnExit guard(st);
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return Drive::from_row(st);
}

std::optional<Drive> DriveRepository::one(const std::string& sql, std::int64_t key) {
  Statement& st = db_.cached(sql);
  detail::ResetOnExit guard(st);
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return Drive::from_row(st);
}

// The identity hash alone decides between update and insert; the id and the times in the argument
// are ignored. An update also leaves the stored first_seen and last_scan_id as they are, even if
// the argument carries another scan id.
Drive DriveRepository::upsert(const Drive& drive) {
  const std::string now = utc_now_iso();
  if (const auto existing = get_by_identity(drive.identity_hash)) {
    Statement& st = db_.cached(
        "UPDATE drives SET label = ?, mount_path = ?, volume_uuid = ?, fs_type = ?,"
        " total_bytes = ?, free_bytes = ?, is_removable = ?, last_seen = ? WHERE id = ?");
    detail::ResetOnExit guard(st);
    st.bind_all(drive.label, drive.mount_path, drive.volume_uuid, drive.fs_type, drive.total_bytes,
                drive.free_bytes, drive.is_removable, now, *existing->id);
    st.run();
    db_.commit();
    // Read again because the stored first_seen and last_scan_id are not in the argument.
    return *get(*existing->id);
  }
  Statement& st = db_.cached(
      "INSERT INTO drives (identity_hash, label, mount_path, volume_uuid, fs_type, total_bytes,"
      " free_bytes, is_removable, first_seen, last_seen, last_scan_id)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  detail::ResetOnExit guard(st);
  st.bind_all(drive.identity_hash, drive.label, drive.mount_path, drive.volume_uuid, drive.fs_type,
              drive.total_bytes, drive.free_bytes, drive.is_removable, now, now,
              drive.last_scan_id);
  st.run();
  Drive out = drive;
  // Taken before any other insert can run on this connection and change it.
  out.id = db_.last_insert_rowid();
  out.first_seen = now;
  out.last_seen = now;
  db_.commit();
  return out;
}

std::optional<Drive> DriveRepository::get_by_identity(const std::string& identity_hash) {
  return one(std::string(SELECT_DRIVE) + " WHERE identity_hash = ?", identity_hash);
}

std::optional<Drive> DriveRepository::get(std::int64_t drive_id) {
  return one(std::string(SELECT_DRIVE) + " WHERE id = ?", drive_id);
}

std::vector<Drive> DriveRepository::list_all() {
  // The id settles the order of drives with equal labels, so the list stays stable between calls.
  Statement& st = db_.cached(std::string(SELECT_DRIVE) + " ORDER BY label, id");
  detail::ResetOnExit guard(st);
  std::vector<Drive> out;
  while (st.step()) out.push_back(Drive::from_row(st));
  return out;
}

void DriveRepository::set_last_scan(std::int64_t drive_id, std::int64_t scan_id) {
  db_.execute("UPDATE drives SET last_scan_id = ? WHERE id = ?", scan_id, drive_id);
  db_.commit();
}

// One commit covers the index and the row, so neither is ever published without the other.
void DriveRepository::remove(std::int64_t drive_id) {
  unindex_names_of_drive(db_, drive_id, -1);  // -1: no limit
  db_.execute("DELETE FROM drives WHERE id = ?", drive_id);
  db_.commit();
}

// Returns false when cancelled. Chunks committed by then stay deleted and the drive row remains,
// so a later call carries on from there. With 12 files and a chunk of 5, the file passes delete 5,
// 5, 2 and 0, and the 0 moves on to the next table.
bool DriveRepository::delete_batched(std::int64_t drive_id, const std::function<bool()>& cancel,
                                     std::int64_t chunk) {
  // LIMIT 0 would delete nothing and end each loop at once, and SQLite takes a negative limit as
  // none, which would put a whole table in one transaction.
  if (chunk <= 0) chunk = DEFAULT_DELETE_CHUNK;
  auto stop = [&] { return cancel && cancel(); };
  for (const char* sql : CHUNK_DELETES) {
    Statement st = db_.prepare(sql);
    // Compares pointers, not text: it is true for the first entry of the array, so the files
    // statement has to stay first.
    const bool files = sql == CHUNK_DELETES[0];
    for (;;) {
      if (stop()) return false;
      // The name index forgets the rows first, while they still hold their names.
      if (files) unindex_names_of_drive(db_, drive_id, chunk);
      st.reset();
      st.bind_all(drive_id, chunk);
      st.run();
      // Counts the rows of the delete itself; SQLite leaves out those removed by cascades.
      const std::int64_t deleted = db_.changes();
      // Committing each chunk keeps the write lock short, so other connections get a turn between
      // chunks.
      db_.commit();
      if (deleted == 0) break;
    }
  }
  // The last point at which a cancel can still keep the drive row.
  if (stop()) return false;
  remove(drive_id);
  return true;
}

}  // namespace pilvar::db

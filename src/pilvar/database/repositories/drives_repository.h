// Registered inventory roots (`drives`): registration and refresh by stable identity,
// look-ups, and removal of a drive with everything inventoried on it.
//
// Commits: upsert(), set_last_scan(), remove() and each chunk of delete_batched() commit
// (including whatever the caller had pending on the connection). Removal only touches
// database rows, never files on disk.
// Failures: database errors (locked after the busy wait, constraint violations) propagate.
// Thread-safety: use on the thread that owns the Database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"
#include "pilvar/database/models.h"

namespace pilvar::db {

class DriveRepository {
 public:
  static constexpr std::int64_t DEFAULT_DELETE_CHUNK = 5000;

  explicit DriveRepository(Database& db) : db_(db) {}

  // Known identity: refreshes label, mount_path, volume_uuid, fs_type, sizes and
  // is_removable, sets last_seen to now (id, first_seen and last_scan_id stay) and returns
  // the stored row. New identity: inserts with first_seen = last_seen = now and returns the
  // given record with its id and times. Commits.
  Drive upsert(const Drive& drive);

  std::optional<Drive> get_by_identity(const std::string& identity_hash);
  std::optional<Drive> get(std::int64_t drive_id);
  // Every drive by label in binary text order (upper case before lower case).
  std::vector<Drive> list_all();

  void set_last_scan(std::int64_t drive_id, std::int64_t scan_id);  // commits

  // Deletes the drive row in one statement; foreign keys take its sessions, folders, files
  // and their dependants with it. Commits.
  void remove(std::int64_t drive_id);

  // Deletes the drive's files, then folders, then scan sessions in chunks of `chunk` rows,
  // committing after each chunk, and the drive row last. `cancel` is asked before every
  // chunk and before the drive row; when it says stop, returns false and leaves the drive
  // registered with what is left of its inventory (running it again finishes the job).
  // Returns true when the drive row was removed.
  bool delete_batched(std::int64_t drive_id, const std::function<bool()>& cancel = {},
                      std::int64_t chunk = DEFAULT_DELETE_CHUNK);

 private:
  std::optional<Drive> one(const std::string& sql, const std::string& key);
  std::optional<Drive> one(const std::string& sql, std::int64_t key);

  Database& db_;
};

}  // namespace pilvar::db

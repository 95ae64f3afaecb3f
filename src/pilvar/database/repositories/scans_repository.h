// Scan sessions (`scan_sessions`): one row per scan run, its progress and outcome, and the
// retention of scan history.
//
// Commits: create(), update_progress(), finish() and prune() commit (including whatever
// the caller had pending on the connection); reads do not.
// Failures: database errors propagate.
// Thread-safety: use on the thread that owns the Database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"
#include "pilvar/database/models.h"

namespace pilvar::db {

class ScanRepository {
 public:
  static constexpr std::int64_t DEFAULT_RECENT_LIMIT = 25;

  explicit ScanRepository(Database& db) : db_(db) {}

  // Starts a session with status "running" and started_at now. scope_json: for a partial
  // scan, a JSON array of the drive-relative folder prefixes; otherwise nullopt.
  ScanSession create(std::int64_t drive_id, const std::string& root_path,
                     const std::string& scan_type,
                     const std::optional<std::string>& scope_json = std::nullopt);
  void update_progress(std::int64_t scan_id, std::int64_t files, std::int64_t folders,
                       std::int64_t bytes);
  // Sets status, completed_at = now and error (nullopt clears an earlier error).
  void finish(std::int64_t scan_id, const std::string& status,
              const std::optional<std::string>& error = std::nullopt);

  std::optional<ScanSession> get(std::int64_t scan_id);
  // The drive's newest session (highest id) whatever its status.
  std::optional<ScanSession> latest_for_drive(std::int64_t drive_id);
  // Sessions of all drives, newest first.
  std::vector<ScanSession> list_recent(std::int64_t limit = DEFAULT_RECENT_LIMIT);
  std::optional<std::int64_t> latest_id();

  // Keeps the `keep` newest sessions and deletes the rest with their change rows; drives
  // whose last_scan_id pointed at a deleted session get null. Nothing happens for an
  // absent, zero or negative keep. Returns the number of sessions deleted.
  std::int64_t prune(std::optional<std::int64_t> keep);

 private:
  std::optional<ScanSession> one(const std::string& sql, std::int64_t key);

  Database& db_;
};

}  // namespace pilvar::db

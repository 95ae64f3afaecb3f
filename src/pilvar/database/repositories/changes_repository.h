// The per-scan differences in `file_changes` (added, modified, removed, moved): written by
// the scanner and kept within the retention limit; nothing reads them back on screen.
//
// Commits: record leaves its writes to the caller; prune commits.
// Failures: database errors (locked after the busy wait, constraint violations) propagate.
// Thread-safety: use on the thread that owns the Database, like the connection itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

struct FileChange {
  std::optional<std::int64_t> file_id{};
  std::string change_type{};            // added, modified, removed or moved
  std::optional<std::string> detail{};  // for moved: the old relative path
  std::int64_t size_bytes = 0;
};

class FileChangeRepository {
 public:
  static constexpr std::size_t CHUNK = 5000;

  explicit FileChangeRepository(Database& db) : db_(db) {}

  // One row per entry, all with the same `at` (taken once per call). No commit.
  void record(std::int64_t scan_id, const std::vector<FileChange>& entries);
  // Keeps the newest `keep` rows (by insertion order) and deletes the rest; absent, zero or
  // negative keeps everything. Commits. Returns the number of rows deleted.
  std::int64_t prune(std::optional<std::int64_t> keep);

 private:
  Database& db_;
};

}  // namespace pilvar::db

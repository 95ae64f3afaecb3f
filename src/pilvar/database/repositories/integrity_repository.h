// Bit-rot history: every verification result is appended as an event, and a file's
// current state is its most recent event (highest id).
//
// Commits: record() leaves its writes to the verifier's single commit at the end of a run.
// Failures: database errors propagate.
// Thread-safety: use on the thread that owns the Database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

// One verification result to append.
struct IntegrityEvent {
  std::int64_t file_id = 0;
  std::string kind;  // "baseline", "drift" or "unreadable"
  std::optional<std::string> old_hash;
  std::optional<std::string> new_hash;
  std::optional<std::int64_t> size_bytes;  // stored as 0 when absent
};

class IntegrityRepository {
 public:
  static constexpr std::int64_t DEFAULT_LIMIT = 200;

  explicit IntegrityRepository(Database& db) : db_(db) {}

  // Appends the events, all stamped with one timestamp taken once. Nothing for an empty
  // batch. No commit.
  void record(const std::vector<IntegrityEvent>& events);

  // The latest detected_at of any event, or nullopt when there is none.
  std::optional<std::string> last_verified_at();

  // `last_verified_at`, and `drift` / `unreadable`: files whose latest event has that kind.
  Row summary();

  // Files whose latest event has `kind`, largest event size first: the event's `kind`,
  // `old_hash`, `new_hash`, `size_bytes`, `detected_at`, and the file's `name`,
  // `relative_path`, `category`, `drive_label`, `mount_path` (null when those rows are gone).
  std::vector<Row> issues(const std::string& kind = "drift", std::int64_t limit = DEFAULT_LIMIT);

 private:
  Database& db_;
};

}  // namespace pilvar::db

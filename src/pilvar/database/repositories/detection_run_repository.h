// What the last complete duplicate detection run left for the next one: the key of what
// it depended on besides the inventory (scope, threshold), a digest of every inventory
// value detection reads together with the groups the run wrote, and the run's counts.
// A later run with the same key over an inventory that digests alike would find exactly
// the groups that are stored, so it may keep them instead of rebuilding them.
//
// The digest is over values, not writes: a rescan that rewrites rows with what they
// already held leaves it unchanged, and any change to a column detection reads (or to the
// stored groups) changes it.
//
// Commits: remember() commits; forget() writes in the open transaction.
// Failures: database errors propagate; a stored record that cannot be read is no record.
// Thread-safety: use on the thread that owns the Database, like the connection itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

struct DetectionRun {
  std::string key;
  std::string digest;
  std::int64_t exact_groups = 0;
  std::int64_t similar_groups = 0;
  std::int64_t similar_asset_groups = 0;
  std::int64_t files_hashed = 0;
  std::int64_t size_groups = 0;
  bool operator==(const DetectionRun&) const = default;
};

// Where a group member lives: its drive's mount path (absent when the drive has none or
// is gone) and its path on the drive.
struct MemberLocation {
  std::optional<std::string> mount_path;
  std::string relative_path;
};

class DetectionRunRepository {
 public:
  explicit DetectionRunRepository(Database& db) : db_(db) {}

  // The digest of the inventory columns detection reads (files, drives, perceptual
  // hashes) and of the stored groups and members (creation times left out).
  std::string inputs_digest();

  std::optional<DetectionRun> last();
  // Stores the record of a complete run and commits.
  void remember(const DetectionRun& run);
  // Drops the record, in the open transaction (a run about to replace the groups).
  void forget();

  // The members of every stored group of this match level.
  std::vector<MemberLocation> member_locations(const std::string& match_level);

 private:
  Database& db_;
};

}  // namespace pilvar::db

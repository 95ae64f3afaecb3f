// Duplicate groups and their members: the result of the last duplicate detection.
//
// Every read is computed live from present members (member rows whose file is still
// present), so totals never go stale when copies disappear after detection, and a group
// with fewer than two present members is treated as gone by every read here (listings,
// counts, summaries and member lists). The stored per-group totals are never read.
//
// Commits: clear() commits; create_group() leaves its writes to the caller's commit.
// Failures: database errors (locked after the busy wait, constraint violations) propagate.
// Thread-safety: use on the thread that owns the Database, like the connection itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

// Which groups and which of their members a listing counts. All parts are optional.
struct GroupFilter {
  // Tier: `match_levels` when non-empty, else `match_level` when set, else any tier.
  std::optional<std::string> match_level;
  std::vector<std::string> match_levels;
  // Member categories that count: `categories` when non-empty; else media = true keeps
  // image/video/audio members, media = false keeps members of any other (non-null) category.
  std::optional<bool> media;
  std::vector<std::string> categories;
  // Groups with at least one present member whose name contains this text (SQL LIKE,
  // so % and _ typed by the user stay wildcards). Empty: no condition.
  std::string search;
};

class DuplicateRepository {
 public:
  static constexpr std::int64_t DEFAULT_LIMIT = 200;

  explicit DuplicateRepository(Database& db) : db_(db) {}

  // Deletes every member, then every group; commits.
  void clear();

  // Inserts one group (file_count, total_bytes and reclaimable_bytes as detected: the sum
  // of sizes minus the first size) and its members in the given order; the member whose
  // file id equals primary_id is marked primary. Returns the group id. No commit.
  std::int64_t create_group(const std::string& match_level,
                            const std::optional<std::string>& hash_value,
                            const std::vector<std::int64_t>& file_ids,
                            const std::vector<std::int64_t>& sizes,
                            std::optional<std::int64_t> primary_id);

  // Rows `id`, `match_level`, `hash_value`, `file_count`, `total_bytes`,
  // `reclaimable_bytes` (live, over the members the filter counts), largest reclaimable
  // first, then by id so pages are stable.
  std::vector<Row> list_groups(const GroupFilter& filter = {}, std::int64_t limit = DEFAULT_LIMIT,
                               std::int64_t offset = 0);
  // The same rows streamed to fn without holding them all, for callers that go through
  // every group. fn may use other operations of the connection, but not list_groups or
  // for_each_group with the same filter (they share the running statement).
  void for_each_group(const GroupFilter& filter, std::int64_t limit, std::int64_t offset,
                      const std::function<void(const Row&)>& fn);
  // How many groups list_groups would return without limit and offset.
  std::int64_t count_groups(const GroupFilter& filter = {});

  // Present members: `is_primary`, `file_id`, `name`, `relative_path`, `extension`,
  // `category`, `size_bytes`, `drive_label`, `mount_path`. Primary first.
  std::vector<Row> members(std::int64_t group_id);
  // As members() plus `drive_id`, `mtime`, `ctime`, `full_hash`, and the media row's
  // `width`, `height`, `taken_at` (null without one). Primary first.
  std::vector<Row> members_media(std::int64_t group_id);
  // Present members: `file_id`, `drive_id`, `drive_label`, `relative_path`, `name`,
  // `extension`, `category`, `size_bytes`, `mtime`, `ctime`, `full_hash`, `mount_path`,
  // `taken_at`.
  std::vector<Row> members_with_times(std::int64_t group_id);

  // `groups`, `reclaimable`, `files` over live groups of one tier (or all tiers).
  Row summary(const std::optional<std::string>& match_level = std::nullopt);

 private:
  std::vector<Row> live_members(const std::string& sql, std::int64_t group_id);

  Database& db_;
};

}  // namespace pilvar::db

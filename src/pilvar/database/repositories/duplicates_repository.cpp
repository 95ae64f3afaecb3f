/*
 * Stores groups of duplicate files and reports on them from the files still present. Listings and
 * counts are assembled as SQL text in a fixed order: an open WHERE clause, the filter's
 * conditions, then the grouping that drops groups with fewer than two counted members. Values are
 * collected alongside in the order of their placeholders and bound once the statement is fetched
 * from the connection's cache. The member lists share one helper that applies the same two-member
 * rule to the rows it has read.
 */
#include "pilvar/database/repositories/duplicates_repository.h"

#include <numeric>

#include "pilvar/database/repositories/repo_rows.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

namespace {

using detail::Params;

// The live aggregate of one group: members joined to their files, present ones only.
// CROSS JOIN pins the loop order (groups, then members by group index, then files by id):
// left to itself the planner may start from the million-row files table.
constexpr const char* LIVE_FROM =
    " FROM duplicate_groups g"
    " CROSS JOIN duplicate_members m ON m.group_id = g.id"
    " CROSS JOIN files f ON f.id = m.file_id"
    " WHERE f.is_present = 1";
// The same, for queries that read nothing of a member but its presence and size: those come
// from a narrow index instead of the whole row (on a million-file inventory the members' rows
// are spread over most of the table).
constexpr const char* LIVE_FROM_NARROW =
    " FROM duplicate_groups g"
    " CROSS JOIN duplicate_members m ON m.group_id = g.id"
    " CROSS JOIN files f INDEXED BY idx_files_id_present_size ON f.id = m.file_id"
    " WHERE f.is_present = 1";

// The count is taken after the WHERE clause, so a filter can hide a group: with images of 10 and
// 20 bytes and one document, a document filter leaves one row and the group drops out.
constexpr const char* LIVE_HAVING = " GROUP BY g.id HAVING COUNT(*) > 1";

// Appends the tier, member-category and search conditions of `filter`.
std::string filter_conditions(const GroupFilter& filter, Params& params) {
  // Each condition starts with AND because it continues the WHERE clause already opened by
  // LIVE_FROM. Values must be added in the order their placeholders appear in the text; an empty
  // filter adds nothing.
  std::string sql;
  if (!filter.match_levels.empty()) {
    sql += " AND g.match_level IN (" + detail::placeholders(filter.match_levels.size()) + ")";
    params.add_all(filter.match_levels);
  } else if (filter.match_level) {
    sql += " AND g.match_level = ?";
    params.add(*filter.match_level);
  }
  // These conditions test the joined member, so they change the counts and totals of a group as
  // well as which groups are listed.
  if (!filter.categories.empty()) {
    sql += " AND f.category IN (" + detail::placeholders(filter.categories.size()) + ")";
    params.add_all(filter.categories);
  } else if (filter.media) {
    // NOT IN alone would let a null category through as "not media"; it must count for neither.
    sql += *filter.media ? " AND f.category IN ('image', 'video', 'audio')"
                         : " AND f.category IS NOT NULL"
                           " AND f.category NOT IN ('image', 'video', 'audio')";
  }
  if (!filter.search.empty()) {
    // The search picks groups; the members that count are still those of the category filter.
    sql +=
        " AND EXISTS (SELECT 1 FROM duplicate_members sm JOIN files sf ON sf.id = sm.file_id"
        " WHERE sm.group_id = g.id AND sf.is_present = 1 AND sf.name LIKE '%' || ? || '%')";
    params.add(filter.search);
  }
  return sql;
}

constexpr const char* MEMBER_COLUMNS =
    "SELECT m.is_primary AS is_primary, m.file_id AS file_id, f.name AS name,"
    " f.relative_path AS relative_path, f.extension AS extension, f.category AS category,"
    " f.size_bytes AS size_bytes, d.label AS drive_label, d.mount_path AS mount_path";

constexpr const char* MEMBER_JOINS =
    " FROM duplicate_members m"
    " JOIN files f ON f.id = m.file_id"
    " JOIN drives d ON d.id = f.drive_id";

}  // namespace

void DuplicateRepository::clear() {
  db_.execute("DELETE FROM duplicate_members");
  db_.execute("DELETE FROM duplicate_groups");
  db_.commit();
}

std::int64_t DuplicateRepository::create_group(const std::string& match_level,
                                               const std::optional<std::string>& hash_value,
                                               const std::vector<std::int64_t>& file_ids,
                                               const std::vector<std::int64_t>& sizes,
                                               std::optional<std::int64_t> primary_id) {
  // The 64-bit start value sets the type of the running sum; a plain 0 would add up in int and
  // overflow on large files.
  const std::int64_t total = std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0});
  // front() on an empty vector is undefined, hence the check. Sizes 10, 12, 10 give 32 - 10 = 22,
  // while the live figure subtracts the largest and gives 20.
  const std::int64_t reclaimable = sizes.empty() ? 0 : total - sizes.front();
  Statement& group = db_.cached(
      "INSERT INTO duplicate_groups"
      " (match_level, hash_value, file_count, total_bytes, reclaimable_bytes, created_at)"
      " VALUES (?, ?, ?, ?, ?, ?)");
  group.bind_all(match_level, hash_value, static_cast<std::int64_t>(file_ids.size()), total,
                 reclaimable, utc_now_iso());
  group.run();
  group.reset();
  // Must be read before the member inserts, since each of them changes the last inserted rowid.
  const std::int64_t group_id = db_.last_insert_rowid();

  Statement& member =
      db_.cached("INSERT INTO duplicate_members (group_id, file_id, is_primary) VALUES (?, ?, ?)");
  for (std::int64_t file_id : file_ids) {
    // Without a primary_id, or with one that is not among file_ids, no member is marked primary.
    member.bind_all(group_id, file_id, primary_id && *primary_id == file_id);
    member.run();
    member.reset();
  }
  return group_id;
}

void DuplicateRepository::for_each_group(const GroupFilter& filter, std::int64_t limit,
                                         std::int64_t offset,
                                         const std::function<void(const Row&)>& fn) {
  Params params;
  std::string sql =
      "SELECT g.id AS id, g.match_level AS match_level, g.hash_value AS hash_value,"
      " COUNT(*) AS file_count, COALESCE(SUM(f.size_bytes), 0) AS total_bytes,"
      " COALESCE(SUM(f.size_bytes), 0) - COALESCE(MAX(f.size_bytes), 0) AS reclaimable_bytes";
  sql += LIVE_FROM;
  sql += filter_conditions(filter, params);
  sql += LIVE_HAVING;
  // LIMIT and OFFSET stand last in the text, so their values are added after those of the filter.
  sql += " ORDER BY reclaimable_bytes DESC, g.id ASC LIMIT ? OFFSET ?";
  params.add(limit);
  params.add(offset);
  // The text depends on which filter parts are set and how long the lists are, not on their
  // values: a listing of tier exact and one of tier similar use the same text.
  Statement& st = db_.cached(sql);
  params.bind(st);
  detail::each_row(st, fn);
}

std::vector<Row> DuplicateRepository::list_groups(const GroupFilter& filter, std::int64_t limit,
                                                  std::int64_t offset) {
  std::vector<Row> out;
  for_each_group(filter, limit, offset, [&](const Row& r) { out.push_back(r); });
  return out;
}

std::int64_t DuplicateRepository::count_groups(const GroupFilter& filter) {
  Params params;
  // The inner query gives one row per surviving group and the outer one counts those rows;
  // counting directly under GROUP BY would give each group's member count instead.
  std::string sql = "SELECT COUNT(*) FROM (SELECT g.id";
  sql += LIVE_FROM;
  sql += filter_conditions(filter, params);
  sql += LIVE_HAVING;
  sql += ")";
  Statement& st = db_.cached(sql);
  params.bind(st);
  return detail::single_int(st);
}

std::vector<Row> DuplicateRepository::live_members(const std::string& sql, std::int64_t group_id) {
  Statement& st = db_.cached(sql);
  st.bind(1, group_id);
  std::vector<Row> rows = detail::all_rows(st);
  // A lone surviving copy is not a duplicate: the group is gone for every reader.
  if (rows.size() < 2) rows.clear();
  return rows;
}

std::vector<Row> DuplicateRepository::members(std::int64_t group_id) {
  static const std::string sql = std::string(MEMBER_COLUMNS) + MEMBER_JOINS +
                                 " WHERE m.group_id = ? AND f.is_present = 1"
                                 " ORDER BY m.is_primary DESC, m.id ASC";
  return live_members(sql, group_id);
}

std::vector<Row> DuplicateRepository::members_media(std::int64_t group_id) {
  // The added columns start with a comma because MEMBER_COLUMNS ends without one. The LEFT JOIN
  // keeps members that have no media row.
  static const std::string sql =
      std::string(MEMBER_COLUMNS) +
      ", f.drive_id AS drive_id, f.mtime AS mtime, f.ctime AS ctime, f.full_hash AS full_hash,"
      " mm.width AS width, mm.height AS height, mm.taken_at AS taken_at" +
      MEMBER_JOINS +
      " LEFT JOIN media_metadata mm ON mm.file_id = f.id"
      " WHERE m.group_id = ? AND f.is_present = 1"
      " ORDER BY m.is_primary DESC, m.id ASC";
  return live_members(sql, group_id);
}

std::vector<Row> DuplicateRepository::members_with_times(std::int64_t group_id) {
  // Sorted by member id alone, so unlike the other two lists the primary does not come first.
  static const std::string sql =
      std::string(
          "SELECT m.file_id AS file_id, f.drive_id AS drive_id, d.label AS drive_label,"
          " f.relative_path AS relative_path, f.name AS name, f.extension AS extension,"
          " f.category AS category, f.size_bytes AS size_bytes, f.mtime AS mtime,"
          " f.ctime AS ctime, f.full_hash AS full_hash, d.mount_path AS mount_path,"
          " mm.taken_at AS taken_at") +
      MEMBER_JOINS +
      " LEFT JOIN media_metadata mm ON mm.file_id = f.id"
      " WHERE m.group_id = ? AND f.is_present = 1"
      " ORDER BY m.id ASC";
  return live_members(sql, group_id);
}

Row DuplicateRepository::summary(const std::optional<std::string>& match_level) {
  // The inner query reduces each group to count, sum and largest size. Groups of 50, 50 and 9, 9
  // give 50 + 9 = 59 reclaimable. The outer COALESCE turns the null sum over no groups into 0, and
  // groups is quoted because it is an SQLite keyword.
  std::string sql =
      "SELECT COUNT(*) AS \"groups\", COALESCE(SUM(total - biggest), 0) AS reclaimable,"
      " COALESCE(SUM(n), 0) AS files FROM (SELECT COUNT(*) AS n,"
      " COALESCE(SUM(f.size_bytes), 0) AS total, COALESCE(MAX(f.size_bytes), 0) AS biggest";
  // INDEXED BY makes the statement fail to prepare if that index is missing, so it has to be kept
  // in the schema.
  sql += LIVE_FROM_NARROW;
  if (match_level) sql += " AND g.match_level = ?";
  sql += LIVE_HAVING;
  sql += ")";
  Statement& st = db_.cached(sql);
  if (match_level) st.bind(1, *match_level);
  // Resets the cached statement on every way out, including an exception; the returned row is
  // built before the guard runs.
  detail::ResetOnExit guard(st);
  // An aggregate without an outer GROUP BY yields exactly one row, even over no groups, so the
  // result of the step needs no check.
  st.step();
  return st.row();
}

}  // namespace pilvar::db

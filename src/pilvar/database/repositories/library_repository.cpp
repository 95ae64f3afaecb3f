/*
 * Keeps the rows of library_items: adds, moves, deletes and attaches them, and answers lookups and
 * paged listings. Each method takes a cached prepared statement from the Database, binds its
 * values and runs it; the repository holds no other state. Where a statement is stepped here, a
 * guard resets it on every way out, exceptions included, so that the next user of the cached
 * statement can start afresh. The listing methods share one FROM and one WHERE builder, which
 * keeps a total in step with its pages.
 */
#include "pilvar/database/repositories/library_repository.h"

#include <algorithm>

#include "pilvar/database/repositories/repo_rows.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

namespace {

using detail::Params;

// " WHERE ..." for the listing filter over `library_items li` outer-joined to `files f`.
std::string listing_where(const LibraryItemFilter& filter, Params& params) {
  // The always-true condition lets every later part begin with AND, whichever parts are present.
  // Values go into params in the order of their question marks: library 2 with search "p." gives
  // "AND li.library_id = ?" and then the LIKE condition, with params 2 and "p.". A new condition
  // must add its text and its value at the same point.
  std::string sql = " WHERE 1 = 1";
  if (filter.library_id) {
    sql += " AND li.library_id = ?";
    params.add(*filter.library_id);
  }
  if (!filter.search.empty()) {
    // The percent signs are joined on in SQL around the bound text, so "50%" becomes the pattern
    // "%50%%". LIKE ignores case for ASCII letters only.
    sql += " AND li.library_path LIKE '%' || ? || '%'";
    params.add(filter.search);
  }
  // The fixed list takes no parameter. For an item without a source row f.category is null, so
  // neither this test nor the equality below is true and the item drops out.
  if (filter.category == "media") {
    sql += " AND f.category IN ('image', 'video', 'audio')";
  } else if (!filter.category.empty()) {
    sql += " AND f.category = ?";
    params.add(filter.category);
  }
  // Any real drive condition also drops items whose source row is gone, because their f.drive_id
  // is null.
  if (filter.drive_id && *filter.drive_id != 0) {
    sql += " AND f.drive_id = ?";
    params.add(*filter.drive_id);
  }
  return sql;
}

// The outer join keeps an item whose source file is missing, with nulls in the f columns. The
// aliases li and f are the ones listing_where relies on.
constexpr const char* LISTING_FROM =
    " FROM library_items li"
    " LEFT JOIN files f ON f.id = li.source_file_id";

}  // namespace

std::unordered_set<std::string> LibraryRepository::existing_hashes(
    std::optional<std::int64_t> library_id) {
  // The two texts differ in having a placeholder, so the id is bound only for the first. An absent
  // id means all items, not the items that have no library.
  Statement& st = db_.cached(library_id ? "SELECT full_hash FROM library_items WHERE library_id = ?"
                                        : "SELECT full_hash FROM library_items");
  if (library_id) st.bind(1, *library_id);
  detail::ResetOnExit guard(st);
  std::unordered_set<std::string> out;
  while (st.step()) out.insert(st.get_text(0));
  return out;
}

std::int64_t LibraryRepository::add(const std::string& full_hash,
                                        std::optional<std::int64_t> source_file_id,
                                        const std::string& library_path, std::int64_t size_bytes,
                                        std::optional<std::int64_t> library_id) {
  Statement& st = db_.cached(
      "INSERT INTO library_items (library_id, full_hash, source_file_id, library_path,"
      " size_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  detail::ResetOnExit guard(st);
  // An absent library_id is stored as null, the state that backfill_library_id later looks for.
  st.bind_all(library_id, full_hash, source_file_id, library_path, size_bytes, utc_now_iso());
  st.run();
  // The value belongs to the connection, so it has to be read before any other insert on it.
  return db_.last_insert_rowid();
}

Row LibraryRepository::stats(std::optional<std::int64_t> library_id) {
  // SUM over no rows is null, hence the COALESCE: an empty library reports 0 bytes.
  Statement& st =
      db_.cached(library_id ? "SELECT COUNT(*) AS items, COALESCE(SUM(size_bytes), 0) AS bytes"
                              " FROM library_items WHERE library_id = ?"
                            : "SELECT COUNT(*) AS items, COALESCE(SUM(size_bytes), 0) AS bytes"
                              " FROM library_items");
  if (library_id) st.bind(1, *library_id);
  detail::ResetOnExit guard(st);
  // An aggregate without GROUP BY yields exactly one row, even for an empty table, so the result
  // of step needs no check.
  st.step();
  return st.row();
}

std::int64_t LibraryRepository::count(const LibraryItemFilter& filter) {
  Params params;
  const std::string sql =
      std::string("SELECT COUNT(*)") + LISTING_FROM + listing_where(filter, params);
  Statement& st = db_.cached(sql);
  params.bind(st);
  return detail::single_int(st);
}

std::vector<Row> LibraryRepository::query(const LibraryItemFilter& filter, std::int64_t limit,
                                              std::int64_t offset) {
  Params params;
  std::string sql =
      "SELECT li.library_path AS library_path, li.size_bytes AS size_bytes,"
      " li.created_at AS created_at, f.category AS category,"
      " d.label AS drive_label, f.relative_path AS source_rel";
  sql += LISTING_FROM;
  // Joined after LISTING_FROM because it refers to f; count() can do without it, as it needs no
  // drive label.
  sql += " LEFT JOIN drives d ON d.id = f.drive_id";
  sql += listing_where(filter, params);
  sql += " ORDER BY li.size_bytes DESC, li.id ASC LIMIT ? OFFSET ?";
  // LIMIT and OFFSET are the last placeholders, so their values follow those of the filter. Limit
  // 2 with offset 2 returns the third and fourth rows.
  params.add(limit);
  params.add(offset);
  Statement& st = db_.cached(sql);
  params.bind(st);
  return detail::all_rows(st);
}

// The outer joins form a chain: when the file is missing f.id is null, so drive and metadata find
// no match either and the item still arrives, with nulls.
void LibraryRepository::for_each_item_with_source(std::int64_t library_id,
                                                      const std::function<void(const Row&)>& fn) {
  Statement& st = db_.cached(
      "SELECT li.id AS li_id, li.library_path AS library_path, li.full_hash AS full_hash,"
      " li.size_bytes AS size_bytes, li.source_file_id AS source_file_id, f.name AS name,"
      " f.extension AS extension, f.category AS category, f.relative_path AS relative_path,"
      " f.mtime AS mtime, d.label AS drive_label, mm.taken_at AS taken_at"
      " FROM library_items li"
      " LEFT JOIN files f ON f.id = li.source_file_id"
      " LEFT JOIN drives d ON d.id = f.drive_id"
      " LEFT JOIN media_metadata mm ON mm.file_id = f.id"
      " WHERE li.library_id = ?");
  st.bind(1, library_id);
  detail::each_row(st, fn);
}

// Copies every row first, so the caller can change items without a read of the same table in
// progress.
std::vector<Row> LibraryRepository::items_with_source(std::int64_t library_id) {
  std::vector<Row> out;
  for_each_item_with_source(library_id, [&](const Row& r) { out.push_back(r); });
  return out;
}

void LibraryRepository::update_item(std::int64_t li_id, std::int64_t library_id,
                                        const std::string& library_path) {
  Statement& st =
      db_.cached("UPDATE library_items SET library_id = ?, library_path = ? WHERE id = ?");
  detail::ResetOnExit guard(st);
  // Bound in the order of the SQL text, which puts the item's id last, unlike the parameter list.
  // An id that matches no row changes nothing and raises no error.
  st.bind_all(library_id, library_path, li_id);
  st.run();
}

void LibraryRepository::delete_item(std::int64_t li_id) {
  Statement& st = db_.cached("DELETE FROM library_items WHERE id = ?");
  detail::ResetOnExit guard(st);
  st.bind(1, li_id);
  st.run();
}

std::unordered_set<std::string> LibraryRepository::item_paths(std::int64_t library_id) {
  Statement& st = db_.cached("SELECT library_path FROM library_items WHERE library_id = ?");
  st.bind(1, library_id);
  detail::ResetOnExit guard(st);
  std::unordered_set<std::string> out;
  while (st.step()) out.insert(st.get_text(0));
  return out;
}

std::vector<std::int64_t> LibraryRepository::sorted_source_ids(std::optional<std::int64_t> library_id) {
  // Sorted here: SQLite would sort (or dedupe) through a temporary tree.
  Statement& st = db_.cached(library_id ? "SELECT source_file_id FROM library_items"
                                          " WHERE library_id = ? AND source_file_id IS NOT NULL"
                                        : "SELECT source_file_id FROM library_items"
                                          " WHERE source_file_id IS NOT NULL");
  if (library_id) st.bind(1, *library_id);
  detail::ResetOnExit guard(st);
  std::vector<std::int64_t> out;
  while (st.step()) out.push_back(st.get_int(0));
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, so the sort has to come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool LibraryRepository::has_items(std::optional<std::int64_t> library_id) {
  Statement& st = db_.cached(library_id ? "SELECT 1 FROM library_items WHERE library_id = ? LIMIT 1"
                                        : "SELECT 1 FROM library_items LIMIT 1");
  if (library_id) st.bind(1, *library_id);
  detail::ResetOnExit guard(st);
  // The result is taken before the guard resets the statement; LIMIT 1 ends the search at the
  // first match.
  return st.step();
}

std::int64_t LibraryRepository::backfill_library_id(std::int64_t library_id) {
  {
    Statement& st = db_.cached("UPDATE library_items SET library_id = ? WHERE library_id IS NULL");
    detail::ResetOnExit guard(st);
    st.bind(1, library_id);
    st.run();
  }
  // Read before anything else writes on the connection, since the next write would replace the
  // number. The block above has already reset the update, so it is not active during the commit.
  const std::int64_t changed = db_.changes();
  // Commits whatever else is open on this connection too, such as earlier add() calls.
  db_.commit();
  return changed;
}

}  // namespace pilvar::db

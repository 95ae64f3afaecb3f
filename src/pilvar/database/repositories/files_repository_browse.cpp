// FileRepository: statistics and the browsing pages.
#include <string>

#include "pilvar/database/repositories/files_repository.h"
#include "pilvar/database/repositories/files_sql.h"

namespace pilvar::db {

using detail::Params;
using detail::ResetOnExit;

namespace {

// How a browsing statement reaches its rows.
//  kIndex: through the (is_present, [category,] size_bytes) indexes, which give the size order
//    for free and answer counts from the index alone; each row the index selects costs a
//    random read of the table, which is cheap while a page fills quickly.
//  kRows: the table in rowid order (all of it, or one drive's rows through idx_files_drive)
//    with a bounded top-N sort. A filter that only the table row can answer (name, scan,
//    drive) or an order no index holds (mtime) would otherwise read up to every present row
//    at random through the index: ten times slower on a million rows. The unary + keeps
//    is_present, category and size_bytes from being chosen as the access path.
enum class Access { kIndex, kRows };

bool has_search(const FileFilters& f) {
  return f.search && !f.search->empty();
}

// "f.is_present = 1" and the conditions of `filters` (each further one starting with
// " AND "), with their values on params. Sets `inlined` when the text carries literal ids,
// so the caller does not cache it.
std::string filter_conditions(const FileFilters& filters, Access access, Params& params,
                              bool& inlined) {
  const char* plus = access == Access::kRows ? "+" : "";
  std::string sql = std::string(plus) + "f.is_present = 1";
  inlined = false;
  if (filters.file_ids) {
    if (filters.file_ids->empty()) {
      sql += " AND 0";
    } else {
      // Written as integer literals (built from integers only): a selection may hold more
      // ids than SQLite accepts bound parameters.
      sql += " AND f.id IN (";
      bool first = true;
      for (std::int64_t id : *filters.file_ids) {
        if (!first) sql += ',';
        sql += std::to_string(id);
        first = false;
      }
      sql += ')';
      inlined = true;
    }
  }
  if (filters.category && !filters.category->empty()) {
    if (*filters.category == "media") {
      sql += std::string(" AND ") + plus + "f.category IN " + detail::MEDIA_CATEGORIES;
    } else if (*filters.category == "assets") {
      sql += std::string(" AND ") + plus + "f.category IS NOT NULL AND " + plus +
             "f.category NOT IN " + detail::MEDIA_CATEGORIES;
    } else {
      sql += std::string(" AND ") + plus + "f.category = ?";
      params.add(*filters.category);
    }
  }
  if (!filters.drive_ids.empty()) {
    sql += detail::drive_filter(filters.drive_ids, params);
  } else if (filters.drive_id) {
    sql += " AND f.drive_id = ?";
    params.add(*filters.drive_id);
  }
  if (filters.scan_id) {
    sql += " AND f.last_seen_scan_id = ?";
    params.add(*filters.scan_id);
  }
  if (has_search(filters)) {
    // Bound as a value; the user's own % and _ stay wildcards, as the search box promises.
    sql += " AND f.name LIKE '%' || ? || '%'";
    params.add(*filters.search);
  }
  return sql;
}

// A cached statement for texts that repeat, a fresh one for texts with literal ids.
template <class Fn>
void with_statement(Database& db, const std::string& sql, bool inlined, Fn&& fn) {
  if (inlined) {
    Statement st = db.prepare(sql);
    fn(st);
  } else {
    Statement& st = db.cached(sql);
    ResetOnExit guard(st);
    fn(st);
  }
}

}  // namespace

Row FileRepository::totals() {
  Statement& st = db_.cached(
      "SELECT COUNT(*) AS files, COALESCE(SUM(size_bytes), 0) AS bytes"
      " FROM files WHERE is_present = 1");
  ResetOnExit guard(st);
  st.step();
  return st.row();
}

std::vector<Row> FileRepository::category_breakdown(std::optional<std::int64_t> drive_id) {
  const std::string sql =
      std::string(
          "SELECT category, COUNT(*) AS n, COALESCE(SUM(size_bytes), 0) AS bytes"
          " FROM files WHERE ") +
      // One drive: its rows in rowid order, not every present row at random.
      (drive_id ? "+is_present = 1 AND drive_id = ?" : "is_present = 1") +
      " GROUP BY category ORDER BY bytes DESC, category";
  Statement& st = db_.cached(sql);
  if (drive_id) st.bind(1, *drive_id);
  return detail::all_rows(st);
}

std::vector<Row> FileRepository::top_files(std::optional<std::int64_t> drive_id,
                                           std::int64_t limit) {
  const std::string sql =
      std::string(
          "SELECT f.name AS name, f.relative_path AS relative_path, f.size_bytes AS size_bytes,"
          " f.category AS category, d.label AS drive_label, d.mount_path AS mount_path"
          " FROM files f CROSS JOIN drives d ON d.id = f.drive_id WHERE f.is_present = 1") +
      (drive_id ? " AND f.drive_id = ?" : "") + " ORDER BY f.size_bytes DESC, f.id LIMIT ?";
  Statement& st = db_.cached(sql);
  Params params;
  if (drive_id) params.add(*drive_id);
  params.add(limit);
  params.bind(st);
  return detail::all_rows(st);
}

std::vector<Row> FileRepository::query(const FileFilters& filters, std::string_view sort,
                                       std::int64_t limit, std::int64_t offset) {
  const bool by_mtime = sort == "modified";
  const Access access = by_mtime || has_search(filters) ? Access::kRows : Access::kIndex;
  Params params;
  bool inlined = false;
  // files drives the join (CROSS JOIN keeps that order): starting from the two-row drives
  // table would lose the index order and sort every present file for one page.
  std::string sql =
      "SELECT f.id AS file_id, f.name AS name, f.relative_path AS relative_path,"
      " f.category AS category, f.size_bytes AS size_bytes, f.mtime AS mtime,"
      " f.drive_id AS drive_id, d.label AS drive_label, d.mount_path AS mount_path"
      " FROM files f CROSS JOIN drives d ON d.id = f.drive_id WHERE " +
      filter_conditions(filters, access, params, inlined);
  if (by_mtime) {
    sql += " ORDER BY f.mtime DESC, f.id";
  } else {
    sql += access == Access::kRows ? " ORDER BY +f.size_bytes DESC, f.id"
                                   : " ORDER BY f.size_bytes DESC, f.id";
  }
  sql += " LIMIT ? OFFSET ?";
  params.add(limit);
  params.add(offset);
  std::vector<Row> out;
  with_statement(db_, sql, inlined, [&](Statement& st) {
    params.bind(st);
    while (st.step()) out.push_back(st.row());
  });
  return out;
}

std::int64_t FileRepository::count(const FileFilters& filters) {
  if (filters.category == "assets" && !filters.file_ids && filters.drive_ids.empty() &&
      !filters.drive_id && !filters.scan_id && !has_search(filters)) {
    // "Not media and not null" cannot seek in the category index; present files minus media
    // minus uncategorised are three index-only counts, about half the work.
    Statement& st = db_.cached(
        std::string("SELECT (SELECT COUNT(*) FROM files WHERE is_present = 1)"
                    " - (SELECT COUNT(*) FROM files WHERE is_present = 1 AND category IN ") +
        detail::MEDIA_CATEGORIES +
        ") - (SELECT COUNT(*) FROM files WHERE is_present = 1 AND category IS NULL)");
    return detail::single_int(st);
  }
  // Without row-level filters the count comes from an index alone.
  const bool row_level =
      has_search(filters) || filters.scan_id || filters.drive_id || !filters.drive_ids.empty();
  Params params;
  bool inlined = false;
  const std::string sql =
      "SELECT COUNT(*) FROM files f WHERE " +
      filter_conditions(filters, row_level ? Access::kRows : Access::kIndex, params, inlined);
  std::int64_t n = 0;
  with_statement(db_, sql, inlined, [&](Statement& st) {
    params.bind(st);
    if (st.step()) n = st.get_int(0);
  });
  return n;
}

}  // namespace pilvar::db

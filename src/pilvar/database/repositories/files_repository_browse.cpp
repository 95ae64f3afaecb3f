// FileRepository: statistics and the browsing pages.
#include <string>

#include "pilvar/database/repositories/files_repository.h"
#include "pilvar/database/repositories/files_sql.h"

namespace pilvar::db {

using detail::Params;
using detail::ResetOnExit;

namespace {

// The conditions of `filters` (each starting with " AND "), with their values on params.
// Sets `inlined` when the text carries literal ids, so the caller does not cache it.
std::string filter_conditions(const FileFilters& filters, Params& params, bool& inlined) {
  std::string sql;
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
      sql += std::string(" AND f.category IN ") + detail::MEDIA_CATEGORIES;
    } else if (*filters.category == "assets") {
      sql += std::string(" AND f.category IS NOT NULL AND f.category NOT IN ") +
             detail::MEDIA_CATEGORIES;
    } else {
      sql += " AND f.category = ?";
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
  if (filters.search && !filters.search->empty()) {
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
  const std::string sql = std::string(
                              "SELECT category, COUNT(*) AS n, COALESCE(SUM(size_bytes), 0) AS bytes"
                              " FROM files WHERE is_present = 1") +
                          (drive_id ? " AND drive_id = ?" : "") +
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
  Params params;
  bool inlined = false;
  // files drives the join (CROSS JOIN keeps that order): starting from the two-row drives
  // table would lose the index order and sort every present file for one page.
  std::string sql =
      "SELECT f.id AS file_id, f.name AS name, f.relative_path AS relative_path,"
      " f.category AS category, f.size_bytes AS size_bytes, f.mtime AS mtime,"
      " f.drive_id AS drive_id, d.label AS drive_label, d.mount_path AS mount_path"
      " FROM files f CROSS JOIN drives d ON d.id = f.drive_id WHERE f.is_present = 1" +
      filter_conditions(filters, params, inlined);
  sql += sort == "modified" ? " ORDER BY f.mtime DESC, f.id" : " ORDER BY f.size_bytes DESC, f.id";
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
  Params params;
  bool inlined = false;
  const std::string sql = "SELECT COUNT(*) FROM files f WHERE f.is_present = 1" +
                          filter_conditions(filters, params, inlined);
  std::int64_t n = 0;
  with_statement(db_, sql, inlined, [&](Statement& st) {
    params.bind(st);
    if (st.step()) n = st.get_int(0);
  });
  return n;
}

}  // namespace pilvar::db

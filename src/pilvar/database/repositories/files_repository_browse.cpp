// FileRepository: statistics and the browsing pages.
#include <string>

#include "pilvar/database/repositories/files_repository.h"
#include "pilvar/database/repositories/files_sql.h"
#include "pilvar/database/repositories/name_index.h"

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

// Candidates of the name index above which a search page walks an ordering index instead.
constexpr std::int64_t DENSE_NAME_MATCHES = 2000;

bool has_search(const FileFilters& f) {
  return f.search && !f.search->empty();
}

// The name index's query for a LIKE pattern: each run of at least three characters between
// the wildcards, as a quoted phrase ("" for a quote), all required. Empty when no run is long
// enough for a trigram: the name test alone then reads every name, as the index would.
std::string trigram_query(const std::string& pattern) {
  std::string query, run;
  auto flush = [&] {
    int chars = 0;
    for (const char c : run) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars >= 3) {
      if (!query.empty()) query += ' ';
      query += '"';
      for (const char c : run) query += c == '"' ? std::string("\"\"") : std::string(1, c);
      query += '"';
    }
    run.clear();
  };
  for (const char c : pattern) {
    if (c == '%' || c == '_') {
      flush();
    } else {
      run += c;
    }
  }
  flush();
  return query;
}

// Filters that restrict to one drive only (the Files browser scoped to one folder): the
// (drive_id, is_present, ...) indexes then give both the order and the count.
bool one_drive(const FileFilters& f) {
  return f.drive_ids.size() == 1 || (f.drive_ids.empty() && f.drive_id);
}

// "f.is_present = 1" and the conditions of `filters` (each further one starting with
// " AND "), with their values on params. Sets `inlined` when the text carries literal ids,
// so the caller does not cache it.
// `name_index`: narrow a name search through the trigram index first (the rows path);
// without it each row's name is tested as an index walks the rows in order.
std::string filter_conditions(const FileFilters& filters, Access access, Params& params,
                              bool& inlined, bool name_index = true) {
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
    // The trigram index (which honours LIKE patterns the same way) narrows the rows first;
    // rows not indexed yet are added, and the name test on the row itself decides.
    if (const std::string match = name_index ? trigram_query(*filters.search) : std::string();
        !match.empty()) {
      sql += std::string(" AND f.id IN (SELECT rowid FROM files_name_fts WHERE files_name_fts MATCH ?"
                         " UNION ALL SELECT id FROM files WHERE id > ") +
             NAME_INDEX_MARK_SQL + ")";
      params.add(match);
    }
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
  // The size and modified orders both have indexes, overall, per category and per drive;
  // a name search or a scan filter reads its matching rows and sorts them instead.
  const bool spread = !one_drive(filters) && (filters.drive_id || !filters.drive_ids.empty());
  bool rows = has_search(filters) || filters.scan_id || filters.file_ids || spread;
  bool name_index = true;
  if (has_search(filters) && !filters.scan_id && !filters.file_ids && !spread) {
    // A name found in many rows fills a page within the first rows of the ordering index;
    // fetching every match through the name index and sorting them would cost far more.
    const std::string match = trigram_query(*filters.search);
    if (!match.empty()) {
      // Candidates: the index's matches and the rows it has not taken in yet.
      static const std::string count_sql =
          std::string(
              "SELECT (SELECT COUNT(*) FROM files_name_fts WHERE files_name_fts MATCH ?)"
              " + (SELECT COUNT(*) FROM files WHERE id > ") +
          NAME_INDEX_MARK_SQL + ")";
      Statement& n = db_.cached(count_sql);
      n.bind(1, match);
      if (detail::single_int(n) > DENSE_NAME_MATCHES) rows = name_index = false;
    }
  }
  const Access access = rows ? Access::kRows : Access::kIndex;
  Params params;
  bool inlined = false;
  // files drives the join (CROSS JOIN keeps that order): starting from the two-row drives
  // table would lose the index order and sort every present file for one page.
  std::string sql =
      "SELECT f.id AS file_id, f.name AS name, f.relative_path AS relative_path,"
      " f.category AS category, f.size_bytes AS size_bytes, f.mtime AS mtime,"
      " f.drive_id AS drive_id, d.label AS drive_label, d.mount_path AS mount_path"
      " FROM files f CROSS JOIN drives d ON d.id = f.drive_id WHERE " +
      filter_conditions(filters, access, params, inlined, name_index);
  if (by_mtime) {
    sql += access == Access::kRows ? " ORDER BY +f.mtime DESC, f.id" : " ORDER BY f.mtime DESC, f.id";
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
  const bool row_level = has_search(filters) || filters.scan_id;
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

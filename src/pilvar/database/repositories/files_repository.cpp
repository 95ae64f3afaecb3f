// FileRepository: recording the inventory and single-row state changes.
#include "pilvar/database/repositories/files_repository.h"


#include <sqlite3.h>

#include <algorithm>

#include "pilvar/database/repositories/files_sql.h"
#include "pilvar/database/repositories/name_index.h"
#include "pilvar/util/clock.h"

namespace pilvar::db {

using detail::ResetOnExit;

void to_json(nlohmann::ordered_json& j, const FileBrief& v) {
  j = nlohmann::ordered_json{{"id", v.id},
                             {"name", v.name},
                             {"relative_path", v.relative_path},
                             {"size_bytes", v.size_bytes}};
}

void to_json(nlohmann::ordered_json& j, const SizeCount& v) {
  j = nlohmann::ordered_json{{"size_bytes", v.size_bytes}, {"n", v.n}};
}

namespace {

// A stored hash describes the content recorded with the row's size and mtime, so an upsert
// keeps the hashes only when both are unchanged (IS: a null mtime equals a null mtime).
constexpr const char* SAME_CONTENT =
    "files.size_bytes IS excluded.size_bytes AND files.mtime IS excluded.mtime";

// Ids per statement in touch_seen.
constexpr std::size_t TOUCH_IDS_PER_STATEMENT = 256;

// `head` followed by the parameters ?2 .. ?(n+1), comma-separated, and ")".
std::string id_list_sql(const char* head, std::size_t n) {
  std::string sql = head;
  for (std::size_t k = 0; k < n; ++k) {
    if (k) sql.append(", ");
    sql.push_back('?');
    sql.append(std::to_string(k + 2));
  }
  return sql + ")";
}

const std::string& insert_columns_sql() {
  static const std::string sql =
      "INSERT INTO files (drive_id, folder_id, relative_path, name, extension, category,"
      " size_bytes, mtime, ctime, inode, first_seen_scan_id, last_seen_scan_id, is_present)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, 1)";
  return sql;
}

// For a path believed new: inserts it, or does nothing when the path is recorded after all.
const std::string& insert_new_sql() {
  static const std::string sql =
      insert_columns_sql() + " ON CONFLICT (drive_id, relative_path) DO NOTHING";
  return sql;
}

const std::string& upsert_sql() {
  static const std::string sql =
      insert_columns_sql() +
      " ON CONFLICT (drive_id, relative_path) DO UPDATE SET"
      " folder_id = excluded.folder_id, size_bytes = excluded.size_bytes,"
      " mtime = excluded.mtime, ctime = excluded.ctime, inode = excluded.inode,"
      " category = excluded.category, last_seen_scan_id = excluded.last_seen_scan_id,"
      " is_present = 1," +
      " quick_hash = CASE WHEN " + SAME_CONTENT + " THEN quick_hash END," +
      " full_hash = CASE WHEN " + SAME_CONTENT + " THEN full_hash END," +
      " hash_verified_at = CASE WHEN " + SAME_CONTENT + " THEN hash_verified_at END";
  return sql;
}

void bind_row(Statement& st, const FileRow& r) {
  int p = 0;
  st.bind(++p, r.drive_id);
  st.bind(++p, r.folder_id);
  st.bind(++p, r.relative_path);
  st.bind(++p, r.name);
  st.bind(++p, r.extension);
  st.bind(++p, r.category);
  st.bind(++p, r.size_bytes);
  st.bind(++p, r.mtime);
  st.bind(++p, r.ctime);
  st.bind(++p, r.inode);
  st.bind(++p, r.scan_id);
}

const std::string& record_copy_sql() {
  static const std::string sql =
      std::string(
          "INSERT INTO files (drive_id, folder_id, relative_path, name, extension, category,"
          " size_bytes, mtime, ctime, inode, first_seen_scan_id, last_seen_scan_id, is_present)"
          " VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9,"
          " (SELECT last_scan_id FROM drives WHERE id = ?1),"
          " (SELECT last_scan_id FROM drives WHERE id = ?1), 1)"
          " ON CONFLICT (drive_id, relative_path) DO UPDATE SET"
          " name = excluded.name, extension = excluded.extension, category = excluded.category,"
          " size_bytes = excluded.size_bytes, mtime = excluded.mtime, ctime = excluded.ctime,"
          " inode = excluded.inode, last_seen_scan_id = excluded.last_seen_scan_id,"
          " is_present = 1,") +
      " quick_hash = CASE WHEN " + SAME_CONTENT + " THEN quick_hash END," +
      " full_hash = CASE WHEN " + SAME_CONTENT + " THEN full_hash END," +
      " hash_verified_at = CASE WHEN " + SAME_CONTENT + " THEN hash_verified_at END" +
      " RETURNING id";
  return sql;
}

std::vector<FileBrief> read_briefs(Statement& st) {
  ResetOnExit guard(st);
  std::vector<FileBrief> out;
  while (st.step()) {
    out.push_back(FileBrief{st.get_int(0), st.get_text(1), st.get_text(2), st.get_int(3)});
  }
  return out;
}

// New rows wait for the name index until this many have gathered: each take writes a new
// segment that the index later merges, and a scan inserts a folder at a time, so taking
// them per call would write thousands of tiny segments.
constexpr std::int64_t NAMES_WAITING_PER_TAKE = 20000;

}  // namespace

SignatureMap FileRepository::existing_signatures(std::int64_t drive_id) {
  SignatureMap map;
  Statement& n = db_.cached("SELECT COUNT(*) FROM files WHERE drive_id = ?");
  n.bind(1, drive_id);
  const std::int64_t rows = detail::single_int(n);
  map.reserve(static_cast<std::size_t>(rows));

  // The planner would walk a (drive, present, mtime) index and fetch the rows in mtime order,
  // one random table page per row. When the drive holds most of the table, reading the table
  // straight through is fastest; otherwise the drive index yields its rows in table order.
  Statement& top = db_.cached("SELECT COALESCE(MAX(id), 0) FROM files");
  const bool most_rows = rows * 2 >= detail::single_int(top);
  Statement& st = db_.cached(
      most_rows ? "SELECT relative_path, id, mtime, size_bytes, is_present FROM files NOT INDEXED"
                  " WHERE drive_id = ?"
                : "SELECT relative_path, id, mtime, size_bytes, is_present FROM files"
                  " INDEXED BY idx_files_drive WHERE drive_id = ?");
  ResetOnExit guard(st);
  st.bind(1, drive_id);
  sqlite3_stmt* h = st.handle();
  while (st.step()) {
    // Read the path in place: a std::string per row would double the cost of the loop.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, 0));
    const auto len = static_cast<std::size_t>(sqlite3_column_bytes(h, 0));
    FileSignature sig;
    sig.id = sqlite3_column_int64(h, 1);
    if (sqlite3_column_type(h, 2) != SQLITE_NULL) sig.mtime = sqlite3_column_double(h, 2);
    sig.size_bytes = sqlite3_column_int64(h, 3);
    sig.present = sqlite3_column_int64(h, 4) != 0;
    map.insert(std::string_view(p ? p : "", len), sig);
  }
  return map;
}

void FileRepository::bulk_insert(const std::vector<FileRow>& rows) {
  // One statement per row. An upsert may have to undo part of its work, so SQLite journals
  // every page it changes; on a first scan that journal cost a fifth of the scan. A plain
  // insert checks its constraints before it writes and needs none, so a path the caller
  // believes new takes the plain insert, and falls back to the upsert only when the path
  // turns out to be recorded after all.
  Statement& fresh = db_.cached(insert_new_sql());
  Statement& upsert = db_.cached(upsert_sql());
  ResetOnExit fresh_guard(fresh);
  ResetOnExit upsert_guard(upsert);
  for (const FileRow& r : rows) {
    if (r.believed_new) {
      fresh.reset();
      bind_row(fresh, r);
      fresh.run();
      if (db_.changes() > 0) continue;
    }
    upsert.reset();
    bind_row(upsert, r);
    upsert.run();
  }
  index_waiting_names(db_, NAMES_WAITING_PER_TAKE);
}


void FileRepository::touch_seen(const IdList& file_ids, std::int64_t scan_id) {
  touch_seen(file_ids, scan_id, false);
}

void FileRepository::touch_seen(const IdList& file_ids, std::int64_t scan_id, bool all_present) {
  // Ids go in groups: one statement per group instead of per file saves most of the
  // per-statement cost of a rescan. Two statements: writing is_present on every row would
  // rewrite the three indexes that hold it even when the value stays 1, which is the common
  // case of a rescan.
  constexpr const char* SEEN = "UPDATE files SET last_seen_scan_id = ?1 WHERE id IN (";
  constexpr const char* BACK = "UPDATE files SET is_present = 1 WHERE is_present = 0 AND id IN (";
  static const std::string seen_sql = id_list_sql(SEEN, TOUCH_IDS_PER_STATEMENT);
  static const std::string back_sql = id_list_sql(BACK, TOUCH_IDS_PER_STATEMENT);
  if (file_ids.empty()) return;
  Statement& seen = db_.cached(seen_sql);
  ResetOnExit seen_guard(seen);
  Statement& back = db_.cached(back_sql);
  ResetOnExit back_guard(back);
  for (std::size_t first = 0; first < file_ids.size(); first += TOUCH_IDS_PER_STATEMENT) {
    seen.reset();
    back.reset();
    seen.bind(1, scan_id);
    // A last, shorter group repeats its last id: IN ignores repeats, and one statement size
    // means both statements are prepared once.
    const std::size_t last = std::min(file_ids.size(), first + TOUCH_IDS_PER_STATEMENT) - 1;
    for (std::size_t k = 0; k < TOUCH_IDS_PER_STATEMENT; ++k) {
      const std::int64_t id = file_ids[std::min(first + k, last)];
      seen.bind(static_cast<int>(k + 2), id);
      back.bind(static_cast<int>(k + 2), id);
    }
    seen.run();
    if (!all_present) back.run();
  }
}

namespace {

// The stale test of mark_absent_after with its scope condition appended, binding into
// `params` (which must already hold the drive id and the scan id).
std::string stale_condition(const std::optional<std::vector<std::string>>& scope_prefixes,
                            detail::Params& params) {
  std::string sql =
      "drive_id = ? AND is_present = 1 AND (last_seen_scan_id IS NULL OR last_seen_scan_id != ?)";
  bool whole_drive = !scope_prefixes || scope_prefixes->empty();
  if (!whole_drive) {
    for (const std::string& p : *scope_prefixes) whole_drive = whole_drive || p.empty() || p == ".";
  }
  if (!whole_drive) {
    // "At or below the prefix" as a range of the (drive_id, relative_path) key: in binary
    // order every path that starts with "p/" lies in ["p/", "p0"), since '0' follows '/'.
    // Unlike LIKE, this treats % and _ in folder names literally.
    std::string any;
    for (const std::string& p : *scope_prefixes) {
      any += any.empty() ? "" : " OR ";
      any += "relative_path = ? OR (relative_path >= ? AND relative_path < ?)";
      params.add(p);
      params.add(p + "/");
      params.add(p + "0");
    }
    sql += " AND (" + any + ")";
  }
  return sql;
}

}  // namespace

std::vector<FileBrief> FileRepository::mark_absent_after(
    std::int64_t drive_id, std::int64_t scan_id,
    const std::optional<std::vector<std::string>>& scope_prefixes) {
  detail::Params params;
  params.add(drive_id);
  params.add(scan_id);
  Statement& st = db_.cached("SELECT id, name, relative_path, size_bytes FROM files WHERE " +
                             stale_condition(scope_prefixes, params));
  params.bind(st);
  std::vector<FileBrief> stale = read_briefs(st);

  Statement& upd = db_.cached("UPDATE files SET is_present = 0 WHERE id = ?");
  {
    ResetOnExit guard(upd);
    for (const FileBrief& f : stale) {
      upd.reset();
      upd.bind(1, f.id);
      upd.run();
    }
  }
  db_.commit();
  return stale;
}

std::vector<FileBrief> FileRepository::mark_absent_among(
    std::int64_t drive_id, std::int64_t scan_id,
    const std::optional<std::vector<std::string>>& scope_prefixes, IdList candidates) {
  detail::Params params;
  params.add(drive_id);
  params.add(scan_id);
  Statement& upd = db_.cached("UPDATE files SET is_present = 0 WHERE " +
                              stale_condition(scope_prefixes, params) +
                              " AND id = ? RETURNING id, name, relative_path, size_bytes");
  const int id_param = static_cast<int>(params.size()) + 1;
  std::sort(candidates.begin(), candidates.end());  // results in id order, whatever the input
  std::vector<FileBrief> stale;
  {
    ResetOnExit guard(upd);
    for (const std::int64_t id : candidates) {
      upd.reset();
      params.bind(upd);
      upd.bind(id_param, id);
      while (upd.step()) {
        stale.push_back(
            FileBrief{upd.get_int(0), upd.get_text(1), upd.get_text(2), upd.get_int(3)});
      }
    }
  }
  db_.commit();
  return stale;
}

std::vector<FileBrief> FileRepository::added_in_scan(std::int64_t drive_id, std::int64_t scan_id) {
  Statement& st = db_.cached(
      "SELECT id, name, relative_path, size_bytes FROM files"
      " WHERE drive_id = ? AND first_seen_scan_id = ? ORDER BY id");
  st.bind_all(drive_id, scan_id);
  return read_briefs(st);
}

std::optional<FileRecord> FileRepository::get(std::int64_t file_id) {
  Statement& st = db_.cached(std::string("SELECT ") + detail::FILE_RECORD_COLUMNS +
                             " FROM files f WHERE f.id = ?");
  ResetOnExit guard(st);
  st.bind(1, file_id);
  if (!st.step()) return std::nullopt;
  return FileRecord::from_row(st);
}

void FileRepository::set_hashes(std::int64_t file_id, const std::optional<std::string>& quick_hash,
                                const std::optional<std::string>& full_hash) {
  if (!quick_hash && !full_hash) return;
  // Only the columns given appear in the statement: SQLite rewrites the index of every
  // assigned column, and each hash column has one.
  const char* sql = !full_hash    ? "UPDATE files SET quick_hash = ? WHERE id = ?"
                    : !quick_hash ? "UPDATE files SET full_hash = ? WHERE id = ?"
                                  : "UPDATE files SET quick_hash = ?, full_hash = ? WHERE id = ?";
  Statement& st = db_.cached(sql);
  ResetOnExit guard(st);
  if (quick_hash && full_hash) {
    st.bind_all(*quick_hash, *full_hash, file_id);
  } else {
    st.bind_all(quick_hash ? *quick_hash : *full_hash, file_id);
  }
  st.run();
}

void FileRepository::mark_gone(std::int64_t file_id) {
  Statement& st = db_.cached("UPDATE files SET is_present = 0 WHERE id = ?");
  ResetOnExit guard(st);
  st.bind(1, file_id);
  st.run();
}

void FileRepository::mark_present(std::int64_t file_id) {
  Statement& st = db_.cached("UPDATE files SET is_present = 1 WHERE id = ?");
  ResetOnExit guard(st);
  st.bind(1, file_id);
  st.run();
}

void FileRepository::set_verified(std::int64_t file_id, const std::optional<std::string>& at) {
  Statement& st = db_.cached("UPDATE files SET hash_verified_at = ? WHERE id = ?");
  ResetOnExit guard(st);
  st.bind_all(at ? *at : utc_now_iso(), file_id);
  st.run();
}

std::int64_t FileRepository::record_copy(const CopiedFile& f) {
  Statement& st = db_.cached(record_copy_sql());
  ResetOnExit guard(st);
  st.bind_all(f.drive_id, f.relative_path, f.name, f.extension, f.category, f.size_bytes, f.mtime,
              f.ctime, f.inode);
  std::int64_t id = 0;
  if (st.step()) id = st.get_int(0);
  st.run();  // finish the statement so the write is complete before the guard resets it
  return id;
}

}  // namespace pilvar::db

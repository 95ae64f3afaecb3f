// FileRepository: the candidate sets the engines work through.
//
// Long listings are read in pages keyed by the last id (or size) delivered, so no statement
// stays open while the caller works: the engines write to the same connection between
// rows, and a page query never sees a half-updated index.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "pilvar/database/repositories/files_repository.h"
#include "pilvar/database/repositories/files_sql.h"

namespace pilvar::db {

using detail::Params;
using detail::ResetOnExit;

namespace {

constexpr std::size_t PAGE = 1000;
constexpr std::size_t ID_CHUNK = 500;  // bound ids per statement, far below SQLite's limit

// Runs `sql` (which ends with "<key> > ? ORDER BY <key> LIMIT PAGE") page after page,
// binding `params` and then the last key delivered. read(st) builds one item and returns
// its key. Stops when fn returns false or a page comes back short. fn receives each item as
// a modifiable value it may move from (no statement is open while it runs).
template <class T, class Read, class Fn = Sink<T>>
void page_through(Database& db, const std::string& sql, const Params& params, std::int64_t start,
                  Read read, const Fn& fn) {
  std::int64_t after = start;
  std::vector<T> page;
  page.reserve(PAGE);
  while (true) {
    page.clear();
    {
      Statement& st = db.cached(sql);
      ResetOnExit guard(st);
      Params p = params;
      p.add(after);
      p.bind(st);
      while (st.step()) page.push_back(read(st, after));
    }
    for (T& item : page) {
      if (!fn(item)) return;
    }
    if (page.size() < PAGE) return;
  }
}

template <class T>
std::vector<T> collect(const std::function<void(const Sink<T>&)>& produce) {
  std::vector<T> out;
  produce([&](const T& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

const std::string LIMIT_PAGE = " LIMIT " + std::to_string(PAGE);

}  // namespace

void FileRepository::iter_candidates_by_size(std::int64_t min_size, const IdList& drive_ids,
                                             const Sink<SizeCount>& fn) {
  Params params;
  params.add(min_size);
  const std::string sql =
      "SELECT f.size_bytes, COUNT(*) FROM files f WHERE f.is_present = 1 AND f.size_bytes >= ?" +
      detail::drive_filter(drive_ids, params) +
      " AND f.size_bytes > ? GROUP BY f.size_bytes HAVING COUNT(*) > 1 ORDER BY f.size_bytes" +
      LIMIT_PAGE;
  auto read = [](Statement& st, std::int64_t& after) {
    SizeCount c{st.get_int(0), st.get_int(1)};
    after = c.size_bytes;
    return c;
  };
  // Sizes are never below INT64_MIN + 1, so the first page starts at the bottom.
  page_through<SizeCount>(db_, sql, params, INT64_MIN, read, fn);
}

std::vector<FileRecord> FileRepository::files_with_size(std::int64_t size,
                                                        const IdList& drive_ids) {
  Params params;
  params.add(size);
  const std::string sql = std::string("SELECT ") + detail::FILE_RECORD_COLUMNS +
                          " FROM files f WHERE f.is_present = 1 AND f.size_bytes = ?" +
                          detail::drive_filter(drive_ids, params) + " ORDER BY f.id";
  Statement& st = db_.cached(sql);
  ResetOnExit guard(st);
  params.bind(st);
  std::vector<FileRecord> out;
  while (st.step()) out.push_back(FileRecord::from_row(st));
  return out;
}

void FileRepository::present_for_drives(const IdList& drive_ids, const Sink<FileRecord>& fn) {
  if (drive_ids.empty()) return;  // never means "all drives"
  Params params;
  const std::string sql = std::string("SELECT ") + detail::FILE_RECORD_COLUMNS +
                          " FROM files f WHERE f.is_present = 1" +
                          detail::drive_filter(drive_ids, params) + " AND f.id > ? ORDER BY f.id" +
                          LIMIT_PAGE;
  auto read = [](Statement& st, std::int64_t& after) {
    FileRecord r = FileRecord::from_row(st);
    after = r.id.value_or(after);
    return r;
  };
  page_through<FileRecord>(db_, sql, params, 0, read, fn);
}

std::vector<FileRecord> FileRepository::present_for_drives(const IdList& drive_ids) {
  return collect<FileRecord>([&](const Sink<FileRecord>& s) { present_for_drives(drive_ids, s); });
}

void FileRepository::content_keys(const IdList& drive_ids,
                                  const std::function<bool(ContentKey&)>& fn) {
  if (drive_ids.empty()) return;  // never means "all drives"
  Params params;
  const std::string sql =
      "SELECT f.id, f.drive_id, f.size_bytes, f.relative_path, f.full_hash FROM files f"
      // Through the drive index in id order, not the is_present index, whose present rows
      // of other drives would be visited and dropped ("+").
      " WHERE +f.is_present = 1" +
      detail::drive_filter(drive_ids, params) + " AND f.id > ? ORDER BY f.id" + LIMIT_PAGE;
  auto read = [](Statement& st, std::int64_t& after) {
    ContentKey k;
    k.id = after = st.get_int(0);
    k.drive_id = st.get_int(1);
    k.size_bytes = st.get_int(2);
    k.relative_path = st.get_text(3);
    k.full_hash = st.get_opt_text(4);
    return k;
  };
  page_through<ContentKey>(db_, sql, params, 0, read, fn);
}

void FileRepository::non_media_files(const IdList& drive_ids, const Sink<NonMediaFile>& fn) {
  Params params;
  const std::string sql =
      std::string(
          "SELECT f.id, f.name, f.relative_path, f.extension, f.size_bytes, f.full_hash,"
          " d.mount_path"
          " FROM files f CROSS JOIN drives d ON d.id = f.drive_id"
          // Most rows qualify, so reading the table in id order beats visiting the
          // is_present index and then each row ("+" keeps the planner off that index).
          " WHERE +f.is_present = 1 AND f.size_bytes > 0 AND f.category IS NOT NULL"
          " AND f.category NOT IN ") +
      detail::MEDIA_CATEGORIES + detail::drive_filter(drive_ids, params) +
      " AND f.id > ? ORDER BY f.id" + LIMIT_PAGE;
  auto read = [](Statement& st, std::int64_t& after) {
    NonMediaFile f;
    f.id = after = st.get_int(0);
    f.name = st.get_text(1);
    f.relative_path = st.get_text(2);
    f.extension = st.get_opt_text(3);
    f.size_bytes = st.get_int(4);
    f.full_hash = st.get_opt_text(5);
    f.mount_path = st.get_opt_text(6);
    return f;
  };
  page_through<NonMediaFile>(db_, sql, params, 0, read, fn);
}

void FileRepository::detection_files(const IdList& drive_ids,
                                     const std::function<bool(DetectionFile&)>& fn) {
  Params params;
  // Nearly every row qualifies: the table in id order, not the is_present index ("+").
  const std::string sql =
      "SELECT f.id, f.drive_id, f.name, f.relative_path, f.extension, f.category,"
      " f.size_bytes, f.mtime, f.inode, f.quick_hash, f.full_hash FROM files f"
      " WHERE +f.is_present = 1 AND f.size_bytes > 0" +
      detail::drive_filter(drive_ids, params) + " AND f.id > ? ORDER BY f.id" + LIMIT_PAGE;
  auto read = [](Statement& st, std::int64_t& after) {
    DetectionFile f;
    f.id = after = st.get_int(0);
    f.drive_id = st.get_int(1);
    f.name = st.get_text(2);
    f.relative_path = st.get_text(3);
    f.extension = st.get_opt_text(4);
    f.category = st.get_opt_text(5);
    f.size_bytes = st.get_int(6);
    f.mtime = st.get_opt_double(7);
    f.inode = st.get_opt_int(8);
    f.quick_hash = st.get_opt_text(9);
    f.full_hash = st.get_opt_text(10);
    return f;
  };
  page_through<DetectionFile>(db_, sql, params, 0, read, fn);
}

std::int64_t FileRepository::max_id() {
  Statement& st = db_.cached("SELECT COALESCE(MAX(id), 0) FROM files");
  ResetOnExit guard(st);
  st.step();
  return st.get_int(0);
}

void FileRepository::non_media_present(const IdList& drive_ids, const Sink<Row>& fn) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  non_media_files(drive_ids, [&](const NonMediaFile& f) {
    return fn(Row{{"file_id", f.id},
                  {"name", f.name},
                  {"relative_path", f.relative_path},
                  {"extension", opt(f.extension)},
                  {"size_bytes", f.size_bytes},
                  {"full_hash", opt(f.full_hash)},
                  {"mount_path", opt(f.mount_path)}});
  });
}

std::vector<Row> FileRepository::non_media_present(const IdList& drive_ids) {
  return collect<Row>([&](const Sink<Row>& s) { non_media_present(drive_ids, s); });
}

void FileRepository::present_for_integrity(const IdList& drive_ids, const Sink<Row>& fn) {
  // The order is by verification time, which the verifier rewrites as it goes, so this is
  // one statement: SQLite sorts the whole set before the first row, and later updates of
  // hash_verified_at cannot reorder what is still to come.
  Params params;
  const std::string sql =
      "SELECT f.id AS file_id, f.name AS name, f.relative_path AS relative_path,"
      " f.mtime AS mtime, f.size_bytes AS size_bytes, f.full_hash AS full_hash,"
      " d.label AS drive_label, d.mount_path AS mount_path, f.drive_id AS drive_id"
      " FROM files f CROSS JOIN drives d ON d.id = f.drive_id WHERE f.is_present = 1" +
      detail::drive_filter(drive_ids, params) +
      " ORDER BY f.hash_verified_at IS NOT NULL, f.hash_verified_at, f.id";
  Statement st = db_.prepare(sql);  // not cached: the caller may re-enter while it is open
  params.bind(st);
  while (st.step()) {
    if (!fn(st.row())) return;
  }
}

std::vector<Row> FileRepository::present_for_integrity(const IdList& drive_ids) {
  return collect<Row>([&](const Sink<Row>& s) { present_for_integrity(drive_ids, s); });
}

std::int64_t FileRepository::baseline_count() {
  Statement& st = db_.cached(
      "SELECT COUNT(*) FROM files WHERE is_present = 1"
      " AND full_hash IS NOT NULL AND hash_verified_at IS NOT NULL");
  return detail::single_int(st);
}

std::vector<FileRecord> FileRepository::media_needing_metadata(std::int64_t limit) {
  Statement& st =
      db_.cached(std::string("SELECT ") + detail::FILE_RECORD_COLUMNS +
                 " FROM files f WHERE f.is_present = 1 AND f.category = 'image'"
                 " AND NOT EXISTS (SELECT 1 FROM media_metadata m WHERE m.file_id = f.id"
                 "  AND (m.perceptual_hash IS NULL"
                 "   OR EXISTS (SELECT 1 FROM media_fingerprints p WHERE p.file_id = f.id)))"
                 " ORDER BY f.id LIMIT ?");
  ResetOnExit guard(st);
  st.bind(1, limit);
  std::vector<FileRecord> out;
  while (st.step()) out.push_back(FileRecord::from_row(st));
  return out;
}

void FileRepository::iter_for_library(const IdList& drive_ids,
                                      const std::vector<std::string>& categories,
                                      const Sink<Row>& fn) {
  Params params;
  std::string sql =
      "SELECT f.id AS file_id, f.relative_path AS relative_path, f.name AS name,"
      " f.extension AS extension, f.category AS category, f.size_bytes AS size_bytes,"
      " f.mtime AS mtime, f.full_hash AS full_hash, f.quick_hash AS quick_hash,"
      " d.mount_path AS mount_path, d.label AS drive_label, m.taken_at AS taken_at"
      " FROM files f CROSS JOIN drives d ON d.id = f.drive_id"
      " LEFT JOIN media_metadata m ON m.file_id = f.id"
      " WHERE f.is_present = 1" +
      detail::drive_filter(drive_ids, params);
  if (!categories.empty()) {
    sql += " AND f.category IN (" + detail::placeholders(categories.size()) + ")";
    params.add_all(categories);
  }
  sql += " AND f.id > ? ORDER BY f.id" + LIMIT_PAGE;
  auto read = [](Statement& st, std::int64_t& after) {
    after = st.get_int(0);
    return st.row();
  };
  page_through<Row>(db_, sql, params, 0, read, fn);
}

void FileRepository::records_by_ids(const IdList& file_ids, const Sink<FileRecord>& fn) {
  IdList ids = file_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<FileRecord> chunk;
  for (std::size_t at = 0; at < ids.size(); at += ID_CHUNK) {
    const std::size_t n = std::min(ID_CHUNK, ids.size() - at);
    chunk.clear();
    {
      // Full chunks share one cached statement; the last, shorter one is prepared apart.
      const std::string sql = std::string("SELECT ") + detail::FILE_RECORD_COLUMNS +
                              " FROM files f WHERE f.id IN (" + detail::placeholders(n) +
                              ") ORDER BY f.id";
      std::optional<Statement> own;
      if (n != ID_CHUNK) own.emplace(db_.prepare(sql));
      Statement& st = own ? *own : db_.cached(sql);
      ResetOnExit guard(st);
      for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[at + i]);
      while (st.step()) chunk.push_back(FileRecord::from_row(st));
    }
    for (const FileRecord& r : chunk) {
      if (!fn(r)) return;
    }
  }
}

std::vector<Row> FileRepository::for_action(const IdList& file_ids) {
  IdList ids = file_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Row> out;
  for (std::size_t at = 0; at < ids.size(); at += ID_CHUNK) {
    const std::size_t n = std::min(ID_CHUNK, ids.size() - at);
    // Prepared per chunk: the text varies with n, and caching every variant would pin them.
    Statement st = db_.prepare(
        "SELECT f.id AS file_id, f.drive_id AS drive_id, f.relative_path AS relative_path,"
        " f.name AS name, f.extension AS extension, f.category AS category,"
        " f.size_bytes AS size_bytes, f.mtime AS mtime, f.ctime AS ctime,"
        " f.full_hash AS full_hash, d.label AS drive_label, d.mount_path AS mount_path"
        " FROM files f CROSS JOIN drives d ON d.id = f.drive_id"
        " WHERE f.is_present = 1 AND f.id IN (" +
        detail::placeholders(n) + ") ORDER BY f.id");
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[at + i]);
    while (st.step()) out.push_back(st.row());
  }
  return out;
}

// --- library builder reads ---------------------------------------------------------------

void FileRepository::library_candidates(const IdList& drive_ids,
                                        const std::vector<std::string>& categories,
                                        const std::function<bool(LibraryCandidate&)>& fn) {
  Params params;
  // The same files as iter_for_library, without the columns only a copy needs.
  std::string sql =
      "SELECT f.id, f.drive_id, f.size_bytes, f.mtime, f.relative_path, f.full_hash"
      " FROM files f CROSS JOIN drives d ON d.id = f.drive_id WHERE f.is_present = 1" +
      detail::drive_filter(drive_ids, params);
  if (!categories.empty()) {
    sql += " AND f.category IN (" + detail::placeholders(categories.size()) + ")";
    params.add_all(categories);
  }
  sql += " AND f.id > ? ORDER BY f.id" + LIMIT_PAGE;
  auto read = [](Statement& st, std::int64_t& after) {
    LibraryCandidate c;
    c.id = after = st.get_int(0);
    c.drive_id = st.get_int(1);
    c.size_bytes = st.get_int(2);
    c.mtime = st.get_opt_double(3);
    c.relative_path = st.get_text(4);
    c.full_hash = st.get_opt_text(5);
    return c;
  };
  page_through<LibraryCandidate>(db_, sql, params, 0, read, fn);
}

std::vector<LibraryFileFacts> FileRepository::library_facts(const IdList& file_ids) {
  IdList ids = file_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<LibraryFileFacts> out;
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += ID_CHUNK) {
    const std::size_t n = std::min(ID_CHUNK, ids.size() - at);
    // Prepared per chunk: the text varies with n, and caching every variant would pin them.
    Statement st = db_.prepare(
        "SELECT f.id, f.name, f.extension, f.category, m.taken_at FROM files f"
        " LEFT JOIN media_metadata m ON m.file_id = f.id WHERE f.id IN (" +
        detail::placeholders(n) + ") ORDER BY f.id");
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[at + i]);
    while (st.step()) {
      LibraryFileFacts f;
      f.id = st.get_int(0);
      f.name = st.get_text(1);
      if (!st.is_null(2)) f.extension = st.get_text(2);
      if (!st.is_null(3)) f.category = st.get_text(3);
      f.taken_at = st.get_opt_text(4);
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace pilvar::db

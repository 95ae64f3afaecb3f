#include "pilvar/database/schema.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "pilvar/database/database.h"
#include "pilvar/database/repositories/name_index.h"
#include "pilvar/util/ascii.h"
#include "pilvar/util/log.h"

namespace pilvar::db {

namespace {

// What the duplicate engine learnt from reading a document, kept so that a later detection
// need not open it again while its size and modification time (in nanoseconds) are the same.
// The fingerprint is a 64-bit pattern stored as a signed integer.
const std::string& content_signatures_sql() {
  static const std::string kSql = R"(CREATE TABLE IF NOT EXISTS content_signatures (
  file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  size_bytes INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  fingerprint INTEGER,
  content_sha TEXT,
  signature TEXT,
  no_signature INTEGER NOT NULL DEFAULT 0
))";
  return kSql;
}

// A small grey picture of each image that has a perceptual hash, kept beside its media row
// (and removed with it): the similar-image tier compares pictures whose hashes match by it
// before grouping them. `grey` holds the luma bytes of a small square reduction, row by row
// (media/fingerprint.h).
const std::string& media_fingerprints_sql() {
  static const std::string kSql = R"(CREATE TABLE IF NOT EXISTS media_fingerprints (
  file_id INTEGER PRIMARY KEY REFERENCES media_metadata(file_id) ON DELETE CASCADE,
  grey BLOB NOT NULL
))";
  return kSql;
}

// Creation statements in the order they run: tables first (referenced tables before the
// tables that point at them), then the indexes.
const std::vector<std::string>& table_statements() {
  static const std::vector<std::string> kTables = {
      R"(CREATE TABLE IF NOT EXISTS drives (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  identity_hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL,
  mount_path TEXT,
  volume_uuid TEXT,
  fs_type TEXT,
  total_bytes INTEGER DEFAULT 0,
  free_bytes INTEGER DEFAULT 0,
  is_removable INTEGER DEFAULT 0,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  last_scan_id INTEGER
))",
      R"(CREATE TABLE IF NOT EXISTS scan_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  drive_id INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,
  root_path TEXT NOT NULL,
  scan_type TEXT NOT NULL DEFAULT 'full',
  status TEXT NOT NULL DEFAULT 'running',
  started_at TEXT NOT NULL,
  completed_at TEXT,
  files_seen INTEGER DEFAULT 0,
  folders_seen INTEGER DEFAULT 0,
  bytes_seen INTEGER DEFAULT 0,
  error TEXT,
  scope_json TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  drive_id INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  parent_path TEXT,
  depth INTEGER DEFAULT 0,
  file_count INTEGER DEFAULT 0,
  total_bytes INTEGER DEFAULT 0,
  last_scan_id INTEGER,
  UNIQUE(drive_id, path)
))",
      R"(CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  drive_id INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,
  folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  relative_path TEXT NOT NULL,
  name TEXT NOT NULL,
  extension TEXT,
  category TEXT,
  size_bytes INTEGER DEFAULT 0,
  mtime REAL,
  ctime REAL,
  inode INTEGER,
  quick_hash TEXT,
  full_hash TEXT,
  hash_verified_at TEXT,
  first_seen_scan_id INTEGER,
  last_seen_scan_id INTEGER,
  is_present INTEGER DEFAULT 1,
  UNIQUE(drive_id, relative_path)
))",
      R"(CREATE TABLE IF NOT EXISTS media_metadata (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id INTEGER NOT NULL UNIQUE REFERENCES files(id) ON DELETE CASCADE,
  width INTEGER,
  height INTEGER,
  format TEXT,
  camera_make TEXT,
  camera_model TEXT,
  taken_at TEXT,
  gps_lat REAL,
  gps_lon REAL,
  orientation INTEGER,
  duration_seconds REAL,
  perceptual_hash TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS duplicate_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  match_level TEXT NOT NULL,
  hash_value TEXT,
  file_count INTEGER DEFAULT 0,
  total_bytes INTEGER DEFAULT 0,
  reclaimable_bytes INTEGER DEFAULT 0,
  created_at TEXT NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS duplicate_members (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL REFERENCES duplicate_groups(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  is_primary INTEGER DEFAULT 0,
  UNIQUE(group_id, file_id)
))",
      R"(CREATE TABLE IF NOT EXISTS cloud_assets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider TEXT NOT NULL,
  remote_id TEXT NOT NULL,
  checksum TEXT,
  filename TEXT,
  taken_at TEXT,
  matched_file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
  raw_json TEXT,
  synced_at TEXT,
  UNIQUE(provider, remote_id)
))",
      R"(CREATE TABLE IF NOT EXISTS recommendations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL DEFAULT 'info',
  title TEXT NOT NULL,
  detail TEXT,
  evidence_json TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  requires_approval INTEGER DEFAULT 0,
  related_drive_id INTEGER REFERENCES drives(id) ON DELETE CASCADE,
  related_file_id INTEGER REFERENCES files(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  dedupe_key TEXT UNIQUE
))",
      R"(CREATE TABLE IF NOT EXISTS file_actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  action TEXT NOT NULL,
  file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
  group_id INTEGER,
  src_path TEXT NOT NULL,
  dst_path TEXT,
  size_bytes INTEGER DEFAULT 0,
  status TEXT NOT NULL,
  reason TEXT,
  created_at TEXT NOT NULL,
  reversed_at TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS libraries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  strategy TEXT NOT NULL DEFAULT 'smart',
  dedupe INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS library_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  library_id INTEGER,
  library_name TEXT,
  detail TEXT,
  at TEXT NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS library_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_id INTEGER REFERENCES libraries(id) ON DELETE CASCADE,
  full_hash TEXT NOT NULL,
  source_file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
  library_path TEXT NOT NULL,
  size_bytes INTEGER DEFAULT 0,
  created_at TEXT NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS integrity_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id INTEGER REFERENCES files(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  old_hash TEXT,
  new_hash TEXT,
  size_bytes INTEGER DEFAULT 0,
  detected_at TEXT NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS file_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_id INTEGER REFERENCES scan_sessions(id) ON DELETE CASCADE,
  file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
  change_type TEXT NOT NULL,
  detail TEXT,
  size_bytes INTEGER DEFAULT 0,
  at TEXT NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
))",
      content_signatures_sql(),
      // Substring search on file names: a trigram index of `files.name`, contentless (the
      // names live only in `files`). It holds the rows up to a mark and takes new rows in
      // bulk; see repositories/name_index.h.
      "CREATE VIRTUAL TABLE IF NOT EXISTS files_name_fts USING fts5("
      "name, content='', tokenize='trigram', columnsize=0)",
      // Version 8 noted new rows here from a trigger; version 9 reads them by id instead
      // and keeps the table, empty, so the layout only ever grows.
      "CREATE TABLE IF NOT EXISTS files_name_pending (file_id INTEGER PRIMARY KEY)",
      media_fingerprints_sql(),
  };
  return kTables;
}

struct IndexDef {
  std::string_view name;
  std::string_view table_and_columns;
};

// Besides the implicit primary-key and UNIQUE indexes.
constexpr IndexDef kIndexes[] = {
    {"idx_files_drive", "files(drive_id)"},
    {"idx_files_folder", "files(folder_id)"},
    {"idx_files_size", "files(size_bytes)"},
    {"idx_files_quick_hash", "files(quick_hash)"},
    {"idx_files_full_hash", "files(full_hash)"},
    {"idx_files_present", "files(is_present)"},
    {"idx_folders_drive", "folders(drive_id)"},
    {"idx_scan_drive", "scan_sessions(drive_id)"},
    {"idx_dupmember_group", "duplicate_members(group_id)"},
    {"idx_dupmember_file", "duplicate_members(file_id)"},
    {"idx_reco_status", "recommendations(status)"},
    {"idx_fileactions_group", "file_actions(group_id)"},
    {"idx_fileactions_created", "file_actions(created_at)"},
    {"idx_files_present_cat_size", "files(is_present, category, size_bytes)"},
    {"idx_files_present_size", "files(is_present, size_bytes)"},
    {"idx_integrity_file", "integrity_events(file_id)"},
    {"idx_integrity_kind", "integrity_events(kind)"},
    {"idx_filechanges_scan", "file_changes(scan_id)"},
    {"idx_filechanges_type", "file_changes(change_type)"},
    {"idx_libitems_library", "library_items(library_id)"},
    {"idx_libitems_hash", "library_items(full_hash)"},
    {"idx_libitems_lib_hash", "library_items(library_id, full_hash)"},
    {"idx_libevents_at", "library_events(at)"},
    // The Files browser's newest-first order, and its one-folder pages.
    {"idx_files_present_mtime", "files(is_present, mtime)"},
    {"idx_files_present_cat_mtime", "files(is_present, category, mtime)"},
    {"idx_files_drive_present_size", "files(drive_id, is_present, size_bytes)"},
    {"idx_files_drive_present_mtime", "files(drive_id, is_present, mtime)"},
    // Whether a file is present, and its size, looked up by id without reading its row: the
    // live duplicate figures check every member this way.
    {"idx_files_id_present_size", "files(id, is_present, size_bytes)"},
};

std::string create_index_sql(const IndexDef& ix) {
  return "CREATE INDEX IF NOT EXISTS " + std::string(ix.name) + " ON " +
         std::string(ix.table_and_columns);
}

std::string index_sql(std::string_view name) {
  for (const IndexDef& ix : kIndexes) {
    if (ix.name == name) return create_index_sql(ix);
  }
  throw std::logic_error("unknown index " + std::string(name));
}

// Migration statements per target version; versions without statements only move the
// recorded version forward.
std::vector<std::string> migration_statements(int version) {
  switch (version) {
    case 2:
      return {"ALTER TABLE scan_sessions ADD COLUMN scope_json TEXT"};
    case 4:
      return {"ALTER TABLE files ADD COLUMN hash_verified_at TEXT",
              "ALTER TABLE file_actions ADD COLUMN reversed_at TEXT"};
    case 5:
      // Items made before libraries were numbered: same ids, no library until adopted.
      return {
          R"(CREATE TABLE IF NOT EXISTS library_items_v5 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_id INTEGER REFERENCES libraries(id) ON DELETE CASCADE,
  full_hash TEXT NOT NULL,
  source_file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
  library_path TEXT NOT NULL,
  size_bytes INTEGER DEFAULT 0,
  created_at TEXT NOT NULL
))",
          "INSERT INTO library_items_v5 "
          "(id, library_id, full_hash, source_file_id, library_path, size_bytes, created_at) "
          "SELECT id, NULL, full_hash, source_file_id, library_path, size_bytes, created_at "
          "FROM library_items",
          "DROP TABLE library_items",
          "ALTER TABLE library_items_v5 RENAME TO library_items",
          index_sql("idx_libitems_library"),
          index_sql("idx_libitems_hash"),
          index_sql("idx_libitems_lib_hash"),
      };
    case 7:
      return {content_signatures_sql()};
    case 8:
      // The name index comes with the layout (created before the steps run); the rows
      // already there are indexed once here.
      return {"INSERT INTO files_name_fts (rowid, name) SELECT id, name FROM files",
              "DELETE FROM files_name_pending"};
    case 9:
      // The rows version 8 left noted join the index, its trigger goes (it made every insert
      // keep a statement journal), and the mark says every row so far is indexed.
      return {"INSERT INTO files_name_fts (rowid, name) SELECT f.id, f.name"
              " FROM files_name_pending p CROSS JOIN files f ON f.id = p.file_id",
              "DELETE FROM files_name_pending",
              "DROP TRIGGER IF EXISTS files_name_pending_insert",
              std::string("INSERT OR REPLACE INTO settings (key, value) SELECT '") +
                  NAME_INDEX_MARK_KEY + "', COALESCE(MAX(id), 0) FROM files"};
    case 10:
      // Images analysed before have no fingerprint; the next media run reads them again.
      return {media_fingerprints_sql()};
    case 11:
      return {index_sql("idx_files_id_present_size")};
    default:
      return {};
  }
}

// Runs one schema statement; errors that only mean "this is already there" or "this file
// is too old for it yet" are ignored, anything else propagates.
void run_tolerant(Database& db, const std::string& sql) {
  try {
    db.execute_script(sql);
  } catch (const DatabaseError& e) {
    const std::string msg = ascii_lower(e.what());
    if (msg.find("duplicate column name") != std::string::npos ||
        msg.find("already exists") != std::string::npos ||
        msg.find("no such column") != std::string::npos) {
      return;
    }
    throw;
  }
}

// The stored version as a number. A value edited into something that is not a whole
// number is refused: guessing a version could rerun the library_items rebuild and drop
// every item's library. A version above SCHEMA_VERSION (however many digits) comes from a
// newer program, whose layout this one must neither use nor "repair".
int parse_version(const std::string& text, const Database& db) {
  std::string t = text;
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  t.erase(t.begin(), std::find_if(t.begin(), t.end(), not_space));
  t.erase(std::find_if(t.rbegin(), t.rend(), not_space).base(), t.end());
  const bool digits = !t.empty() && std::all_of(t.begin(), t.end(),
                                                [](unsigned char c) { return std::isdigit(c); });
  if (!digits) {
    throw DatabaseError(SQLITE_CORRUPT, "the schema version \"" + text + "\" recorded in " +
                                            db.path().string() + " is not a whole number");
  }
  const std::size_t first = t.find_first_not_of('0');
  t = first == std::string::npos ? std::string("0") : t.substr(first);
  const std::string known = std::to_string(SCHEMA_VERSION);
  if (t.size() > known.size() || (t.size() == known.size() && t > known)) {
    throw DatabaseError(SQLITE_CANTOPEN,
                        "the inventory " + db.path().string() +
                            " was written by a newer version of Pilvar (schema version " + t +
                            "; this program reads up to " + known + "). Update Pilvar to open it.");
  }
  return std::stoi(t);
}

// The recorded schema version, read before anything is created: none for a new file (no
// settings table yet) or one that never recorded it.
std::optional<std::string> stored_version(Database& db) {
  Statement table =
      db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
  if (!table.step()) return std::nullopt;
  return db.get_meta("schema_version");
}

// The indexes of kIndexes the file does not have (all of them for a new file).
std::vector<const IndexDef*> missing_indexes(Database& db) {
  std::vector<const IndexDef*> out;
  Statement st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
  for (const IndexDef& ix : kIndexes) {
    st.reset();
    st.bind(1, std::string(ix.name));
    if (!st.step()) out.push_back(&ix);
  }
  return out;
}

// Whether another connection is writing right now, asked without waiting for it: a write
// transaction is begun with no busy wait and rolled back at once.
bool write_lock_is_free(Database& db) {
  Statement timeout = db.prepare("PRAGMA busy_timeout");
  const std::int64_t saved = timeout.step() ? timeout.get_int(0) : 0;
  timeout.reset();
  sqlite3_busy_timeout(db.connection(), 0);
  bool free = true;
  try {
    db.execute_script("BEGIN IMMEDIATE");
    db.rollback();
  } catch (const DatabaseError& e) {
    if ((e.code() & 0xFF) != SQLITE_BUSY) {
      sqlite3_busy_timeout(db.connection(), static_cast<int>(saved));
      throw;
    }
    free = false;
  }
  sqlite3_busy_timeout(db.connection(), static_cast<int>(saved));
  return free;
}

// Runs fn inside one transaction that commits at its end (set_meta may commit earlier);
// on an error, rolls back and re-throws.
template <class Fn>
void in_transaction(Database& db, Fn&& fn) {
  db.execute_script("BEGIN");
  try {
    fn();
    db.commit();
  } catch (...) {
    try {
      db.rollback();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

const std::vector<std::string_view>& table_names() {
  static const std::vector<std::string_view> kNames = {
      "drives",
      "scan_sessions",
      "folders",
      "files",
      "media_metadata",
      "duplicate_groups",
      "duplicate_members",
      "cloud_assets",
      "recommendations",
      "file_actions",
      "libraries",
      "library_events",
      "library_items",
      "integrity_events",
      "file_changes",
      "settings",
      "content_signatures",
      "files_name_fts",
      "files_name_pending",
      "media_fingerprints",
  };
  return kNames;
}

const std::vector<std::string_view>& index_names() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> v;
    for (const IndexDef& ix : kIndexes) v.push_back(ix.name);
    return v;
  }();
  return kNames;
}

std::string create_index_statement(std::string_view name) {
  return index_sql(name);
}

bool is_read_only(const Database& db) {
  return db.connection() != nullptr && sqlite3_db_readonly(db.connection(), "main") == 1;
}

void apply_schema(Database& db) {
  // The version comes first, so a file of a newer program is refused before a single
  // statement could change it.
  const std::optional<std::string> stored = stored_version(db);
  // A plain flag and number rather than std::optional<int>: GCC 12 warns that the engaged
  // value of a local optional may be used uninitialized.
  const bool has_version = stored.has_value();
  const int from = has_version ? parse_version(*stored, db) : 0;
  if (is_read_only(db)) {
    // Reading commands work on a file they may not change, as long as it needs no change.
    if (has_version && from == SCHEMA_VERSION) return;
    const std::string needs = has_version ? "needs upgrading from schema version " +
                                         std::to_string(from) + " to " +
                                         std::to_string(SCHEMA_VERSION)
                                   : std::string("is not yet set up");
    throw DatabaseError(SQLITE_READONLY, "the inventory " + db.path().string() +
                                             " is read-only and " + needs +
                                             ", which needs write access");
  }

  // One transaction for the whole layout: a new file is written once instead of once per
  // statement, and on an existing file the no-op statements take no write lock, so opening
  // a connection never waits for another connection's writer.
  const std::vector<const IndexDef*> missing = missing_indexes(db);
  const bool create_indexes = missing.empty() || !has_version || write_lock_is_free(db);
  in_transaction(db, [&] {
    for (const std::string& sql : table_statements()) run_tolerant(db, sql);
    if (!create_indexes) return;
    for (const IndexDef* ix : missing) run_tolerant(db, create_index_sql(*ix));
  });
  if (!create_indexes) {
    // A first scan drops the size indexes for its load and builds them at its end; while it
    // runs, they are its to build. Only a crash leaves them missing with no writer about,
    // and then the next opening finds the lock free and builds them.
    get_logger("database")
        .info("indexes left to the connection that is writing", {{"missing", missing.size()}});
  }

  const Logger& log = get_logger("database");
  if (!has_version) {
    db.set_meta("schema_version", std::to_string(SCHEMA_VERSION));
    db.commit();
    log.info("database initialised", {{"schema_version", SCHEMA_VERSION}});
    return;
  }

  for (int v = from + 1; v <= SCHEMA_VERSION; ++v) {
    // Each step and its version record land together, so an interrupted migration (the
    // library_items rebuild above all) is either fully applied or repeated as a whole.
    in_transaction(db, [&] {
      for (const std::string& sql : migration_statements(v)) run_tolerant(db, sql);
      db.set_meta("schema_version", std::to_string(v));  // commits
    });
    log.info("database migrated", {{"to_version", v}});
  }
  db.commit();
}

}  // namespace pilvar::db

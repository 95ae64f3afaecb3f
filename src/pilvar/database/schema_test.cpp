/*
 * Checks that opening a database file gives the current layout, whether the file is new, older,
 * relabelled or shared with a connection that is writing, and that unusable or newer files are
 * refused. Tests work in their own temporary folder and mostly act by constructing a Database,
 * since opening is what creates or upgrades the tables. Old files are made either from
 * hand-written SQL or by opening a current file, closing it and undoing parts through a raw
 * connection; the braces around those steps close one connection before the next opens. Results
 * are then compared with the expected name sets below, or counted with SQL.
 */
#include "pilvar/database/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "pilvar/database/database.h"
#include "pilvar/database/test_support.h"

namespace pilvar::db {
namespace {

using test::count;
using test::TempDir;

// Returns a set, so comparisons ignore creation order. The sqlite_ filter also leaves out
// sqlite_sequence, the table SQLite adds by itself once a table uses AUTOINCREMENT.
std::set<std::string> master_names(Database& db, const char* type) {
  // Explicit indexes only: implicit ones (primary keys, UNIQUE) have no SQL text.
  Statement st = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
      "AND (type = 'table' OR sql IS NOT NULL)");
  st.bind(1, type);
  std::set<std::string> out;
  while (st.step()) out.insert(st.get_text(0));
  return out;
}

std::vector<std::string> columns_of(Database& db, const std::string& table) {
  Statement st = db.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
  st.bind(1, table);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

// Written out by hand instead of taken from table_names(), so the file and the program's own list
// are both checked against something independent. A new table has to be added here and in the
// count of 23 below. The files_name_fts_ entries are the shadow tables SQLite makes for the
// full-text index.
const std::set<std::string> kTables = {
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
    "files_name_fts_data",
    "files_name_fts_idx",
    "files_name_fts_config",
    "files_name_pending",
    "media_fingerprints",
};

// Also kept by hand, for comparison with both sqlite_master and index_names(). Upgraded files are
// held to this same set, so an index that only new files receive makes the migration tests fail.
const std::set<std::string> kIndexes = {"idx_files_drive",         "idx_files_folder",
                                        "idx_files_size",          "idx_files_quick_hash",
                                        "idx_files_full_hash",     "idx_files_present",
                                        "idx_folders_drive",       "idx_scan_drive",
                                        "idx_dupmember_group",     "idx_dupmember_file",
                                        "idx_reco_status",         "idx_fileactions_group",
                                        "idx_fileactions_created", "idx_files_present_cat_size",
                                        "idx_files_present_size",  "idx_integrity_file",
                                        "idx_integrity_kind",      "idx_filechanges_scan",
                                        "idx_filechanges_type",    "idx_libitems_library",
                                        "idx_libitems_hash",       "idx_libitems_lib_hash",
                                        "idx_libevents_at",
                                        "idx_files_present_mtime", "idx_files_present_cat_mtime",
                                        "idx_files_drive_present_size",
                                        "idx_files_drive_present_mtime",
                                        "idx_files_id_present_size"};

// Neither "a" nor "b" exists beforehand, so opening has to create both levels of folder before
// SQLite can create the file.
TEST(Schema, NewFileInMissingFolderHasTheWholeLayout) {
  TempDir tmp;
  const auto path = tmp.path() / "a" / "b" / "pilvar.db";
  Database db(path);

  EXPECT_EQ(master_names(db, "table"), kTables);
  EXPECT_EQ(master_names(db, "index"), kIndexes);
  // A set silently drops repeats, so a name typed twice in the lists above would shrink them
  // unnoticed without these counts.
  EXPECT_EQ(kTables.size(), 23u);
  EXPECT_EQ(kIndexes.size(), 28u);
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  // The name index's own tables are SQLite's, not ours.
  std::set<std::string> ours = kTables;
  // Taking out the three shadow tables leaves 20 names. files_name_fts itself stays, because the
  // program creates that one by name.
  for (const char* shadow : {"files_name_fts_config", "files_name_fts_data", "files_name_fts_idx"}) {
    ours.erase(shadow);
  }
  // Copying into a set drops the order, so this compares which names are listed and not the order
  // in which they are created.
  EXPECT_EQ(std::set<std::string>(table_names().begin(), table_names().end()), ours);
  EXPECT_EQ(std::set<std::string>(index_names().begin(), index_names().end()), kIndexes);

  // WAL lets a reader go on while another connection writes, which the two-connection tests below
  // depend on.
  Statement jm = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(jm.step());
  EXPECT_EQ(jm.get_text(0), "wal");
  // SQLite keeps this setting per connection, not in the file, so each opening has to turn it on.
  // With it off, the cascades and rejected references tested below would do nothing.
  Statement fk = db.prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.step());
  EXPECT_EQ(fk.get_int(0), 1);
}

// New files get 16 KiB pages; a file made with another page size keeps it and opens as
// usual (the setting can only apply to an empty file).
TEST(Schema, NewFilesGetLargePagesAndOldFilesKeepTheirs) {
  TempDir tmp;
  // EXPECT_TRUE is used because ASSERT_TRUE returns without a value on failure, which a lambda
  // returning a number cannot do.
  auto page_size = [](Database& db) {
    Statement ps = db.prepare("PRAGMA page_size");
    EXPECT_TRUE(ps.step());
    return ps.get_int(0);
  };
  {
    Database db(tmp.path() / "new.db");
    EXPECT_EQ(page_size(db), 16384);
  }
  const auto old_path = tmp.path() / "old.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(old_path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA page_size=4096; CREATE TABLE t (x);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  Database db(old_path);
  EXPECT_EQ(page_size(db), 4096);
  // The file held only the table t and no settings, so opening also had to add the layout and the
  // version to a database that was not empty.
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
}

// Column order decides what an index can serve. With is_present and category fixed by equality,
// idx_files_present_cat_size yields rows already sorted by size_bytes; with size_bytes placed
// first it could not.
TEST(Schema, CompoundIndexesCoverTheirColumnsInOrder) {
  TempDir tmp;
  Database db(tmp.path() / "pilvar.db");
  const std::vector<std::tuple<std::string, std::vector<std::string>>> cases = {
      {"idx_files_present_cat_size", {"is_present", "category", "size_bytes"}},
      {"idx_files_present_size", {"is_present", "size_bytes"}},
      {"idx_libitems_lib_hash", {"library_id", "full_hash"}},
      {"idx_fileactions_created", {"created_at"}},
  };
  for (const auto& [index, expected] : cases) {
    // seqno is the column's position within the index, not within the table. An index that does
    // not exist gives no rows, so it fails the comparison as an empty list.
    Statement st = db.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    st.bind(1, index);
    std::vector<std::string> got;
    while (st.step()) got.push_back(st.get_text(0));
    EXPECT_EQ(got, expected) << index;
  }
}

TEST(Schema, ForeignKeysDeclareTheirDeleteActions) {
  TempDir tmp;
  Database db(tmp.path() / "pilvar.db");
  // (table, column, referenced table, on delete)
  using Fk = std::tuple<std::string, std::string, std::string, std::string>;
  // CASCADE removes rows along with their parent, while SET NULL keeps the row and clears the
  // link, as for file_actions and file_changes when a file row goes. media_fingerprints refers to
  // media_metadata and not to files, so deleting a file reaches it in two steps.
  const std::set<Fk> expected = {
      {"scan_sessions", "drive_id", "drives", "CASCADE"},
      {"folders", "drive_id", "drives", "CASCADE"},
      {"files", "drive_id", "drives", "CASCADE"},
      {"files", "folder_id", "folders", "SET NULL"},
      {"media_metadata", "file_id", "files", "CASCADE"},
      {"duplicate_members", "group_id", "duplicate_groups", "CASCADE"},
      {"duplicate_members", "file_id", "files", "CASCADE"},
      {"cloud_assets", "matched_file_id", "files", "SET NULL"},
      {"recommendations", "related_drive_id", "drives", "CASCADE"},
      {"recommendations", "related_file_id", "files", "CASCADE"},
      {"file_actions", "file_id", "files", "SET NULL"},
      {"library_items", "library_id", "libraries", "CASCADE"},
      {"library_items", "source_file_id", "files", "SET NULL"},
      {"integrity_events", "file_id", "files", "CASCADE"},
      {"file_changes", "scan_id", "scan_sessions", "CASCADE"},
      {"file_changes", "file_id", "files", "SET NULL"},
      {"content_signatures", "file_id", "files", "CASCADE"},
      {"media_fingerprints", "file_id", "media_metadata", "CASCADE"},
  };
  std::set<Fk> got;
  // Walks every table the program lists, so an undeclared extra key fails the comparison just as a
  // lost one does. Tables without foreign keys add nothing.
  for (std::string_view t : table_names()) {
    // "from" and "table" are SQL keywords, so these column names have to be quoted.
    Statement st =
        db.prepare("SELECT \"from\", \"table\", on_delete FROM pragma_foreign_key_list(?)");
    st.bind(1, t);
    while (st.step()) got.emplace(std::string(t), st.get_text(0), st.get_text(1), st.get_text(2));
  }
  EXPECT_EQ(got, expected);
}

TEST(Schema, DefaultsFillOmittedColumns) {
  TempDir tmp;
  Database db(tmp.path() / "pilvar.db");
  // The tables are empty, so this drive gets id 1, and so does the file added below. The later
  // inserts refer to both by that number.
  db.execute(
      "INSERT INTO drives (identity_hash, label, first_seen, last_seen) VALUES ('h','L','t','t')");
  db.execute("INSERT INTO scan_sessions (drive_id, root_path, started_at) VALUES (1, '/r', 't')");
  db.execute("INSERT INTO files (drive_id, relative_path, name) VALUES (1, 'a', 'a')");
  db.execute(
      "INSERT INTO libraries (name, path, created_at, updated_at) VALUES ('n','/p','t','t')");
  db.execute("INSERT INTO recommendations (kind, title, created_at) VALUES ('k','t','t')");
  db.execute("INSERT INTO content_signatures (file_id, size_bytes, mtime_ns) VALUES (1, 4, 9)");
  db.commit();
  // The expected defaults are in the WHERE clause, so one wrong default drops the row and the
  // count becomes 0 instead of 1.
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM drives WHERE total_bytes = 0 AND free_bytes = 0 "
                  "AND is_removable = 0 AND last_scan_id IS NULL"),
            1);
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM scan_sessions WHERE scan_type = 'full' "
                  "AND status = 'running' AND files_seen = 0 AND scope_json IS NULL"),
            1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM files WHERE is_present = 1 AND size_bytes = 0"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM libraries WHERE strategy = 'smart' AND dedupe = 1"), 1);
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM recommendations WHERE severity = 'info' "
                  "AND status = 'open' AND requires_approval = 0"),
            1);
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM content_signatures WHERE no_signature = 0 "
                  "AND fingerprint IS NULL AND content_sha IS NULL AND signature IS NULL"),
            1);
  // A cache entry needs the size and time it is valid for, and a file row to belong to.
  EXPECT_THROW(db.execute("INSERT INTO content_signatures (file_id, mtime_ns) VALUES (1, 9)"),
               DatabaseError);
  // Size and time are given this time, so the only thing left to reject is file 99, which does not
  // exist.
  EXPECT_THROW(db.execute("INSERT INTO content_signatures (file_id, size_bytes, mtime_ns) "
                          "VALUES (99, 4, 9)"),
               DatabaseError);
  // The unique identity of a drive is enforced.
  EXPECT_THROW(db.execute("INSERT INTO drives (identity_hash, label, first_seen, last_seen) "
                          "VALUES ('h','M','t','t')"),
               DatabaseError);
}

// Opening a current file has to be repeatable: the second opening runs over a complete layout with
// rows in it and must leave both alone.
TEST(Schema, ReopeningChangesNothing) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  std::string before;
  {
    Database db(path);
    db.execute(
        "INSERT INTO libraries (name, path, created_at, updated_at) VALUES ('n','/p','t','t')");
    // The item carries a library_id so that a table rebuild run again by mistake, which might lose
    // that link, would show in the count at the end.
    db.execute(
        "INSERT INTO library_items (library_id, full_hash, library_path, created_at) "
        "VALUES (1, 'h', '/p/x', 't')");
    before = test::schema_dump(db);
  }
  Database db(path);
  EXPECT_EQ(test::schema_dump(db), before);
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  // Closing committed the pending rows; reopening kept the item's library.
  EXPECT_EQ(count(db, "SELECT count(*) FROM library_items WHERE library_id = 1"), 1);
}

// In WAL mode a reader works from the last committed state and needs no lock from the writer. That
// holds only as long as opening an up-to-date file does not write.
TEST(Schema, OpeningWhileAnotherConnectionWritesNeitherWaitsNorSeesPendingRows) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  Database writer(path);
  writer.execute(
      "INSERT INTO drives (identity_hash, label, first_seen, last_seen) VALUES ('h','L','t','t')");
  // Confirms the setup: execute() has left its transaction open, so the writer really holds the
  // write lock while the reader opens.
  ASSERT_TRUE(writer.in_transaction());

  // The steady clock is not affected by changes to the system time. Waiting for the lock would
  // show up as elapsed time, or as an exception from the constructor.
  const auto start = std::chrono::steady_clock::now();
  Database reader(path);  // would meet the writer's lock if opening wrote anything
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(count(reader, "SELECT count(*) FROM drives"), 0);
  writer.commit();
  // The same reader sees the row now because its earlier query has ended. A read still open would
  // keep it on the older state.
  EXPECT_EQ(count(reader, "SELECT count(*) FROM drives"), 1);
}

// A lacking index is normally built on opening, but here that would mean competing with the writer
// for its lock. Opening has to succeed and leave the index out.
TEST(Schema, IndexesAWriterDroppedForItsLoadAreLeftToItWhileItWrites) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  Database writer(path);
  // As a first scan does: the size index goes for the load, committed, and the load writes.
  writer.execute_script("DROP INDEX idx_files_size");
  writer.execute(
      "INSERT INTO drives (identity_hash, label, first_seen, last_seen) VALUES ('h','L','t','t')");
  ASSERT_TRUE(writer.in_transaction());
  const std::string has_index = "SELECT count(*) FROM sqlite_master WHERE name = 'idx_files_size'";
  {
    // The optional lets the constructor run inside ASSERT_NO_THROW while the connection lives on
    // for the check after it.
    std::optional<Database> reader;
    // Building the index would need the writer's lock: "database is locked" after the wait.
    ASSERT_NO_THROW(reader.emplace(path));
    EXPECT_EQ(count(*reader, has_index), 0);
  }
  writer.commit();
  // No writer about (as after a crash mid-load): the next opening builds it.
  Database later(path);
  // The first connection is still open here and only its transaction has ended, so an idle
  // connection must not keep the index from being built.
  EXPECT_EQ(count(later, has_index), 1);
}

TEST(Schema, TransactionCommitsOrRollsBack) {
  TempDir tmp;
  Database db(tmp.path() / "pilvar.db");
  const std::string insert =
      "INSERT INTO libraries (name, path, created_at, updated_at) VALUES ('n','/p','t','t')";
  db.transaction([&] { db.execute(insert); });
  EXPECT_FALSE(db.in_transaction());
  // The insert succeeds before the exception, so there is something to roll back. The exception
  // must also reach the caller with its own type.
  EXPECT_THROW(db.transaction([&] {
    db.execute(insert);
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  // One row is left, from the first transaction. A count of 2 would mean the failed one had been
  // committed.
  EXPECT_EQ(count(db, "SELECT count(*) FROM libraries"), 1);
}

// Without AUTOINCREMENT SQLite hands out the largest existing id plus one. Here the ids are 1 and
// 2; once 2 is deleted, a plain key would give 2 again, while the next library must get 3.
TEST(Schema, LibraryNumbersAreNeverReused) {
  TempDir tmp;
  Database db(tmp.path() / "pilvar.db");
  const std::string insert =
      "INSERT INTO libraries (name, path, created_at, updated_at) VALUES ('n','/p','t','t')";
  db.execute(insert);
  db.execute(insert);
  const auto highest = db.last_insert_rowid();
  // It has to be the highest row. Deleting library 1 would leave 2 as the maximum, and the next id
  // would be 3 with or without AUTOINCREMENT.
  db.execute("DELETE FROM libraries WHERE id = ?", highest);
  db.commit();
  db.execute(insert);
  EXPECT_EQ(db.last_insert_rowid(), highest + 1);
}

// The first released layout: no scope_json / hash_verified_at / reversed_at, items without
// a library, and several tables that came later.
void write_version1_file(const std::filesystem::path& path) {
  test::RawDb raw(path);
  // The item ids 3 and 7 leave gaps on purpose: a migration that copied the rows without their ids
  // would renumber them 1 and 2. The second item has no source file, so a null has to survive the
  // copy too.
  raw.exec(R"(
    CREATE TABLE drives (id INTEGER PRIMARY KEY AUTOINCREMENT, identity_hash TEXT NOT NULL UNIQUE,
      label TEXT NOT NULL, mount_path TEXT, volume_uuid TEXT, fs_type TEXT,
      total_bytes INTEGER DEFAULT 0, free_bytes INTEGER DEFAULT 0, is_removable INTEGER DEFAULT 0,
      first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, last_scan_id INTEGER);
    CREATE TABLE scan_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT,
      drive_id INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE, root_path TEXT NOT NULL,
      scan_type TEXT NOT NULL DEFAULT 'full', status TEXT NOT NULL DEFAULT 'running',
      started_at TEXT NOT NULL, completed_at TEXT, files_seen INTEGER DEFAULT 0,
      folders_seen INTEGER DEFAULT 0, bytes_seen INTEGER DEFAULT 0, error TEXT);
    CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT,
      drive_id INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE, folder_id INTEGER,
      relative_path TEXT NOT NULL, name TEXT NOT NULL, extension TEXT, category TEXT,
      size_bytes INTEGER DEFAULT 0, mtime REAL, ctime REAL, inode INTEGER, quick_hash TEXT,
      full_hash TEXT, first_seen_scan_id INTEGER, last_seen_scan_id INTEGER,
      is_present INTEGER DEFAULT 1, UNIQUE(drive_id, relative_path));
    CREATE TABLE file_actions (id INTEGER PRIMARY KEY AUTOINCREMENT, action TEXT NOT NULL,
      file_id INTEGER REFERENCES files(id) ON DELETE SET NULL, group_id INTEGER,
      src_path TEXT NOT NULL, dst_path TEXT, size_bytes INTEGER DEFAULT 0, status TEXT NOT NULL,
      reason TEXT, created_at TEXT NOT NULL);
    CREATE TABLE library_items (id INTEGER PRIMARY KEY AUTOINCREMENT, full_hash TEXT NOT NULL,
      source_file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
      library_path TEXT NOT NULL, size_bytes INTEGER DEFAULT 0, created_at TEXT NOT NULL);
    CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
    INSERT INTO settings VALUES ('schema_version', '1');
    INSERT INTO drives (identity_hash, label, first_seen, last_seen) VALUES ('h', 'Disk', 't', 't');
    INSERT INTO scan_sessions (drive_id, root_path, started_at) VALUES (1, '/d', 't');
    INSERT INTO files (drive_id, relative_path, name, size_bytes) VALUES (1, 'a.jpg', 'a.jpg', 5);
    INSERT INTO file_actions (action, file_id, src_path, status, created_at)
      VALUES ('trash', 1, '/d/a.jpg', 'done', 't');
    INSERT INTO library_items (id, full_hash, source_file_id, library_path, size_bytes, created_at)
      VALUES (3, 'h3', 1, '/lib/a.jpg', 5, 't3'), (7, 'h7', NULL, '/lib/b.jpg', 9, 't7');
  )");
}

TEST(Schema, VersionOneFileMigratesKeepingRowsAndItemIds) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  write_version1_file(path);

  Database db(path);
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  EXPECT_EQ(master_names(db, "table"), kTables);
  EXPECT_EQ(master_names(db, "index"), kIndexes);
  auto has = [&](const std::string& table, const std::string& col) {
    auto cols = columns_of(db, table);
    return std::find(cols.begin(), cols.end(), col) != cols.end();
  };
  EXPECT_TRUE(has("scan_sessions", "scope_json"));
  EXPECT_TRUE(has("files", "hash_verified_at"));
  EXPECT_TRUE(has("file_actions", "reversed_at"));
  // library_id stands second, while ALTER TABLE ADD COLUMN can only append at the end. This order
  // therefore needs the table to be rebuilt and its rows copied.
  EXPECT_EQ(columns_of(db, "library_items"),
            (std::vector<std::string>{"id", "library_id", "full_hash", "source_file_id",
                                      "library_path", "size_bytes", "created_at"}));

  Statement st = db.prepare(
      "SELECT id, library_id, full_hash, source_file_id, library_path, size_bytes, created_at "
      "FROM library_items ORDER BY id");
  // Each row is compared as one JSON text, which shows null apart from an empty string or 0 and
  // follows the column order of the SELECT.
  std::vector<std::string> rows;
  while (st.step()) rows.push_back(st.row().dump());
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{
          R"({"id":3,"library_id":null,"full_hash":"h3","source_file_id":1,"library_path":"/lib/a.jpg","size_bytes":5,"created_at":"t3"})",
          R"({"id":7,"library_id":null,"full_hash":"h7","source_file_id":null,"library_path":"/lib/b.jpg","size_bytes":9,"created_at":"t7"})"}));
  EXPECT_EQ(count(db, "SELECT count(*) FROM files WHERE hash_verified_at IS NULL"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM file_actions WHERE reversed_at IS NULL"), 1);

  // The rebuilt table still enforces its foreign keys.
  db.execute(
      "INSERT INTO libraries (name, path, created_at, updated_at) VALUES ('n','/p','t','t')");
  // Succeeds only if library 1 exists, and links both old items to it. Deleting the library must
  // then remove both, which proves the cascade on the rebuilt table.
  db.execute("UPDATE library_items SET library_id = 1");
  db.execute("DELETE FROM libraries");
  db.commit();
  EXPECT_EQ(count(db, "SELECT count(*) FROM library_items"), 0);
}

// A version-6 file: the current layout without the content signature cache.
TEST(Schema, VersionSixFileGainsTheSignatureCacheKeepingRows) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  { Database db(path); }
  {
    test::RawDb raw(path);
    // Dropping files_name_fts takes its shadow tables with it. idx_files_id_present_size is left
    // in place, so the upgrade also meets an index that already exists.
    raw.exec(R"(
      DROP TABLE content_signatures;
      DROP TABLE media_fingerprints;
      DROP TABLE files_name_pending;
      DROP TABLE files_name_fts;
      DROP INDEX idx_files_present_mtime;
      DROP INDEX idx_files_present_cat_mtime;
      DROP INDEX idx_files_drive_present_size;
      DROP INDEX idx_files_drive_present_mtime;
      UPDATE settings SET value = '6' WHERE key = 'schema_version';
      INSERT INTO drives (identity_hash, label, first_seen, last_seen) VALUES ('h', 'D', 't', 't');
      INSERT INTO files (drive_id, relative_path, name, size_bytes) VALUES (1, 'a.txt', 'a.txt', 5);
      INSERT INTO files (drive_id, relative_path, name, size_bytes)
        VALUES (1, 'x/Holiday 2019.jpg', 'Holiday 2019.jpg', 9);
    )");
  }
  Database db(path);
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  EXPECT_EQ(master_names(db, "table"), kTables);
  EXPECT_EQ(master_names(db, "index"), kIndexes);
  EXPECT_EQ(columns_of(db, "content_signatures"),
            (std::vector<std::string>{"file_id", "size_bytes", "mtime_ns", "fingerprint",
                                      "content_sha", "signature", "no_signature"}));
  EXPECT_EQ(count(db, "SELECT count(*) FROM files"), 2);
  // The rows already there are in the name index, and the mark says so.
  const char* search =
      "SELECT count(*) FROM files_name_fts WHERE files_name_fts MATCH '\"liday\"'";
  // "liday" lies inside "Holiday", so a tokenizer working by whole words would find nothing. The
  // hit shows that substrings are indexed and that the old row was added during the upgrade.
  EXPECT_EQ(count(db, search), 1);
  // The mark is the highest file id covered by the index: the two files have ids 1 and 2.
  EXPECT_EQ(db.get_meta("files_name_indexed_through"), "2");
  EXPECT_EQ(count(db, "SELECT count(*) FROM files_name_pending"), 0);
  EXPECT_EQ(columns_of(db, "media_fingerprints"), (std::vector<std::string>{"file_id", "grey"}));
  // File 1 is replaced under its old id, so the signature stored below has a row to refer to.
  db.execute("DELETE FROM files WHERE id = 1");
  db.execute("INSERT INTO files (id, drive_id, relative_path, name) VALUES (1, 1, 'a.txt', 'a.txt')");
  db.commit();

  // The new table cascades from the rows that were already there.
  db.execute(
      "INSERT INTO content_signatures (file_id, size_bytes, mtime_ns, signature) "
      "VALUES (1, 5, 7, 'text:ab')");
  db.execute("DELETE FROM files WHERE id = 1");
  db.commit();
  EXPECT_EQ(count(db, "SELECT count(*) FROM content_signatures"), 0);
}

// A version-8 file noted new rows from a trigger: the noted rows join the index, the trigger
// goes (inserts no longer pay for it), and rows added afterwards wait above the mark.
TEST(Schema, VersionEightNotesJoinTheNameIndexAndTheTriggerGoes) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  { Database db(path); }
  {
    test::RawDb raw(path);
    // The order of these statements matters. The first file is added before the trigger exists and
    // is put into the index directly; the second is added after it, so only its id, 2, lands in
    // files_name_pending.
    raw.exec(R"(
      DELETE FROM settings WHERE key = 'files_name_indexed_through';
      INSERT INTO drives (identity_hash, label, first_seen, last_seen) VALUES ('h', 'D', 't', 't');
      INSERT INTO files (drive_id, relative_path, name) VALUES (1, 'Holiday 2019.jpg', 'Holiday 2019.jpg');
      INSERT INTO files_name_fts (rowid, name) VALUES (1, 'Holiday 2019.jpg');
      CREATE TRIGGER files_name_pending_insert AFTER INSERT ON files BEGIN
        INSERT OR IGNORE INTO files_name_pending (file_id) VALUES (new.id); END;
      INSERT INTO files (drive_id, relative_path, name) VALUES (1, 'Holiday 2020.jpg', 'Holiday 2020.jpg');
      UPDATE settings SET value = '8' WHERE key = 'schema_version';
    )");
  }
  Database db(path);
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  // One hit comes from the row indexed before the upgrade and one from the noted row. A result of
  // 1 would mean that the note was lost or the old index was emptied.
  EXPECT_EQ(count(db, "SELECT count(*) FROM files_name_fts WHERE files_name_fts MATCH 'liday'"), 2);
  EXPECT_EQ(count(db, "SELECT count(*) FROM files_name_pending"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
  EXPECT_EQ(db.get_meta("files_name_indexed_through"), "2");
  // This file gets id 3, above the mark of 2. With the trigger gone, adding it neither writes a
  // note nor moves the mark.
  db.execute("INSERT INTO files (drive_id, relative_path, name) VALUES (1, 'b.txt', 'b.txt')");
  db.commit();
  EXPECT_EQ(count(db, "SELECT count(*) FROM files_name_pending"), 0);
  EXPECT_EQ(db.get_meta("files_name_indexed_through"), "2");
}

// A version-9 file has analysed images but keeps no grey pictures: the table comes, the
// media rows stay, and a picture goes with its media row.
TEST(Schema, VersionNineFileGainsTheImagePicturesKeepingMediaRows) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  { Database db(path); }
  {
    test::RawDb raw(path);
    // Both files have a media row, because a picture can only be stored for a file that has one.
    // The two are deleted in different ways further down.
    raw.exec(R"(
      DROP TABLE media_fingerprints;
      UPDATE settings SET value = '9' WHERE key = 'schema_version';
      INSERT INTO drives (identity_hash, label, first_seen, last_seen) VALUES ('h', 'D', 't', 't');
      INSERT INTO files (drive_id, relative_path, name) VALUES (1, 'a.png', 'a.png');
      INSERT INTO files (drive_id, relative_path, name) VALUES (1, 'b.png', 'b.png');
      INSERT INTO media_metadata (file_id, width, perceptual_hash) VALUES (1, 64, '00ff00ff00ff00ff');
      INSERT INTO media_metadata (file_id, width, perceptual_hash) VALUES (2, 96, 'ff00ff00ff00ff00');
    )");
  }
  Database db(path);
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  EXPECT_EQ(master_names(db, "table"), kTables);
  EXPECT_EQ(master_names(db, "index"), kIndexes);
  EXPECT_EQ(count(db, "SELECT count(*) FROM media_metadata WHERE perceptual_hash IS NOT NULL"), 2);
  // The new table starts empty: the upgrade adds no pictures for images analysed earlier, although
  // their perceptual hashes are kept.
  EXPECT_EQ(count(db, "SELECT count(*) FROM media_fingerprints"), 0);

  const std::string grey(256, '\0');  // bytes of every value, NUL included, kept as they are
  Statement put = db.prepare("INSERT INTO media_fingerprints (file_id, grey) VALUES (?, ?)");
  for (int id : {1, 2}) {
    // SQLite refuses new values on a statement that has run and not been reset, so the second
    // round would fail without this.
    put.reset();
    put.bind_all(id, grey);
    put.run();
  }
  db.commit();
  // Without its media row a picture is nothing: it goes with the row and with the file.
  db.execute("DELETE FROM media_metadata WHERE file_id = 1");
  // Picture 1 goes directly with its media row. Picture 2 goes through a chain: deleting file 2
  // removes its media row, and that removes the picture.
  db.execute("DELETE FROM files WHERE id = 2");
  db.commit();
  EXPECT_EQ(count(db, "SELECT count(*) FROM media_fingerprints"), 0);
  // File 1 still exists and only its media row is gone, so the rejection shows that the reference
  // is to media_metadata and not to files.
  EXPECT_THROW(db.execute("INSERT INTO media_fingerprints (file_id, grey) VALUES (1, x'00')"),
               DatabaseError);
}

// The stored number says 1 while every column and table is already there, so the upgrade steps
// have to tolerate finding their work done instead of failing on a duplicate column.
TEST(Schema, VersionOneLabelOnCurrentLayoutOpens) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  { Database db(path); }
  {
    test::RawDb raw(path);
    raw.exec("UPDATE settings SET value = '1' WHERE key = 'schema_version'");
  }
  Database db(path);
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  EXPECT_EQ(master_names(db, "index"), kIndexes);
}

TEST(Schema, NewerVersionIsRefusedUntouched) {
  const std::string newer = std::to_string(SCHEMA_VERSION + 1);
  // The second case has white space around the number: " 12\n" must be read as 12 and named as 12.
  // The third is too large for a 64-bit integer and must still count as a newer version, not as
  // unreadable text.
  struct Case {
    std::string stored;
    std::string named;  // the version the message gives for the file
  } cases[] = {
      {newer, newer},
      {" " + newer + "\n", newer},
      {"99999999999999999999", "99999999999999999999"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const auto path = tmp.path() / "pilvar.db";
    {
      Database db(path);
      db.execute(
          "INSERT INTO libraries (name, path, created_at, updated_at) VALUES ('n','/p','t','t')");
      db.set_meta("schema_version", c.stored);
      // A newer layout may have dropped a table this program would create again.
      db.execute_script("DROP TABLE content_signatures");
    }
    try {
      Database db(path);
      // ADD_FAILURE records the failure and carries on, so the remaining cases are still tried;
      // FAIL would leave the test at the first one.
      ADD_FAILURE() << "opened a file of schema version " << c.stored;
    } catch (const DatabaseError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("newer version of Pilvar"), std::string::npos) << what;
      EXPECT_NE(what.find("schema version " + c.named), std::string::npos) << what;
      EXPECT_NE(what.find("up to " + std::to_string(SCHEMA_VERSION)), std::string::npos) << what;
      // The refusal for text that is not a number has its own wording, and it must not appear for
      // these values, the oversized one included.
      EXPECT_EQ(what.find("whole number"), std::string::npos) << what;
    }
    // Reads through a raw connection, because a Database would refuse the file again. The stored
    // text must match exactly, white space included, and the dropped table must not have come
    // back.
    test::RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT value FROM settings WHERE key = 'schema_version'"), c.stored);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'content_signatures'"),
              "0");
  }
}

// Text that is not a number gives no version to migrate from, so opening has to stop. The message
// must quote the text found, so that the user can tell what is wrong in the file.
TEST(Schema, UnreadableVersionTextIsRefused) {
  TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  {
    Database db(path);
    db.set_meta("schema_version", "six");
  }
  try {
    Database db(path);
    FAIL() << "opened a file with a hand-edited version";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("six"), std::string::npos) << e.what();
  }
}

TEST(Schema, OpenFailsForUnusableFiles) {
  TempDir tmp;
  // A parent "folder" that is a regular file cannot be created.
  const auto blocker = tmp.path() / "blocker";
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before it is used as a parent folder.
  std::ofstream(blocker) << "x";
  const auto bad_path = blocker / "sub" / "pilvar.db";
  try {
    Database db(bad_path);
    FAIL() << "opened under a regular file";
  } catch (const DatabaseError& e) {
    // The message has to contain the folder that could not be created, so the user learns where
    // the problem lies.
    EXPECT_NE(std::string(e.what()).find((blocker / "sub").string()), std::string::npos)
        << e.what();
  }
  // A file that is not a database at all is an error other than the tolerated ones.
  const auto junk = tmp.path() / "junk.db";
  // The content matters: SQLite treats an empty file as a new database, whereas 4096 bytes without
  // its header are rejected. SQLite notices this only when it first reads the file, so the error
  // may come after the open call itself has succeeded.
  std::ofstream(junk) << std::string(4096, 'j');
  EXPECT_THROW(Database db(junk), DatabaseError);
}

}  // namespace
}  // namespace pilvar::db

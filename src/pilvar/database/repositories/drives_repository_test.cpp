/*
 * Exercises registering, listing and removing drives against a database file, judging writes
 * mainly by what has been committed. Rows in other tables come from plain SQL and fixture helpers,
 * so that the repository is only asked to do what is being tested. Both ways of removing a drive
 * run through one parameterised test and must leave the same end state. The chunked way then runs
 * on a drive larger than two chunks, while a second connection records the committed row counts at
 * each cancel check.
 */
#include "pilvar/database/repositories/drives_repository.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pilvar/database/repositories/inventory_test_fixture.h"
#include "pilvar/database/repositories/name_index.h"

namespace pilvar::db {
namespace {

class DriveRepositoryTest : public test::InventoryTest {
 protected:
  DriveRepository repo_{db_};
};

Drive sample(const std::string& identity, const std::string& label) {
  Drive d;
  d.identity_hash = identity;
  d.label = label;
  d.mount_path = "/Volumes/" + label;
  d.total_bytes = 1000;
  d.free_bytes = 500;
  d.is_removable = true;
  return d;
}

TEST_F(DriveRepositoryTest, UpsertInsertsNewDriveStampedAndCommitted) {
  const Drive d = repo_.upsert(sample("id1", "Photos"));
  ASSERT_TRUE(d.id);
  EXPECT_FALSE(d.first_seen.empty());
  EXPECT_EQ(d.first_seen, d.last_seen);
  EXPECT_EQ(committed("SELECT count(*) FROM drives WHERE identity_hash = 'id1'"), 1);
  EXPECT_EQ(repo_.get(*d.id), d);
  EXPECT_EQ(repo_.get_by_identity("id1"), d);
  EXPECT_FALSE(repo_.get(*d.id + 1));
  EXPECT_FALSE(repo_.get_by_identity("nope"));
}

TEST_F(DriveRepositoryTest, UpsertOfKnownIdentityRefreshesButKeepsHistory) {
  const Drive first = repo_.upsert(sample("id1", "Old"));
  const std::int64_t scan = raw_scan(*first.id);
  repo_.set_last_scan(*first.id, scan);
  // Replaces both times with a marker no clock would produce. Two upserts close together could
  // carry the same time, and then a kept value and a refreshed one would look alike.
  db_.execute("UPDATE drives SET first_seen = 'then', last_seen = 'then'");
  db_.commit();

  // The same identity makes this an update. Each field that upsert() refreshes gets a value
  // different from the first registration, so one left out of the update would show.
  Drive update = sample("id1", "New");
  update.mount_path = "/Users/me/New";
  update.volume_uuid = "U";
  update.fs_type = "folder";
  update.total_bytes = 9;
  update.free_bytes = 8;
  update.is_removable = false;
  const Drive d = repo_.upsert(update);

  EXPECT_EQ(d.id, first.id);
  EXPECT_EQ(d.first_seen, "then");
  EXPECT_NE(d.last_seen, "then");
  EXPECT_EQ(d.last_scan_id, scan);
  EXPECT_EQ(d.label, "New");
  EXPECT_EQ(d.mount_path, "/Users/me/New");
  EXPECT_EQ(d.volume_uuid, "U");
  EXPECT_EQ(d.fs_type, "folder");
  EXPECT_EQ(d.total_bytes, 9);
  EXPECT_EQ(d.free_bytes, 8);
  EXPECT_FALSE(d.is_removable);
  EXPECT_EQ(committed("SELECT count(*) FROM drives WHERE label = 'New'"), 1);
  EXPECT_EQ(repo_.list_all().size(), 1u);
}

TEST_F(DriveRepositoryTest, ListAllSortsLabelsBinary) {
  // Capital letters have lower byte values than small ones (Z is 90, a is 97), so Zed comes before
  // alpha; a case-insensitive sort would put it last.
  for (const char* label : {"beta", "alpha", "Zed", "Alpha"}) {
    repo_.upsert(sample(std::string("id-") + label, label));
  }
  std::vector<std::string> labels;
  for (const Drive& d : repo_.list_all()) labels.push_back(d.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Alpha", "Zed", "alpha", "beta"}));
}

// One drive with a row in every table that hangs off it, and a second drive with a file
// that must survive. The parameter picks the removal: one statement or in chunks of one row.
class DriveRemovalTest : public DriveRepositoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The rows hang off the drive in different ways: some name the drive itself, others its scan or
  // its file a.jpg, so the removal has to follow each kind of link.
  std::int64_t populate() {
    const std::int64_t d = raw_drive("doomed");
    const std::int64_t keep = raw_drive("kept");
    const std::int64_t scan = raw_scan(d);
    db_.execute("INSERT INTO folders (drive_id, path) VALUES (?, '.')", d);
    const std::int64_t folder = db_.last_insert_rowid();
    const std::int64_t f = raw_file(d, "a.jpg", folder);
    const std::int64_t other = raw_file(keep, "b.jpg");
    db_.execute("INSERT INTO media_metadata (file_id, width) VALUES (?, 10)", f);
    db_.execute("INSERT INTO duplicate_groups (match_level, created_at) VALUES ('exact', 't')");
    const std::int64_t group = db_.last_insert_rowid();
    db_.execute("INSERT INTO duplicate_members (group_id, file_id) VALUES (?, ?), (?, ?)", group, f,
                group, other);
    db_.execute(
        "INSERT INTO integrity_events (file_id, kind, detected_at) VALUES (?, 'drift', 't')", f);
    db_.execute(
        "INSERT INTO file_actions (action, file_id, src_path, status, created_at)"
        " VALUES ('trash', ?, '/mnt/a.jpg', 'done', 't')",
        f);
    db_.execute(
        "INSERT INTO recommendations (kind, title, related_drive_id, created_at)"
        " VALUES ('stale_scan', 't', ?, 't')",
        d);
    db_.execute(
        "INSERT INTO recommendations (kind, title, related_file_id, created_at)"
        " VALUES ('exact_duplicate', 't', ?, 't')",
        f);
    db_.execute(
        "INSERT INTO file_changes (scan_id, file_id, change_type, at)"
        " VALUES (?, ?, 'added', 't')",
        scan, f);
    db_.execute(
        "INSERT INTO library_items (full_hash, source_file_id, library_path, created_at)"
        " VALUES ('h', ?, '/lib/a.jpg', 't')",
        f);
    db_.execute(
        "INSERT INTO cloud_assets (provider, remote_id, matched_file_id) VALUES ('p', 'r', ?)", f);
    db_.commit();
    return d;
  }
};

TEST_P(DriveRemovalTest, TakesTheWholeInventoryOfOneDrive) {
  const std::int64_t d = populate();
  // Has the names indexed before the removal; otherwise the zero for a.jpg below would hold
  // without the removal having touched the index.
  index_waiting_names(db_, 0);
  db_.commit();
  if (GetParam()) {
    // With a chunk of 1 each pass deletes at most one row. The empty function stands for no
    // cancellation, so the run must reach the drive row and return true.
    EXPECT_TRUE(repo_.delete_batched(d, {}, 1));
  } else {
    repo_.remove(d);
  }

  EXPECT_EQ(committed("SELECT count(*) FROM drives"), 1);
  EXPECT_EQ(committed("SELECT count(*) FROM files"), 1);
  // populate() fills these tables for the doomed drive alone, so nothing may be left.
  // Recommendations held two rows, one linked by drive and one by file, and both must go.
  for (const char* table : {"scan_sessions", "folders", "media_metadata", "integrity_events",
                            "recommendations", "file_changes"}) {
    EXPECT_EQ(committed(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The other drive's membership stays; the audit trail and copies lose only the link.
  EXPECT_EQ(committed("SELECT count(*) FROM duplicate_members"), 1);
  EXPECT_EQ(committed("SELECT count(*) FROM file_actions WHERE file_id IS NULL"), 1);
  EXPECT_EQ(committed("SELECT count(*) FROM library_items WHERE source_file_id IS NULL"), 1);
  EXPECT_EQ(committed("SELECT count(*) FROM cloud_assets WHERE matched_file_id IS NULL"), 1);
  {
    // The name index forgets the removed drive's names and keeps the other's.
    auto indexed = [&](const char* name) {
      // The double quotes make the name an FTS5 string; bare, the dot in a.jpg would be a query
      // syntax error.
      return committed(std::string("SELECT count(*) FROM files_name_fts WHERE files_name_fts"
                                   " MATCH '\"") + name + "\"'");
    };
    EXPECT_EQ(indexed("a.jpg"), 0);
    EXPECT_EQ(indexed("b.jpg"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(OneStatementOrChunked, DriveRemovalTest, ::testing::Bool());

class DeleteBatchedTest : public DriveRepositoryTest {
 protected:
  void SetUp() override {
    drive_ = raw_drive("big");
    raw_scan(drive_);
    db_.execute("INSERT INTO folders (drive_id, path) VALUES (?, '.')", drive_);
    // The recursive query counts from 1 to 12000 and yields the paths f1 to f12000: two full
    // default chunks of 5000 and a last one of 2000.
    db_.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)"
        " INSERT INTO files (drive_id, relative_path, name) SELECT ?, 'f' || i, 'n' FROM n",
        drive_);
    db_.commit();
    watcher_ = std::make_unique<Database>(dir_.path() / "pilvar.db");
  }

  // What another connection sees at each cancel check: committed files, folders, sessions.
  std::string observed() {
    return std::to_string(test::count(*watcher_, "SELECT count(*) FROM files")) + "/" +
           std::to_string(test::count(*watcher_, "SELECT count(*) FROM folders")) + "/" +
           std::to_string(test::count(*watcher_, "SELECT count(*) FROM scan_sessions"));
  }

  std::int64_t drive_ = 0;
  std::unique_ptr<Database> watcher_;
};

// One 12,000-file drive serves both halves (building it is the slow part): a cancel after
// the first chunk, then a second run that finishes the removal.
TEST_F(DeleteBatchedTest, CommittedChunksChildrenFirstCancelAndResume) {
  std::vector<std::string> seen;
  // At the first check seen has one entry, 1 > 1 is false and 5000 files go. At the second it has
  // two, the answer is stop, and 7000 files are left.
  EXPECT_FALSE(repo_.delete_batched(drive_, [&] {
    seen.push_back(observed());
    return seen.size() > 1;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"12000/1/1", "7000/1/1"}));
  EXPECT_EQ(observed(), "7000/1/1");
  EXPECT_EQ(committed("SELECT count(*) FROM drives"), 1);

  seen.clear();
  // The repeated readings come from the empty passes: one 0/1/1 is read before the pass that finds
  // no more files, the other before the first folder chunk. That makes 3 checks for files, 2 for
  // folders, 2 for sessions and 1 for the drive row, 8 in all.
  EXPECT_TRUE(repo_.delete_batched(drive_, [&] {
    seen.push_back(observed());
    return false;
  }));
  // Before each pass, as another connection sees it: files in chunks of 5000 and an empty
  // pass, then folders and sessions one chunk and an empty pass each, then the drive row.
  EXPECT_EQ(seen, (std::vector<std::string>{"7000/1/1", "2000/1/1", "0/1/1", "0/1/1", "0/0/1",
                                            "0/0/1", "0/0/0", "0/0/0"}));
  EXPECT_EQ(committed("SELECT count(*) FROM drives"), 0);
}

}  // namespace
}  // namespace pilvar::db

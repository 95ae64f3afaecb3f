/*
 * Checks that deferring the indexes of `files` drops and restores exactly the expected set, on a
 * real database file in a temporary folder. The fixture records the index names of a fresh schema,
 * and each test compares later snapshots with that record. Between them the tests cover finish(),
 * the destructor, a second opening of the file, and a table that already has rows.
 */
#include "pilvar/database/deferred_indexes.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "pilvar/database/schema.h"
#include "pilvar/database/test_support.h"

namespace pilvar::db {
namespace {

// The name filter leaves out indexes SQLite makes by itself for UNIQUE constraints, which are
// named sqlite_autoindex_.
std::set<std::string> indexes_of_files(Database& db) {
  std::set<std::string> names;
  Statement st = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files'"
      " AND name LIKE 'idx_%'");
  while (st.step()) names.insert(st.get_text(0));
  return names;
}

// Drive 1 must exist, as foreign keys are enforced; the caller commits.
void add_file(Database& db, int n) {
  db.execute(
      "INSERT INTO files (drive_id, relative_path, name, category, size_bytes, is_present)"
      " VALUES (1, ?, ?, 'document', ?, 1)",
      "f" + std::to_string(n), "f" + std::to_string(n), std::int64_t{n % 7});
}

class DeferredIndexesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.execute(
        "INSERT INTO drives (identity_hash, label, first_seen, last_seen) VALUES ('h', 'D', 'x',"
        " 'x')");
    db_.commit();
    all_ = indexes_of_files(db_);
  }
  // Declared before db_, whose path comes from it, so it also outlives the connection.
  test::TempDir tmp_;
  Database db_{tmp_.path() / "pilvar.db"};
  std::set<std::string> all_;
};

TEST_F(DeferredIndexesTest, EmptyTableLoadsWithoutTheSizeIndexesAndGetsThemBack) {
  {
    DeferredFileIndexes deferred(db_);
    EXPECT_TRUE(deferred.deferred());
    const std::set<std::string> during = indexes_of_files(db_);
    // Together with the names below, this shows that nothing beyond the seven was dropped.
    EXPECT_EQ(all_.size() - during.size(), 7u);
    for (const char* name :
         {"idx_files_size", "idx_files_present_size", "idx_files_present_cat_size",
          "idx_files_present_mtime", "idx_files_present_cat_mtime",
          "idx_files_drive_present_size", "idx_files_drive_present_mtime"}) {
      EXPECT_FALSE(during.count(name)) << name;
    }
    // Sizes cycle through 0 to 6, so size 3 falls on i = 3, 10, 17, 24, 31, 38 and 45: the seven
    // rows counted below.
    for (int i = 0; i < 50; ++i) add_file(db_, i);
    db_.commit();
    deferred.finish();
    EXPECT_FALSE(deferred.deferred());
    EXPECT_EQ(indexes_of_files(db_), all_);
  }
  // The rebuilt index holds every row loaded while it was gone.
  EXPECT_EQ(test::count(db_,
                        "SELECT COUNT(*) FROM files INDEXED BY idx_files_present_size"
                        " WHERE is_present = 1 AND size_bytes = 3"),
            7);
  EXPECT_EQ(indexes_of_files(db_), all_);
}

TEST_F(DeferredIndexesTest, DestructionAndReopeningBringThemBack) {
  {
    DeferredFileIndexes deferred(db_);
    add_file(db_, 1);
    db_.commit();
  }  // no finish(): the destructor builds them
  // The destructor logs a failed rebuild instead of throwing, so this comparison is what would
  // reveal one.
  EXPECT_EQ(indexes_of_files(db_), all_);

  // A process that dies during the load leaves them missing; the next opening of the
  // file creates them.
  db_.execute("DELETE FROM files");
  db_.commit();
  // Held by pointer so that its destruction can come after the second opening.
  auto deferred = std::make_unique<DeferredFileIndexes>(db_);
  ASSERT_TRUE(deferred->deferred());
  ASSERT_NE(indexes_of_files(db_), all_);
  Database reopened(tmp_.path() / "pilvar.db");  // as the next process would
  EXPECT_EQ(indexes_of_files(reopened), all_);
  deferred.reset();  // its own rebuild finds them in place
  EXPECT_EQ(indexes_of_files(db_), all_);
}

// A single row is enough for the constructor to return before dropping anything.
TEST_F(DeferredIndexesTest, TableWithRowsKeepsItsIndexes) {
  add_file(db_, 1);
  db_.commit();
  DeferredFileIndexes deferred(db_);
  EXPECT_FALSE(deferred.deferred());
  EXPECT_EQ(indexes_of_files(db_), all_);
}

}  // namespace
}  // namespace pilvar::db

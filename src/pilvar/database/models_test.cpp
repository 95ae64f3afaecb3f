/*
 * Checks that the database models agree with the tables they are read from. The fixture fills a
 * database in a temporary directory with one row in each of six tables. The tests select from it,
 * step the statement onto a row and hand that statement to a model's from_row. The main test
 * compares the model's JSON with the generic as_dict form of the same row; the others cover extra
 * columns, NULLs, a missing column and a model built without a row.
 */
#include "pilvar/database/models.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pilvar/database/database.h"
#include "pilvar/database/test_support.h"

namespace pilvar::db {
namespace {

class ModelsTest : public ::testing::Test {
 protected:
  // The inserts mostly name no columns, so their values follow the column order of the schema:
  // adding or moving a column there means changing these rows too.
  ModelsTest() : db_(dir_.path() / "pilvar.db") {
    // Every column holds a distinct value, so a field read from the wrong column shows.
    db_.execute(
        "INSERT INTO drives VALUES (11, 'ident', 'Label', '/mnt/d', 'uuid-1', 'folder', 1000, 400,"
        " 1, 'first', 'last', 77)");
    // This row and later ones reuse ids inserted above them (drive 11, folder 31, file 41), so a
    // parent has to come before the rows that refer to it.
    db_.execute(
        "INSERT INTO scan_sessions VALUES (21, 11, '/mnt/d', 'partial', 'failed', 'start', 'end',"
        " 5, 6, 7, 'boom', '[\"a\"]')");
    db_.execute("INSERT INTO folders (id, drive_id, path) VALUES (31, 11, 'dir')");
    db_.execute(
        "INSERT INTO files VALUES (41, 11, 31, 'dir/a.jpg', 'a.jpg', '.jpg', 'image', 123,"
        " 1700000000.123456, 1700000001.5, 999, 'qh', 'fh', 'verified', 21, 22, 0)");
    db_.execute("INSERT INTO duplicate_groups VALUES (51, 'exact', 'hv', 3, 300, 200, 'created')");
    db_.execute(
        "INSERT INTO recommendations VALUES (61, 'exact_duplicate', 'warning', 'Title', 'Detail',"
        " '{}', 'dismissed', 1, 11, 41, 'created', 'key')");
    db_.commit();
  }

  // The model built from `SELECT *` of the table, turned back into JSON, must equal the
  // row itself minus the columns the model does not carry (booleans as 0/1 in the row).
  template <class Model>
  void expect_round_trip(const std::string& table, const std::set<std::string>& not_carried,
                         const std::set<std::string>& booleans) {
    // A table name cannot be a bound parameter, so it is joined into the SQL; the callers pass
    // literals.
    Statement st = db_.prepare("SELECT * FROM " + table);
    // A failed ASSERT leaves only this helper, so the calling test still goes on to the next
    // table.
    ASSERT_TRUE(st.step()) << table;
    Row expected = as_dict(st);
    for (const auto& c : not_carried) expected.erase(c);
    // The row holds 0 or 1 while the model gives a JSON boolean, and nlohmann does not treat 1 and
    // true as equal, so 1 becomes true here before the comparison.
    for (const auto& c : booleans) expected[c] = expected[c].get<std::int64_t>() != 0;
    const Model m = Model::from_row(st);
    EXPECT_EQ(to_json(m), expected) << table;
    // nlohmann's conversion to the unordered JSON type goes through the same keys.
    const nlohmann::json plain = m;
    EXPECT_EQ(plain, nlohmann::json(expected)) << table;
  }

  // Declared before db_ so that the directory exists when the database opens and outlives it on
  // destruction.
  test::TempDir dir_;
  Database db_;
};

TEST_F(ModelsTest, EveryModelMirrorsItsRow) {
  // The fixture stores is_removable as 1 here and is_present as 0 for the file, so both boolean
  // values get converted.
  expect_round_trip<Drive>("drives", {}, {"is_removable"});
  expect_round_trip<ScanSession>("scan_sessions", {"scope_json"}, {});
  expect_round_trip<FileRecord>("files", {"hash_verified_at"}, {"is_present"});
  expect_round_trip<DuplicateGroup>("duplicate_groups", {}, {});
  expect_round_trip<Recommendation>("recommendations", {}, {"requires_approval"});
}

TEST_F(ModelsTest, JoinedRowWithExtraColumnsBuildsTheRecord) {
  // Columns from another table and a constant follow those of files: from_row has to pass over
  // them, while as_dict keeps them.
  Statement st = db_.prepare(
      "SELECT f.*, d.label AS drive_label, d.mount_path AS mount_path, 42 AS extra"
      " FROM files f JOIN drives d ON d.id = f.drive_id");
  ASSERT_TRUE(st.step());
  const FileRecord f = FileRecord::from_row(st);
  EXPECT_EQ(f.id, 41);
  EXPECT_FALSE(f.is_present);
  EXPECT_EQ(f.mtime, 1700000000.123456);  // stored and read back exactly
  EXPECT_EQ(f.relative_path, "dir/a.jpg");
  EXPECT_EQ(as_dict(st)["extra"], 42);
}

TEST_F(ModelsTest, NullsBecomeEmptyOptionals) {
  // Only the four named columns get values; the rest take the column default, or NULL where there
  // is none.
  db_.execute("INSERT INTO files (id, drive_id, relative_path, name) VALUES (42, 11, 'b', 'b')");
  Statement st = db_.prepare("SELECT * FROM files WHERE id = 42");
  ASSERT_TRUE(st.step());
  const FileRecord f = FileRecord::from_row(st);
  EXPECT_FALSE(f.folder_id);
  EXPECT_FALSE(f.mtime);
  EXPECT_FALSE(f.full_hash);
  EXPECT_TRUE(f.is_present);  // the column default
  EXPECT_EQ(to_json(f)["mtime"], nullptr);
}

TEST_F(ModelsTest, MissingColumnIsAnError) {
  // Leaving columns out of a SELECT must fail loudly instead of yielding a Drive with silent
  // defaults.
  Statement st = db_.prepare("SELECT id, label FROM drives");
  ASSERT_TRUE(st.step());
  EXPECT_THROW(Drive::from_row(st), DatabaseError);
}

TEST(Models, DriveForInsertionHasNoIdOrTimes) {
  const Drive d{.identity_hash = "h", .label = "L"};
  EXPECT_FALSE(d.id);
  EXPECT_TRUE(d.first_seen.empty());
  EXPECT_EQ(to_json(d)["id"], nullptr);
  EXPECT_EQ(to_json(d)["is_removable"], false);
}

}  // namespace
}  // namespace pilvar::db

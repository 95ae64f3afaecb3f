/*
 * Runs FolderRepository against a fresh database and checks both the rows it writes and when they
 * become durable. Drives and files are seeded with raw inserts, folders go through upsert(), and
 * results are read back either with pending(), on the writing connection, or with committed(), on
 * a second one. Neither the raw writers nor upsert() commit, so a test has to commit, or call
 * recompute_stats(), before committed() can see its rows.
 */
#include "pilvar/database/repositories/folders_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pilvar/database/repositories/inventory_test_fixture.h"

namespace pilvar::db {
namespace {

class FolderRepositoryTest : public test::InventoryTest {
 protected:
  // Shares the fixture's connection, so the repository sees raw rows that are still uncommitted.
  FolderRepository repo_{db_};
};

TEST_F(FolderRepositoryTest, UpsertKeepsFirstRecordedShapeAndLeavesCommitToCaller) {
  const std::int64_t d = raw_drive("d");
  // Settles the drive row first, so the transaction opened next holds nothing but the two upserts.
  db_.commit();
  const std::int64_t root = repo_.upsert(d, ".", std::nullopt, 0, 1);
  const std::int64_t sub = repo_.upsert(d, "a", ".", 1, 1);
  EXPECT_NE(root, sub);
  EXPECT_EQ(committed("SELECT count(*) FROM folders"), 0);
  EXPECT_EQ(pending("SELECT count(*) FROM folders"), 2);

  // A known drive and path takes the UPDATE branch: "elsewhere" and 7 are dropped, and only
  // last_scan_id moves, from 1 to 2.
  EXPECT_EQ(repo_.upsert(d, "a", "elsewhere", 7, 2), sub);
  EXPECT_EQ(pending("SELECT count(*) FROM folders WHERE id = " + std::to_string(sub) +
                    " AND last_scan_id = 2 AND parent_path = '.' AND depth = 1"),
            1);
  // The same path on another drive is another folder.
  const std::int64_t d2 = raw_drive("d2");
  EXPECT_NE(repo_.upsert(d2, "a", ".", 1, 3), sub);
  db_.commit();
  // Three rows: "." and "a" on the first drive and "a" on the second. The repeated upsert of "a"
  // added none.
  EXPECT_EQ(committed("SELECT count(*) FROM folders"), 3);
}

TEST_F(FolderRepositoryTest, RecomputeStatsCountsPresentFilesDirectlyInside) {
  const std::int64_t d = raw_drive("d");
  const std::int64_t other = raw_drive("o");
  const std::int64_t parent = repo_.upsert(d, "p", ".", 1, 1);
  const std::int64_t child = repo_.upsert(d, "p/c", "p", 2, 1);
  const std::int64_t gone = repo_.upsert(d, "g", ".", 1, 1);
  const std::int64_t foreign = repo_.upsert(other, "x", ".", 1, 1);
  raw_file(d, "p/1", parent, 100);
  raw_file(d, "p/c/1", child, 7);
  raw_file(d, "p/c/2", child, 3);
  // Absent file: counting it would turn the child's 2/10 into 3/1010.
  raw_file(d, "p/c/3", child, 1000, /*present=*/false);
  raw_file(d, "g/1", gone, 50, /*present=*/false);
  raw_file(other, "x/1", foreign, 5);
  // Stale non-zero counters show that a folder with no present file is really rewritten to zero,
  // not skipped.
  db_.execute("UPDATE folders SET file_count = 99, total_bytes = 99 WHERE id = ?", gone);
  db_.commit();

  // Commits by itself, which is why stats() can read through the second connection straight away.
  repo_.recompute_stats(d);
  auto stats = [&](std::int64_t id) {
    return std::to_string(
               committed("SELECT file_count FROM folders WHERE id = " + std::to_string(id))) +
           "/" +
           std::to_string(
               committed("SELECT total_bytes FROM folders WHERE id = " + std::to_string(id)));
  };
  // Direct files only: rolling up the child's 7 and 3 bytes would give 3/110.
  EXPECT_EQ(stats(parent), "1/100");
  EXPECT_EQ(stats(child), "2/10");
  EXPECT_EQ(stats(gone), "0/0");
  EXPECT_EQ(stats(foreign), "0/0");  // another drive is not recomputed
}

TEST_F(FolderRepositoryTest, TopFoldersLargestFirstWithDriveColumns) {
  const std::int64_t d = raw_drive("d", "Disk");
  const std::int64_t o = raw_drive("o", "Other");
  for (const auto& [drive, path, bytes] :
       std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
           {d, "small", 1}, {d, "big", 500}, {o, "mid", 50}}) {
    const std::int64_t id = repo_.upsert(drive, path, ".", 1, 1);
    // Totals are set by hand because top_folders() ranks by the stored counters and never reads
    // `files`.
    db_.execute("UPDATE folders SET total_bytes = ?, file_count = 2 WHERE id = ?", bytes, id);
  }
  db_.commit();

  auto paths = [](const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r["path"]);
    return out;
  };
  const auto all = repo_.top_folders();
  EXPECT_EQ(paths(all), (std::vector<std::string>{"big", "mid", "small"}));
  // Comparing the dump pins the order of the keys as well as their values, so reordering the
  // selected columns breaks this line.
  EXPECT_EQ(
      all[0].dump(),
      R"({"path":"big","file_count":2,"total_bytes":500,"drive_label":"Disk","mount_path":"/mnt"})");
  EXPECT_EQ(paths(repo_.top_folders(d)), (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(paths(repo_.top_folders(std::nullopt, 1)), (std::vector<std::string>{"big"}));
}

}  // namespace
}  // namespace pilvar::db

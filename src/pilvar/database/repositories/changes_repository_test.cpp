/*
 * Tests recording and pruning against a real database. Plain counts run on the fixture's own
 * connection, which sees its uncommitted writes, while committed_count shows just what has been
 * committed; comparing the two proves which call commits. Each test first creates a scan for the
 * changes to belong to.
 */
#include "pilvar/database/repositories/changes_repository.h"

#include <gtest/gtest.h>

#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

class FileChangeRepositoryTest : public test::RepoTest {
 protected:
  FileChangeRepository repo_{db()};

  // Returns the id of a new session on a new drive. The counter gives each drive its own label
  // (D1, D2), and the session insert is the last one made, so the last rowid is the session's.
  std::int64_t scan() {
    const auto d = add_drive("D" + std::to_string(++drives_));
    db().execute("INSERT INTO scan_sessions (drive_id, root_path, started_at) VALUES (?, '/', 't')",
                 d);
    return db().last_insert_rowid();
  }
  int drives_ = 0;
};

TEST_F(FileChangeRepositoryTest, RecordWritesEveryEntryWithOneTimeAcrossChunks) {
  const auto s = scan();
  // Drive 1 is the one scan() has just added, so this line must follow that call.
  const auto f = add_file(1, "a.jpg", 10);
  std::vector<FileChange> entries;
  entries.push_back({f, "moved", "old/a.jpg", 10});
  entries.push_back({std::nullopt, "removed", std::nullopt});  // size defaults to 0
  // With the two entries above this makes 5103: one full chunk of 5000, then 103 rows that split
  // into statements of 100 and 3, so the short final statement runs too. The sizes 0 to 5100 are
  // all different, so a row lost or written twice would change the sum.
  for (int i = 0; i < 5101; ++i) entries.push_back({f, "added", std::nullopt, i});
  repo_.record(s, entries);
  EXPECT_EQ(test::count(db(), "SELECT COUNT(*) FROM file_changes"), 5103);
  EXPECT_EQ(test::count(db(), "SELECT COUNT(DISTINCT at) FROM file_changes"), 1);
  EXPECT_EQ(
      test::count(db(), "SELECT COUNT(*) FROM file_changes WHERE scan_id != " + std::to_string(s)),
      0);
  EXPECT_EQ(
      test::count(db(), "SELECT SUM(size_bytes) FROM file_changes WHERE change_type = 'added'"),
      5101 * 5100 / 2);
  // Ids follow the order of insertion, so the first two rows are the moved and the removed entry.
  Statement st = db().prepare(
      "SELECT file_id, change_type, detail, size_bytes FROM file_changes"
      " ORDER BY id LIMIT 2");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(
      st.row(),
      (Row{{"file_id", f}, {"change_type", "moved"}, {"detail", "old/a.jpg"}, {"size_bytes", 10}}));
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.row(), (Row{{"file_id", nullptr},
                           {"change_type", "removed"},
                           {"detail", nullptr},
                           {"size_bytes", 0}}));
  st.reset();
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM file_changes"), 0);  // no commit
  repo_.record(s, {});
  EXPECT_EQ(test::count(db(), "SELECT COUNT(*) FROM file_changes"), 5103);
}

TEST_F(FileChangeRepositoryTest, PruneKeepsTheNewestRows) {
  const auto s = scan();
  std::vector<FileChange> entries;
  for (int i = 0; i < 10; ++i) entries.push_back({std::nullopt, "added", std::nullopt, i});
  repo_.record(s, entries);
  for (std::optional<std::int64_t> keep : {std::optional<std::int64_t>(), {0}, {-3}}) {
    EXPECT_EQ(repo_.prune(keep), 0);
  }
  // With 10 rows, OFFSET 19 finds nothing, so there is no cut and no delete.
  EXPECT_EQ(repo_.prune(20), 0);
  // OFFSET 3 lands on the fourth newest row, the one of size 6; the six rows before it, sizes 0 to
  // 5, go.
  EXPECT_EQ(repo_.prune(4), 6);
  // Committed, and the survivors are the last four written.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM file_changes"), 4);
  EXPECT_EQ(committed_count("SELECT MIN(size_bytes) FROM file_changes"), 6);
  // The same offset now lands on the oldest row left, which has nothing before it.
  EXPECT_EQ(repo_.prune(4), 0);
}

}  // namespace
}  // namespace pilvar::db

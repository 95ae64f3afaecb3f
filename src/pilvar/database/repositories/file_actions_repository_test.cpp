/*
 * Checks the action log against a real database: what each write stores, which rows the listings
 * return and in what order, and which rows the sweeps spare. The tests build rows through a small
 * helper, keep the returned ids and compare them with the ids read back. Several also compare the
 * committed row count with what the repository sees, to pin down who commits.
 */
#include "pilvar/database/repositories/file_actions_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

using test::count;

class FileActionRepositoryTest : public test::RepoTest {
 protected:
  // The base fixture is constructed before this member, so db() is ready when the repository takes
  // its reference.
  FileActionRepository repo{db()};

  // Leaves file, group and destination null, for tests that care only about action, status and
  // size.
  std::int64_t add(const std::string& action, const std::string& status, std::int64_t size = 1) {
    return repo.record(action, std::nullopt, std::nullopt, "/src/" + action, std::nullopt, size,
                       status);
  }

  // Keeps the order of the rows, so comparing the result checks sorting as well as membership.
  std::vector<std::int64_t> ids(const std::vector<Row>& rows) {
    std::vector<std::int64_t> out;
    for (const Row& r : rows) out.push_back(r["id"]);
    return out;
  }
};

TEST_F(FileActionRepositoryTest, RecordLeavesTheCommitToTheCaller) {
  const std::int64_t drive = add_drive("Disk");
  const std::int64_t file = add_file(drive, "a.jpg", 5);
  const std::int64_t id =
      repo.record("move", file, 7, "/a/a.jpg", "/b/a.jpg", 5, "done", "clean-up");
  // The row is inserted but must not count as committed until the commit below.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM file_actions"), 0);
  db().commit();
  const auto rows = repo.recent();
  ASSERT_EQ(rows.size(), 1u);
  const Row& r = rows[0];
  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(r["action"], "move");
  EXPECT_EQ(r["file_id"], file);
  EXPECT_EQ(r["group_id"], 7);
  EXPECT_EQ(r["dst_path"], "/b/a.jpg");
  EXPECT_EQ(r["reason"], "clean-up");
  EXPECT_TRUE(r["reversed_at"].is_null());
  EXPECT_NE(r["created_at"].get<std::string>().find("+00:00"), std::string::npos);

  // The audit row outlives its file row.
  db().execute("DELETE FROM files WHERE id = ?", file);
  EXPECT_TRUE(repo.recent()[0]["file_id"].is_null());
}

TEST_F(FileActionRepositoryTest, RecentIsNewestFirstWithinLimit) {
  const std::int64_t a = add("trash", "done");
  const std::int64_t b = add("trash", "failed");
  const std::int64_t c = add("copy", "done");
  EXPECT_EQ(ids(repo.recent()), (std::vector<std::int64_t>{c, b, a}));
  EXPECT_EQ(ids(repo.recent(2)), (std::vector<std::int64_t>{c, b}));
}

TEST_F(FileActionRepositoryTest, QuarantineOpenAndReversal) {
  const std::int64_t q1 = add("quarantine", "done");
  // This row and the next each miss one condition of an open quarantine: the first has the wrong
  // status, the second the wrong action.
  add("quarantine", "failed");
  add("move", "done");
  const std::int64_t q2 = add("quarantine", "done");
  const std::int64_t q3 = add("quarantine", "done");
  EXPECT_EQ(ids(repo.quarantine_open()), (std::vector<std::int64_t>{q3, q2, q1}));

  repo.mark_reversed(q2);
  repo.mark_reversed(q3, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(ids(repo.quarantine_open()), (std::vector<std::int64_t>{q1}));
  // Exactly one match shows that q3 kept the time passed in, while q2, reversed without one, was
  // stamped differently.
  EXPECT_EQ(count(db(),
                  "SELECT COUNT(*) FROM file_actions WHERE reversed_at ="
                  " '2024-01-01T00:00:00+00:00'"),
            1);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM file_actions"), 0);
}

TEST_F(FileActionRepositoryTest, SummaryCountsByStatus) {
  EXPECT_EQ(repo.summary(), (Row{{"total", 0},
                                 {"bytes_reclaimed", 0},
                                 {"done", nullptr},
                                 {"skipped", nullptr},
                                 {"failed", nullptr}}));
  // Only the done sizes add up, 100 + 20 = 120; the failed 1000 is left out. With rows present,
  // skipped becomes 0 instead of null.
  add("trash", "done", 100);
  add("delete", "done", 20);
  add("trash", "failed", 1000);
  EXPECT_EQ(
      repo.summary(),
      (Row{{"total", 3}, {"bytes_reclaimed", 120}, {"done", 2}, {"skipped", 0}, {"failed", 1}}));
}

TEST_F(FileActionRepositoryTest, PruneKeepsTheNewestAndOpenQuarantineMoves) {
  // Ten rows; the two oldest are open quarantine moves, the third a reversed one.
  const std::int64_t q1 = add("quarantine", "done");
  const std::int64_t q2 = add("quarantine", "done");
  const std::int64_t reversed = add("quarantine", "done");
  repo.mark_reversed(reversed);
  for (int i = 0; i < 7; ++i) add("trash", "done");
  db().commit();

  EXPECT_EQ(repo.prune(std::nullopt), 0);
  EXPECT_EQ(repo.prune(0), 0);
  EXPECT_EQ(repo.prune(-1), 0);
  // Offset 49 lies past the ten rows, so no threshold is found.
  EXPECT_EQ(repo.prune(50), 0);

  // The threshold is q1 + 7, leaving seven older rows. The two open quarantine moves stay, so the
  // reversed one and four trash rows make 5.
  EXPECT_EQ(repo.prune(3), 5);
  // No commit is made here after prune(), so a count of 5 shows that it committed by itself.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM file_actions"), 5);
  // The three newest (ids 10, 9, 8) and the two open quarantine moves; the reversed one went.
  EXPECT_EQ(ids(repo.recent()), (std::vector<std::int64_t>{q1 + 9, q1 + 8, q1 + 7, q2, q1}));
}

TEST_F(FileActionRepositoryTest, ClearSettledKeepsOpenQuarantineMovesAndPendingRows) {
  const std::int64_t open = add("quarantine", "done");
  const std::int64_t reversed = add("quarantine", "done");
  repo.mark_reversed(reversed);
  add("quarantine", "failed");
  add("restore", "done");
  add("delete", "done");
  const std::int64_t pending = add("trash", FileActionRepository::PENDING);
  // Commits all six rows first, so that the last check can tell the uncommitted deletion from the
  // stored state.
  db().commit();
  // The four are the reversed and the failed quarantine, the restore and the delete.
  EXPECT_EQ(repo.clear_settled(), 4);
  EXPECT_EQ(ids(repo.recent()), (std::vector<std::int64_t>{pending, open}));
  // The repository already sees two rows, while the committed state still holds six.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM file_actions"), 6) << "the caller commits";
}

}  // namespace
}  // namespace pilvar::db

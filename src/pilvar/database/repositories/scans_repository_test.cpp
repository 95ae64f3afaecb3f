/*
 * Checks scan sessions from creation to pruning, mostly by comparing what the repository returns
 * with what a separate query finds committed. The fixture supplies the connection and raw inserts
 * for drives, and the sessions come from the repository itself. Pruning is tested with drives and
 * change rows that point at both kept and deleted sessions, since its clean-up must tell the two
 * apart.
 */
#include "pilvar/database/repositories/scans_repository.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "pilvar/database/repositories/inventory_test_fixture.h"

namespace pilvar::db {
namespace {

class ScanRepositoryTest : public test::InventoryTest {
 protected:
  // Commits the drive up front, so the tests start with no pending write from the setup.
  ScanRepositoryTest() : drive_(raw_drive("d")) { db_.commit(); }

  // Reduces sessions to their ids so that order and membership compare in one step; every session
  // passed in must have an id.
  std::vector<std::int64_t> ids(const std::vector<ScanSession>& sessions) {
    std::vector<std::int64_t> out;
    for (const auto& s : sessions) out.push_back(*s.id);
    return out;
  }

  // Declared in the derived class, so the fixture's db_ already exists when the repository takes
  // its reference.
  ScanRepository repo_{db_};
  std::int64_t drive_;
};

TEST_F(ScanRepositoryTest, LifecycleOfOneSessionIsCommittedAtEachStep) {
  const ScanSession s = repo_.create(drive_, "/mnt/d", "partial", R"(["a","b/c"])");
  ASSERT_TRUE(s.id);
  EXPECT_EQ(s.status, "running");
  EXPECT_FALSE(s.started_at.empty());
  // The session create() built in memory must equal the one read back from the row.
  EXPECT_EQ(repo_.get(*s.id), s);
  EXPECT_EQ(committed("SELECT count(*) FROM scan_sessions WHERE status = 'running'"
                      " AND scope_json = '[\"a\",\"b/c\"]'"),
            1);

  repo_.update_progress(*s.id, 10, 2, 300);
  EXPECT_EQ(committed("SELECT count(*) FROM scan_sessions WHERE files_seen = 10"
                      " AND folders_seen = 2 AND bytes_seen = 300"),
            1);

  // Finishing twice gives the second call an error text to clear.
  repo_.finish(*s.id, "failed", "disk gone");
  repo_.finish(*s.id, "completed", std::nullopt);  // a later finish clears the old error
  const auto done = repo_.get(*s.id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "completed");
  EXPECT_TRUE(done->completed_at);
  EXPECT_FALSE(done->error);
  EXPECT_EQ(committed("SELECT count(*) FROM scan_sessions WHERE status = 'completed'"
                      " AND error IS NULL AND completed_at IS NOT NULL"),
            1);
  // An id beyond the only session gives nullopt instead of an error.
  EXPECT_FALSE(repo_.get(*s.id + 1));
}

TEST_F(ScanRepositoryTest, LatestAndRecentFollowIdsWhateverTheStatus) {
  // With no sessions yet, both lookups must be empty rather than return 0.
  EXPECT_FALSE(repo_.latest_id());
  EXPECT_FALSE(repo_.latest_for_drive(drive_));
  const std::int64_t other = raw_drive("o");
  const auto a = repo_.create(drive_, "/mnt/d", "full");
  const auto b = repo_.create(drive_, "/mnt/d", "incremental");
  const auto c = repo_.create(other, "/mnt/o", "full");
  repo_.finish(*a.id, "completed");
  repo_.finish(*b.id, "interrupted");

  // The newest session overall is c, but it belongs to the other drive, so b is expected here even
  // though it was interrupted.
  const auto latest = repo_.latest_for_drive(drive_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, b.id);
  EXPECT_EQ(latest->status, "interrupted");
  EXPECT_EQ(repo_.latest_id(), c.id);
  EXPECT_EQ(ids(repo_.list_recent()), (std::vector<std::int64_t>{*c.id, *b.id, *a.id}));
  EXPECT_EQ(ids(repo_.list_recent(2)), (std::vector<std::int64_t>{*c.id, *b.id}));
}

// An absent, a zero and a negative keep must each leave the history alone; a zero taken literally
// would delete every session.
TEST_F(ScanRepositoryTest, PruneWithoutAPositiveKeepDoesNothing) {
  repo_.create(drive_, "/mnt/d", "full");
  for (std::optional<std::int64_t> keep :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
        std::optional<std::int64_t>(-3)}) {
    EXPECT_EQ(repo_.prune(keep), 0);
  }
  EXPECT_EQ(repo_.prune(5), 0);  // fewer sessions than kept
  EXPECT_EQ(committed("SELECT count(*) FROM scan_sessions"), 1);
}

TEST_F(ScanRepositoryTest, PruneKeepsNewestAndCleansWhatPointedAtTheRest) {
  std::vector<std::int64_t> s;
  for (int i = 0; i < 5; ++i) s.push_back(*repo_.create(drive_, "/mnt/d", "full").id);
  const std::int64_t stale = raw_drive("stale");
  // One drive points at a session that will be pruned (s[1]) and the other at one that is kept
  // (s[4]), so only the first may lose its pointer.
  db_.execute("UPDATE drives SET last_scan_id = ? WHERE id = ?", s[1], stale);
  db_.execute("UPDATE drives SET last_scan_id = ? WHERE id = ?", s[4], drive_);
  for (std::int64_t id : s) {
    db_.execute("INSERT INTO file_changes (scan_id, change_type, at) VALUES (?, 'added', 't')", id);
  }
  // Belongs to no scan, so pruning must not treat its null as a deleted session.
  db_.execute("INSERT INTO file_changes (scan_id, change_type, at) VALUES (NULL, 'added', 't')");
  db_.commit();

  // Five sessions with a keep of 2 leave s[3] and s[4] and delete three.
  EXPECT_EQ(repo_.prune(2), 3);
  EXPECT_EQ(ids(repo_.list_recent()), (std::vector<std::int64_t>{s[4], s[3]}));
  EXPECT_EQ(committed("SELECT count(*) FROM scan_sessions"), 2);
  EXPECT_EQ(committed("SELECT count(*) FROM drives WHERE last_scan_id IS NULL"), 1);
  EXPECT_EQ(committed("SELECT last_scan_id FROM drives WHERE identity_hash = 'd'"), s[4]);
  // Change rows of the kept sessions and the unattached one stay.
  EXPECT_EQ(committed("SELECT count(*) FROM file_changes"), 3);
  // The total of 3 is made up of one row each for s[3] and s[4] plus the unattached one; this
  // confirms that none of an older scan is among them.
  EXPECT_EQ(committed("SELECT count(*) FROM file_changes WHERE scan_id < " + std::to_string(s[3])),
            0);
}

}  // namespace
}  // namespace pilvar::db

/*
 * Runs the real quarantine, restore and purge on files in a temporary tree and compares three
 * things afterwards: the returned counts and messages, the files on disk, and the audit rows. Each
 * test first quarantines victims through the service itself, so the rows it restores or purges are
 * genuine ones. The file system wrapper injects faults, and the clock is set by hand so that batch
 * ids are predictable.
 */
#include <gtest/gtest.h>

#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/actions_test_support.h"
#include "pilvar/duplicates/file_moves.h"
#include "pilvar/util/hashing.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::tree;
using test::write_file;

// The fixture owns what outlives a single service: the fault-injecting file system, the clock
// value and the drive. Faults set on fs_ hold for every service created afterwards in the same
// test.
class QuarantineTest : public test::ActionsFixture {
 protected:
  QuarantineTest() { d1_ = add_drive("Disk", root() / "d1"); }

  // Each call builds a fresh service, so what one call leaves for the next must come from the
  // database and the disk, not from the object's memory.
  DuplicateActionService service() {
    DuplicateActionService s(repos_, SettingsData{}, std::nullopt, root() / "Assets" / "Quarantine",
                             fs_);
    // The lambda captures the fixture, not the local service, so it stays valid after the return
    // and sees later changes of now_.
    s.set_clock([this] { return now_; });
    return s;
  }

  // Quarantines the victims of one new group per name (keeper "k-{name}") at `when`;
  // returns the batch id.
  std::string quarantine_run(const std::vector<std::string>& names, std::time_t when) {
    for (const auto& n : names) {
      const auto k = add_file(d1_, "k-" + n, "content of " + n);
      // The victim's path is always two characters longer than the keeper's ("dir/a.txt" has 9,
      // "k-a.txt" 7), so the shortest_path strategy below picks the keeper reliably.
      const auto v = add_file(d1_, "dir/" + n, "content of " + n);
      add_group("exact", full_hash(path_of(d1_, "k-" + n)), {k, v});
    }
    now_ = std::chrono::system_clock::from_time_t(when);
    auto svc = service();
    const ActionResult r = svc.apply(svc.plan(KeeperStrategy::shortest_path), "quarantine");
    // Also shows that groups left from an earlier run in the same test add no further victims.
    EXPECT_EQ(r.done, static_cast<std::int64_t>(names.size()));
    // The batch id is the stamp of the clock at the time of the run, so it can be computed here
    // without asking the service.
    return local_stamp(now_);
  }

  std::int64_t file_id(const std::string& rel) {
    return db::test::count(db_, "SELECT id FROM files WHERE relative_path = '" + rel + "'");
  }

  std::size_t open_count() { return repos_.file_actions.quarantine_open().size(); }

  test::FaultFs fs_;
  SystemTime now_;
  std::int64_t d1_ = 0;
};

TEST_F(QuarantineTest, RestoreSkipsAnOccupiedPathAndKeepsItRestorable) {
  const std::string batch = quarantine_run({"a.txt", "b.txt"}, 1714573805);
  write_file(path_of(d1_, "dir/b.txt"), "a new file in the old place");
  std::vector<std::int64_t> progress;
  const RestoreResult r = service().restore_batch(
      batch, [&](std::int64_t done, std::int64_t) { progress.push_back(done); });
  EXPECT_EQ(r.batch, batch);
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.messages, std::vector<std::string>{"1 restored · 1 skipped · 0 failed"});
  // Progress counts every handled row, the skipped one included.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(read_file(path_of(d1_, "dir/a.txt")), "content of a.txt");
  EXPECT_EQ(read_file(path_of(d1_, "dir/b.txt")), "a new file in the old place");
  EXPECT_TRUE(is_present(file_id("dir/a.txt")));
  EXPECT_FALSE(is_present(file_id("dir/b.txt")));

  const auto rows = audit();
  // Two quarantine rows and one restore row: a skip leaves no audit row of its own.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["action"], "restore");
  EXPECT_EQ(rows[2]["src_path"], rows[0]["dst_path"]);
  EXPECT_EQ(rows[2]["dst_path"], path_of(d1_, "dir/a.txt").string());
  EXPECT_EQ(rows[2]["reason"], "restored from quarantine " + batch);
  EXPECT_EQ(rows[2]["group_id"], rows[0]["group_id"]);
  EXPECT_NE(rows[0]["reversed_at"], nullptr);
  // The skipped file's row is still open, which is what lets the second restore below find it.
  EXPECT_EQ(rows[1]["reversed_at"], nullptr);

  // Once the place is free again, the skipped file comes back.
  fs::remove(path_of(d1_, "dir/b.txt"));
  EXPECT_EQ(service().restore_batch(batch).restored, 1);
  EXPECT_EQ(read_file(path_of(d1_, "dir/b.txt")), "content of b.txt");
  EXPECT_EQ(open_count(), 0u);
}

TEST_F(QuarantineTest, RestoreRecreatesDeletedFoldersAcrossVolumes) {
  const std::string batch = quarantine_run({"a.txt"}, 1714573805);
  fs::remove_all(path_of(d1_, "dir"));
  // With this fault the move back cannot be a plain rename and has to copy the file and then
  // remove the quarantined one.
  fs_.cross_device = true;
  const RestoreResult r = service().restore_batch(batch);
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(read_file(path_of(d1_, "dir/a.txt")), "content of a.txt");
  EXPECT_EQ(tree(root() / "Assets"), std::vector<std::string>{});
}

TEST_F(QuarantineTest, RestoreCountsAVanishedQuarantinedCopyAsSkipped) {
  const std::string batch = quarantine_run({"a.txt"}, 1714573805);
  fs::remove_all(root() / "Assets");
  const RestoreResult r = service().restore_batch(batch);
  EXPECT_EQ(r.skipped, 1);
  // A vanished copy does not close its row on restore; only a purge would do that.
  EXPECT_EQ(open_count(), 1u);
  // A batch that does not exist is no error: no rows match and the summary is all zeros.
  EXPECT_EQ(service().restore_batch("19990101-000000").messages[0],
            "0 restored · 0 skipped · 0 failed");
}

TEST_F(QuarantineTest, RestoreFailureIsReportedAndTheFileStaysInQuarantine) {
  const std::string batch = quarantine_run({"a.txt"}, 1714573805);
  fs_.cross_device = true;
  // A corrupted copy needs the cross-device fault as well, because a rename writes no second copy
  // that could differ.
  fs_.corrupt_copy = true;
  const RestoreResult r = service().restore_batch(batch);
  EXPECT_EQ(r.failed, 1);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].rfind("Failed: the copy does not match the original", 0), 0u)
      << r.messages[1];
  // The bad copy must not remain at the original place, and the quarantined file must survive as
  // the one good copy.
  EXPECT_FALSE(fs::exists(path_of(d1_, "dir/a.txt")));
  EXPECT_EQ(tree(root() / "Assets" / "Quarantine"),
            std::vector<std::string>{batch + "/Disk/dir/a.txt"});
  EXPECT_EQ(open_count(), 1u);
}

TEST_F(QuarantineTest, PurgeOneBatchLeavesTheOthersThenPurgeAllEmptiesTheList) {
  const std::string first = quarantine_run({"a.txt"}, 1714573805);
  // The 100 seconds between the two runs give them different stamps and so separate batch folders.
  const std::string second = quarantine_run({"b.txt", "c.txt"}, 1714573905);
  ASSERT_NE(first, second);

  const RestoreResult one = service().purge_quarantine(first);
  EXPECT_EQ(one.batch, first);
  EXPECT_EQ(one.deleted, 1);
  EXPECT_EQ(one.messages, std::vector<std::string>{"1 deleted · 0 failed"});
  EXPECT_EQ(open_count(), 2u);
  EXPECT_EQ(tree(root() / "Assets" / "Quarantine"),
            (std::vector<std::string>{second + "/Disk/dir/b.txt", second + "/Disk/dir/c.txt"}));
  // Purge deletes files only; the emptied folders of the batch remain.
  EXPECT_TRUE(fs::is_directory(root() / "Assets" / "Quarantine" / first / "Disk"));

  fs::remove(root() / "Assets" / "Quarantine" / second / "Disk/dir/c.txt");  // already gone
  const RestoreResult all = service().purge_quarantine(std::string());
  EXPECT_EQ(all.batch, "all");
  // Two, although one of the files was removed by hand before: a missing copy counts as deleted
  // and its row is closed.
  EXPECT_EQ(all.deleted, 2);
  EXPECT_EQ(open_count(), 0u);
  EXPECT_FALSE(is_present(file_id("dir/b.txt")));

  const auto rows = audit();
  const auto& purge = rows.back();
  EXPECT_EQ(purge["action"], "delete");
  EXPECT_EQ(purge["dst_path"], nullptr);
  EXPECT_EQ(purge["status"], "done");
  EXPECT_EQ(purge["reason"], "purged from quarantine");
}

TEST_F(QuarantineTest, PurgeFailureKeepsTheRowOpen) {
  const std::string batch = quarantine_run({"a.txt"}, 1714573805);
  // The fault hits this one path; its row has to stay open so that a later purge can try again.
  fs_.fail_remove = root() / "Assets" / "Quarantine" / batch / "Disk/dir/a.txt";
  const RestoreResult r = service().purge_quarantine();
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.messages[0], "0 deleted · 1 failed");
  EXPECT_EQ(open_count(), 1u);
}

}  // namespace
}  // namespace pilvar::duplicates

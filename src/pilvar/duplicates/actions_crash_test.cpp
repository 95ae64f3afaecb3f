// A clean-up killed half-way: what the audit trail holds at that moment, and how the next
// run settles it against the disk.
#include <gtest/gtest.h>

#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/actions_test_support.h"
#include "pilvar/util/hashing.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// Thrown by the file system right after it changed a file: the run ends there, as under
// kill -9. Whatever the run does while this unwinds is not what a killed process would do,
// so the test looks only at a copy of what was committed at the moment of the "crash".
struct Crash {};

class CrashTest : public test::ActionsFixture {
 protected:
  CrashTest() {
    d1_ = add_drive("Disk", root() / "d1");
    d2_ = add_drive("Backup", root() / "d2");
  }

  // A keeper and four copies; the run stops right after it changed the `crash_after`-th.
  // Returns the committed state at that moment, as its own database file.
  fs::path run_until_crash(const std::string& mode, int crash_after) {
    keeper_ = add_file(d1_, "k.txt", "same bytes");
    for (const char* rel : {"a/1.txt", "a/2.txt", "b/3.txt"}) {
      victims_.push_back(add_file(d1_, rel, "same bytes"));
    }
    victims_.push_back(add_file(d2_, "c/4.txt", "same bytes"));
    std::vector<std::int64_t> ids{keeper_};
    ids.insert(ids.end(), victims_.begin(), victims_.end());
    add_group("exact", full_hash(path_of(d1_, "k.txt")), ids);

    const fs::path snapshot = root() / "at-crash.db";
    int changes = 0;
    fs_.trash_dir = root() / "Trash";
    fs_.after_change = [&](const fs::path&) {
      if (++changes < crash_after) return;
      db::Database other(root() / "pilvar.db");
      other.execute("VACUUM INTO ?", snapshot.string());
      throw Crash{};
    };
    DuplicateActionService svc(repos_, SettingsData{}, std::nullopt, quarantine(), fs_);
    svc.set_clock([] { return std::chrono::system_clock::from_time_t(1714573805); });
    const ActionPlan plan = svc.plan(KeeperStrategy::shortest_path);
    EXPECT_EQ(plan.total_victims(), 4);
    EXPECT_THROW(svc.apply(plan, mode), Crash);
    fs_.after_change = nullptr;
    return snapshot;
  }

  fs::path quarantine() const { return root() / "Assets" / "Quarantine"; }

  static std::vector<db::Row> rows_of(db::Database& db) {
    db::Statement st = db.prepare(
        "SELECT file_id, src_path, dst_path, status, reason FROM file_actions ORDER BY id");
    std::vector<db::Row> out;
    while (st.step()) out.push_back(st.row());
    return out;
  }

  static bool present(db::Database& db, std::int64_t file_id) {
    db::Statement st = db.prepare("SELECT is_present FROM files WHERE id = ?");
    st.bind(1, file_id);
    return st.step() && st.row()["is_present"] == 1;
  }

  test::FaultFs fs_;
  std::int64_t d1_ = 0, d2_ = 0, keeper_ = 0;
  std::vector<std::int64_t> victims_;
};

TEST_F(CrashTest, EveryFileActedOnHasACommittedRowBeforeItIsTouched) {
  for (const char* mode : {"delete", "trash", "quarantine"}) {
    SCOPED_TRACE(mode);
    db_.execute("DELETE FROM duplicate_members");
    db_.execute("DELETE FROM duplicate_groups");
    db_.execute("DELETE FROM file_actions");
    db_.execute("DELETE FROM files");
    db_.commit();
    for (const char* d : {"d1", "d2", "Trash", "Assets", "at-crash.db"}) fs::remove_all(root() / d);
    fs::create_directories(root() / "d1");
    fs::create_directories(root() / "d2");
    victims_.clear();

    const fs::path snapshot = run_until_crash(mode, 2);
    db::Database at_crash(snapshot);
    const auto rows = rows_of(at_crash);
    // Both files changed so far (and the two not reached) are on record as pending.
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["status"], "pending") << i;
      EXPECT_EQ(rows[i]["file_id"], victims_[i]) << i;
    }
    if (std::string(mode) == "quarantine") {
      // The exact path each file is about to take.
      EXPECT_TRUE(fs::exists(rows[0]["dst_path"].get<std::string>()));
    }
    EXPECT_FALSE(fs::exists(path_of(d1_, "a/1.txt")));
    EXPECT_FALSE(fs::exists(path_of(d1_, "a/2.txt")));
    EXPECT_TRUE(fs::exists(path_of(d1_, "b/3.txt")));
  }
}

TEST_F(CrashTest, TheNextRunSettlesPendingRowsAgainstTheDisk) {
  const fs::path snapshot = run_until_crash("quarantine", 2);
  // Copy 4's drive is not mounted when the next run starts: nothing can be told of it.
  fs::rename(root() / "d2", root() / "d2-away");

  db::Database at_crash(snapshot);
  db::RepositoryBundle repos(at_crash);
  DuplicateActionService next(repos, SettingsData{}, std::nullopt, quarantine(), fs_);
  const SettledActions settled = next.settle_interrupted();
  EXPECT_EQ(settled.done, 2);
  EXPECT_EQ(settled.failed, 1);
  EXPECT_EQ(settled.waiting, 1);

  const auto rows = rows_of(at_crash);
  ASSERT_EQ(rows.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(rows[i]["status"], "done") << i;
    EXPECT_EQ(rows[i]["reason"], "dupes") << i;
    EXPECT_TRUE(fs::exists(rows[i]["dst_path"].get<std::string>())) << i;
    EXPECT_FALSE(present(at_crash, victims_[i])) << i;
  }
  EXPECT_EQ(rows[2]["status"], "failed");
  EXPECT_EQ(rows[2]["dst_path"], nullptr);
  EXPECT_EQ(rows[2]["reason"], "interrupted before the file was acted on; it is still in place");
  EXPECT_TRUE(present(at_crash, victims_[2]));
  EXPECT_EQ(rows[3]["status"], "pending");
  EXPECT_TRUE(present(at_crash, victims_[3]));
  EXPECT_EQ(read_file(path_of(d1_, "b/3.txt")), "same bytes");

  // The two quarantined files are restorable; the drive coming back settles the last row.
  fs::rename(root() / "d2-away", root() / "d2");
  const RestoreResult restored =
      next.restore_batch(local_stamp(std::chrono::system_clock::from_time_t(1714573805)));
  EXPECT_EQ(restored.restored, 2) << restored.messages[0];
  EXPECT_EQ(read_file(path_of(d1_, "a/1.txt")), "same bytes");
  EXPECT_EQ(rows_of(at_crash)[3]["status"], "failed");
  EXPECT_EQ(next.settle_interrupted().done, 0);
}

TEST_F(CrashTest, AFileThatLeftItsPlaceButNeverArrivedIsNotCountedAsMoved) {
  const fs::path snapshot = run_until_crash("quarantine", 1);
  db::Database at_crash(snapshot);
  const std::string dst = rows_of(at_crash)[0]["dst_path"];
  fs::remove(dst);  // lost on the way (say, the quarantine folder was emptied meanwhile)
  db::RepositoryBundle repos(at_crash);
  DuplicateActionService next(repos, SettingsData{}, std::nullopt, quarantine(), fs_);
  next.settle_interrupted();
  const auto rows = rows_of(at_crash);
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["reason"],
            "interrupted: the file has left its place but is not at its destination");
  EXPECT_FALSE(present(at_crash, victims_[0]));
  EXPECT_TRUE(repos.file_actions.quarantine_open().empty());
}

TEST_F(CrashTest, ACancelledRunLeavesNoPendingRowBehind) {
  const auto k = add_file(d1_, "k.txt", "x");
  const auto a = add_file(d1_, "a/a.txt", "x");
  const auto b = add_file(d1_, "a/b.txt", "x");
  add_group("exact", full_hash(path_of(d1_, "k.txt")), {k, a, b});
  DuplicateActionService svc(repos_, SettingsData{}, std::nullopt, quarantine(), fs_);
  int asked = 0;
  const ActionResult r = svc.apply(svc.plan(KeeperStrategy::shortest_path), "delete", std::nullopt,
                                   "dupes", {}, [&] { return ++asked > 2; });
  EXPECT_EQ(r.done, 1);
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_TRUE(fs::exists(path_of(d1_, "a/b.txt")));
}

}  // namespace
}  // namespace pilvar::duplicates

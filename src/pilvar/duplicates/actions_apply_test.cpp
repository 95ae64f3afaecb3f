/*
 * Drives the duplicate clean-up end to end on real files under a scratch root and checks four
 * views of the outcome: the returned counts and messages, the files on disk, the audit rows and
 * the CSV report. A test registers drives and files, builds a plan, often changes a file on disk,
 * and then applies the plan in some mode. That order matters, because the subject is mostly what
 * apply notices between planning and acting. The fixture shares a fault-injecting file layer and a
 * frozen clock with the services it makes, so failures can be staged and batch folder names
 * predicted.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/actions_test_support.h"
#include "pilvar/duplicates/file_moves.h"
#include "pilvar/duplicates/signature.h"
#include "pilvar/util/hashing.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::tree;
using test::write_file;

// Splits on CR LF and drops whatever follows the last one, so the check after the loop is what
// catches an unterminated line. For "a\r\nb\r\n" start goes 0, 3, 6 and ends equal to the size.
// The header counts as a line, so a report on three files gives four entries and file lines start
// at index 1.
std::vector<std::string> csv_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    out.push_back(text.substr(start, pos - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends in CR LF";
  return out;
}

class ApplyTest : public test::ActionsFixture {
 protected:
  // Both folder names have the same length, so the drive a file is on does not tip a shortest-path
  // choice between them. The labels "Disk" and "Backup" reappear as the first folder level in
  // quarantine and move destinations.
  ApplyTest() {
    d1_ = add_drive("Disk", root() / "d1");
    d2_ = add_drive("Backup", root() / "d2");
  }

  // Builds a fresh service per call, so a plan made by one instance is often applied by another
  // and has to carry what apply needs. Without a reports folder no CSV is written.
  DuplicateActionService service(std::optional<fs::path> reports = std::nullopt) {
    DuplicateActionService s(repos_, SettingsData{}, std::move(reports), quarantine(), fs_);
    // The lambda captures the fixture, not the local service, so it stays valid when s is
    // returned. It reads now_ at call time, which nothing here advances, so services made in one
    // test share one timestamp.
    s.set_clock([this] { return now_; });
    return s;
  }
  fs::path quarantine() const { return root() / "Assets" / "Quarantine"; }
  // Goes through local_stamp instead of a literal, so the expected name follows the same
  // conversion of now_ wherever the tests run.
  fs::path batch_dir() const { return quarantine() / local_stamp(now_); }

  // Three copies of one content: the keeper (shortest path) on d1, victims on d1 and d2.
  struct Trio {
    std::int64_t group, keeper, v1, v2;
  };
  // The default content is 17 bytes long, a number the size checks rely on. The group hash is
  // computed from the keeper on disk, so it matches all three copies until a test edits one.
  Trio trio(const std::string& content = "duplicate content") {
    Trio t;
    t.keeper = add_file(d1_, "k.txt", content);
    t.v1 = add_file(d1_, "sub/v1.txt", content);
    t.v2 = add_file(d2_, "deep/er/v2.txt", content);
    t.group = add_group("exact", full_hash(path_of(d1_, "k.txt")), {t.keeper, t.v1, t.v2});
    return t;
  }

  ActionPlan plan_shortest() { return service().plan(KeeperStrategy::shortest_path); }

  // Must be configured before apply runs. The service works on this very object, which is why a
  // test can read its counters afterwards.
  test::FaultFs fs_;
  SystemTime now_ = std::chrono::system_clock::from_time_t(1714573805);
  std::int64_t d1_ = 0, d2_ = 0;
};

TEST_F(ApplyTest, QuarantineMovesVictimsAndRecordsEveryOutcome) {
  const Trio t = trio();
  // Set before the plan is made, so neither the plan nor the report can pick up the real time of
  // the file.
  set_mtime_in_db(t.keeper, 0);
  const ActionResult r = service(root() / "Reports").apply(plan_shortest(), "quarantine");

  EXPECT_EQ(r.mode, "quarantine");
  EXPECT_EQ(r.done, 2);
  EXPECT_EQ(r.skipped, 0);
  EXPECT_EQ(r.failed, 0);
  // The keeper does not count: three copies hold 51 bytes and 34 of them are reclaimed.
  EXPECT_EQ(r.bytes_reclaimed, 2 * 17);
  EXPECT_EQ(r.messages, std::vector<std::string>{"2 quarantined · 0 skipped · 0 failed"});
  // The listing is in name order, which puts Backup first, whereas the audit rows below follow the
  // order of action, with v1 first.
  EXPECT_EQ(tree(batch_dir()),
            (std::vector<std::string>{"Backup/deep/er/v2.txt", "Disk/sub/v1.txt"}));
  EXPECT_TRUE(fs::exists(path_of(d1_, "k.txt")));
  EXPECT_FALSE(fs::exists(path_of(d1_, "sub/v1.txt")));
  EXPECT_TRUE(is_present(t.keeper));
  EXPECT_FALSE(is_present(t.v1));
  EXPECT_FALSE(is_present(t.v2));

  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["action"], "quarantine");
  EXPECT_EQ(rows[0]["file_id"], t.v1);
  EXPECT_EQ(rows[0]["group_id"], t.group);
  EXPECT_EQ(rows[0]["src_path"], path_of(d1_, "sub/v1.txt").string());
  // A quarantined file lands at batch folder, drive label, then its path relative to the drive,
  // which keeps equal paths from differently labelled drives apart.
  EXPECT_EQ(rows[0]["dst_path"], (batch_dir() / "Disk/sub/v1.txt").string());
  EXPECT_EQ(rows[0]["size_bytes"], 17);
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(rows[0]["reason"], "dupes");
  EXPECT_EQ(batch_id_of(rows[1]["dst_path"].get<std::string>()), local_stamp(now_));

  ASSERT_TRUE(r.report_path);
  EXPECT_EQ(fs::path(*r.report_path).filename().string(),
            "duplicate-cleanup-" + local_stamp(now_) + ".csv");
  const auto lines = csv_lines(read_file(*r.report_path));
  ASSERT_EQ(lines.size(), 4u);
  const std::string hash = full_hash(path_of(d1_, "k.txt"));
  // Keep line first; its Modified column is empty because the recorded time is 0.
  EXPECT_EQ(lines[1], fmt::format("{},k.txt,{},Disk,17 B,17,,TXT,Keep,,{}", t.group,
                                  root().string() + "/d1", hash));
  // Searching from the comma before the status to the hash pins three neighbouring columns at once
  // without spelling out the modification time.
  EXPECT_NE(
      lines[2].find(",Quarantined," + (batch_dir() / "Disk/sub/v1.txt").string() + "," + hash),
      std::string::npos)
      << lines[2];
}

TEST_F(ApplyTest, VictimEditedAfterDetectionIsSkippedAndTheOthersAreActedOn) {
  const Trio t = trio();
  const ActionPlan plan = plan_shortest();
  // Both texts are 17 bytes, so a size comparison would let this through; the content has to be
  // hashed again to see the edit.
  write_file(path_of(d1_, "sub/v1.txt"), "duplicate CONTENT");  // same size, new bytes
  const ActionResult r = service().apply(plan, "delete");
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.report_path, std::nullopt);  // no report folder, no report
  EXPECT_TRUE(fs::exists(path_of(d1_, "sub/v1.txt")));
  EXPECT_FALSE(fs::exists(path_of(d2_, "deep/er/v2.txt")));
  EXPECT_TRUE(is_present(t.v1));
  // Skips are audited like deletions, so one done and one skipped make two rows. Neither has a
  // destination, which appears as null and not as an empty string.
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "skipped");
  EXPECT_EQ(rows[0]["reason"], "content changed since scan");
  EXPECT_EQ(rows[0]["dst_path"], nullptr);
  EXPECT_EQ(rows[1]["action"], "delete");
  EXPECT_EQ(rows[1]["dst_path"], nullptr);
  EXPECT_EQ(r.messages[0], "1 deleted · 1 skipped · 0 failed");
}

// Without a verified keeper, removing the victims could destroy the last good copy, so the whole
// group is left alone. The edited keeper keeps its 17 bytes and the grown one has 18; both end in
// the same reason, while a missing keeper gets its own.
TEST_F(ApplyTest, MissingOrChangedKeeperSkipsTheWholeGroup) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change_keeper;
    const char* reason;
    const char* report;
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "keeper missing on disk",
       "Skipped (keeper missing)"},
      {"edited", [](const fs::path& p) { write_file(p, "duplicate CONTENT"); },
       "keeper content changed since scan", "Skipped (keeper changed)"},
      {"grown", [](const fs::path& p) { write_file(p, "duplicate content+"); },
       "keeper content changed since scan", "Skipped (keeper changed)"},
  };
  for (const auto& c : cases) {
    // Clears the previous round so that audit() returns this round's rows alone. Group rows stay
    // behind without members, and the count of two skips shows that they add nothing to the plan.
    db_.execute("DELETE FROM duplicate_members");
    db_.execute("DELETE FROM file_actions");
    db_.execute("DELETE FROM files");
    db_.commit();
    fs::remove_all(root() / "d1");
    fs::remove_all(root() / "d2");
    const Trio t = trio();
    const ActionPlan plan = plan_shortest();
    c.change_keeper(path_of(d1_, "k.txt"));
    std::vector<std::int64_t> progress;
    // The clock stands still, so the rounds would give their reports the same name; a folder per
    // case keeps them apart.
    const ActionResult r =
        service(root() / "Reports" / c.name)
            .apply(plan, "delete", std::nullopt, "dupes",
                   [&](std::int64_t done, std::int64_t) { progress.push_back(done); });
    EXPECT_EQ(r.skipped, 2) << c.name;
    EXPECT_EQ(r.done, 0) << c.name;
    // A group dropped because of its keeper reports no progress for its victims, unlike a flat
    // list, where a file that is already gone still advances the count.
    EXPECT_TRUE(progress.empty()) << c.name;
    EXPECT_TRUE(fs::exists(path_of(d1_, "sub/v1.txt"))) << c.name;
    EXPECT_TRUE(fs::exists(path_of(d2_, "deep/er/v2.txt"))) << c.name;
    EXPECT_TRUE(is_present(t.v1) && is_present(t.v2)) << c.name;
    const auto rows = audit();
    ASSERT_EQ(rows.size(), 2u) << c.name;
    for (const auto& row : rows) {
      EXPECT_EQ(row["status"], "skipped") << c.name;
      EXPECT_EQ(row["reason"], c.reason) << c.name;
    }
    const auto lines = csv_lines(read_file(*r.report_path));
    ASSERT_EQ(lines.size(), 4u) << c.name;
    // The keeper's line says Keep even in the round where it has vanished from disk; the problem
    // is reported on the victims' lines.
    EXPECT_NE(lines[1].find(",Keep,"), std::string::npos) << c.name;
    EXPECT_NE(lines[3].find(std::string(",") + c.report + ","), std::string::npos) << c.name;
  }
}

TEST_F(ApplyTest, GroupWithoutStoredHashIsSkippedNotActedOnAfterAnExistenceCheck) {
  // Only the visually similar tier is verified without a stored value; the tiers that
  // compare content have nothing to compare with and must fail closed.
  for (const char* level : {"exact", "similar_asset"}) {
    // Here the groups go too, so the plan below must contain exactly the one group just added.
    db_.execute("DELETE FROM duplicate_members");
    db_.execute("DELETE FROM duplicate_groups");
    db_.execute("DELETE FROM file_actions");
    db_.execute("DELETE FROM files");
    db_.commit();
    fs::remove_all(root() / "d1");
    const auto k = add_file(d1_, "k.txt", "same words");
    const auto v = add_file(d1_, "sub/v.txt", "same words");
    add_group(level, std::nullopt, {k, v});
    auto svc = service(root() / "Reports" / level);
    const ActionPlan plan =
        svc.plan(KeeperStrategy::shortest_path, DateBasis::modified, std::nullopt, level);
    // Planning accepts a group without a hash; the refusal comes from apply. This check makes sure
    // the skip below is really apply's decision.
    ASSERT_EQ(plan.groups.size(), 1u) << level;
    const ActionResult r = svc.apply(plan, "delete");
    EXPECT_EQ(r.done, 0) << level;
    EXPECT_EQ(r.skipped, 1) << level;
    // The two files are identical, so a direct comparison would have allowed the deletion. The
    // missing stored hash alone is enough to stop it.
    EXPECT_EQ(read_file(path_of(d1_, "sub/v.txt")), "same words") << level;
    EXPECT_TRUE(is_present(v)) << level;
    const auto rows = audit();
    ASSERT_EQ(rows.size(), 1u) << level;
    EXPECT_EQ(rows[0]["status"], "skipped") << level;
    EXPECT_EQ(rows[0]["reason"], "group has no stored hash to verify against") << level;
    const auto lines = csv_lines(read_file(*r.report_path));
    ASSERT_EQ(lines.size(), 3u) << level;
    EXPECT_NE(lines[2].find(",Skipped (no hash),"), std::string::npos) << lines[2];
  }
}

TEST_F(ApplyTest, QuarantineNameCollisionTakesANumberedName) {
  // Two drives with the same label, the same relative path on each, in two groups.
  const auto other = add_drive("Disk", root() / "d3");
  // Each keeper path has 6 characters against 7 for p/a.txt, so the shortest-path rule makes both
  // p/a.txt files victims, and they compete for Disk/p/a.txt in the batch folder.
  const auto k1 = add_file(d2_, "k1.txt", "one");
  const auto v1 = add_file(d1_, "p/a.txt", "one");
  const auto k2 = add_file(d2_, "k2.txt", "two!");
  const auto v2 = add_file(other, "p/a.txt", "two!");
  add_group("exact", full_hash(path_of(d2_, "k1.txt")), {k1, v1});
  add_group("exact", full_hash(path_of(d2_, "k2.txt")), {k2, v2});
  const ActionResult r = service().apply(plan_shortest(), "quarantine");
  EXPECT_EQ(r.done, 2);
  // The number goes before the extension. A space sorts before a dot, so the numbered name is
  // listed first although it was handed out second.
  EXPECT_EQ(tree(batch_dir()), (std::vector<std::string>{"Disk/p/a (1).txt", "Disk/p/a.txt"}));
  EXPECT_EQ(read_file(batch_dir() / "Disk/p/a (1).txt"), "one");  // larger group went first
  EXPECT_EQ(read_file(batch_dir() / "Disk/p/a.txt"), "two!");
}

TEST_F(ApplyTest, TwoRunsInTheSameSecondShareOneBatch) {
  const auto a = add_file(d1_, "a", "1");
  const auto b = add_file(d1_, "bb", "1");
  const auto c = add_file(d1_, "c", "22");
  const auto d = add_file(d1_, "dd", "22");
  const auto g1 = add_group("exact", full_hash(path_of(d1_, "a")), {a, b});
  add_group("exact", full_hash(path_of(d1_, "c")), {c, d});
  auto svc = service();
  // The first run is limited to g1 and the second is not. By then bb has been moved and marked
  // absent, so the second run adds dd to the existing stamp folder and leaves bb as it was.
  svc.apply(svc.plan(KeeperStrategy::shortest_path, DateBasis::modified, std::nullopt, "exact",
                     std::vector<std::int64_t>{g1}),
            "quarantine");
  svc.apply(svc.plan(KeeperStrategy::shortest_path), "quarantine");
  EXPECT_EQ(tree(quarantine()), (std::vector<std::string>{local_stamp(now_) + "/Disk/bb",
                                                          local_stamp(now_) + "/Disk/dd"}));
}

TEST_F(ApplyTest, TrashThatCannotBeReachedFailsAndNeverDeletes) {
  const Trio t = trio();
  // Stands for a system without a trash. The victims must stay on disk and stay marked present,
  // since falling back to deletion would turn a recoverable action into a permanent one.
  fs_.trash_error = std::make_error_code(std::errc::not_supported);
  const ActionResult r = service(root() / "Reports").apply(plan_shortest(), "trash");
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(r.messages[0], "0 moved to trash · 0 skipped · 2 failed");
  EXPECT_TRUE(fs::exists(path_of(d1_, "sub/v1.txt")));
  EXPECT_TRUE(fs::exists(path_of(d2_, "deep/er/v2.txt")));
  EXPECT_TRUE(is_present(t.v1));
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["action"], "trash");
  EXPECT_EQ(rows[0]["status"], "failed");
  const std::string reason = rows[0]["reason"];
  // Looks for a fragment, so the reason may carry further detail around it. The report repeats the
  // text after "Failed: ".
  EXPECT_NE(reason.find("no Trash is available"), std::string::npos) << reason;
  const auto lines = csv_lines(read_file(*r.report_path));
  EXPECT_NE(lines[2].find(",Failed: no Trash is available"), std::string::npos) << lines[2];
}

TEST_F(ApplyTest, TrashMovesTheVictimsWithoutDestination) {
  trio();
  fs_.trash_dir = root() / "FakeTrash";
  const ActionResult r = service().apply(plan_shortest(), "trash");
  EXPECT_EQ(r.done, 2);
  EXPECT_EQ(r.messages[0], "2 moved to trash · 0 skipped · 0 failed");
  // The trash receives bare file names, without the label and folders that quarantine adds, and
  // the audit rows record no destination.
  EXPECT_EQ(tree(root() / "FakeTrash"), (std::vector<std::string>{"v1.txt", "v2.txt"}));
  for (const auto& row : audit()) EXPECT_EQ(row["dst_path"], nullptr);
}

TEST_F(ApplyTest, CrossVolumeQuarantineThatFailsHalfWayLeavesTheSourceAndRecordsFailure) {
  struct Case {
    const char* name;
    std::function<void(test::FaultFs&)> fault;
  } cases[] = {
      {"copy does not verify", [](test::FaultFs& f) { f.corrupt_copy = true; }},
      {"publishing fails", [](test::FaultFs& f) { f.fail_rename_prefix = ".pilvar-part-"; }},
  };
  for (const auto& c : cases) {
    db_.execute("DELETE FROM duplicate_members");
    db_.execute("DELETE FROM file_actions");
    db_.execute("DELETE FROM files");
    db_.commit();
    fs::remove_all(root() / "Assets");
    const auto k = add_file(d1_, "k.txt", "payload");
    const auto v = add_file(d2_, "v.txt", "payload");
    add_group("exact", full_hash(path_of(d1_, "k.txt")), {k, v});
    // Starts from a fresh fault layer, because a fault left over from the previous round would
    // blur which step failed. cross_device then forces the copying route, where a plain rename is
    // not possible.
    fs_ = test::FaultFs();
    fs_.cross_device = true;
    c.fault(fs_);
    const ActionResult r = service().apply(plan_shortest(), "quarantine");
    EXPECT_EQ(r.failed, 1) << c.name;
    EXPECT_EQ(read_file(path_of(d2_, "v.txt")), "payload") << c.name;
    EXPECT_TRUE(is_present(v)) << c.name;
    // Whatever the failed step had produced must be gone from quarantine, and the source must
    // still be whole. The listing shows files and not folders, so empty folders would not be
    // noticed here.
    EXPECT_EQ(tree(quarantine()), std::vector<std::string>{}) << c.name;
    const auto rows = audit();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0]["status"], "failed") << c.name;
    EXPECT_EQ(rows[0]["dst_path"], nullptr) << c.name;
    EXPECT_FALSE(rows[0]["reason"].get<std::string>().empty()) << c.name;
  }
}

TEST_F(ApplyTest, CrossVolumeQuarantineSucceeds) {
  trio();
  fs_.cross_device = true;
  const ActionResult r = service().apply(plan_shortest(), "quarantine");
  EXPECT_EQ(r.done, 2);
  // Two copies for two victims show that both took the copying route and that neither was simply
  // renamed.
  EXPECT_EQ(fs_.copies, 2);
  EXPECT_EQ(read_file(batch_dir() / "Disk/sub/v1.txt"), "duplicate content");
  EXPECT_FALSE(fs::exists(path_of(d1_, "sub/v1.txt")));
}

TEST_F(ApplyTest, InvalidRequestsFailBeforeAnyFileIsTouched) {
  trio();
  const ActionPlan plan = plan_shortest();
  // An empty path counts as no destination. The last case leaves out the quarantine folder, which
  // is why the loop builds its own service: service() passes one in every time.
  struct Case {
    std::string mode;
    std::optional<fs::path> dest;
    bool with_root;
    std::string message;
  } cases[] = {
      {"shred", std::nullopt, true,
       "invalid mode 'shred'; expected one of ('trash', 'move', 'delete', 'quarantine')"},
      {"move", std::nullopt, true, "move mode requires a destination folder"},
      {"move", fs::path(), true, "move mode requires a destination folder"},
      {"quarantine", std::nullopt, false, "quarantine mode requires a quarantine directory"},
  };
  for (const auto& c : cases) {
    DuplicateActionService svc(repos_, SettingsData{}, std::nullopt,
                               c.with_root ? std::optional(quarantine()) : std::nullopt, fs_);
    for (int flat = 0; flat < 2; ++flat) {
      try {
        if (flat) {
          // The list is empty, yet the call must still throw, so the request is checked before the
          // files are looked at.
          svc.apply_files({}, c.mode, c.dest);
        } else {
          svc.apply(plan, c.mode, c.dest);
        }
        ADD_FAILURE() << c.mode << ": no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
  EXPECT_EQ(tree(root() / "d1"), (std::vector<std::string>{"k.txt", "sub/v1.txt"}));
  EXPECT_TRUE(audit().empty());
}

TEST_F(ApplyTest, MoveModeUsesTheDestinationLayout) {
  trio();
  // Move uses the same label and relative path layout as quarantine, but directly under the
  // destination, with no stamp folder between.
  const ActionResult r = service().apply(plan_shortest(), "move", root() / "Similar");
  EXPECT_EQ(r.messages[0], "2 moved · 0 skipped · 0 failed");
  EXPECT_EQ(tree(root() / "Similar"),
            (std::vector<std::string>{"Backup/deep/er/v2.txt", "Disk/sub/v1.txt"}));
  EXPECT_EQ(audit()[0]["dst_path"], (root() / "Similar/Disk/sub/v1.txt").string());
}

TEST_F(ApplyTest, MoveIntoTheParentOfAScannedLocationIsRefusedBeforeAnythingMoves) {
  // The location X/data is labelled "data", so a move to X would give the copy its own path.
  const auto data = add_drive("data", root() / "X" / "data");
  const auto k = add_file(d1_, "k.txt", "payload");
  const auto v = add_file(data, "sub/v.txt", "payload");
  add_group("exact", full_hash(path_of(d1_, "k.txt")), {k, v});
  auto svc = service();
  const ActionPlan plan = svc.plan(KeeperStrategy::shortest_path);
  ASSERT_EQ(plan.total_victims(), 1);
  ASSERT_EQ(plan.groups[0].victims[0].file_id, v);
  struct Case {
    fs::path dest;
    bool refused;
  } cases[] = {
      {root() / "X", true},
      {root() / "X" / "data", true},
      {root() / "X" / "data" / "Review", true},
      {root() / "X" / "Review", false},
  };
  for (const auto& c : cases) {
    // The query and apply have to agree: where this returns a problem, apply throws the same text,
    // so a caller can ask first and show the message without starting anything.
    const auto problem = svc.move_destination_problem(plan, c.dest);
    EXPECT_EQ(problem.has_value(), c.refused) << c.dest;
    if (!c.refused) continue;
    try {
      svc.apply(plan, "move", c.dest);
      ADD_FAILURE() << c.dest << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), *problem);
    }
    try {
      // The flat route has to refuse the same destinations. Reaching the empty handler is the
      // pass; its wording is not compared.
      svc.apply_files(svc.files_from_rows(repos_.files.for_action({v})), "move", c.dest);
      ADD_FAILURE() << c.dest << ": no error for a flat list";
    } catch (const std::invalid_argument&) {
    }
  }
  EXPECT_EQ(tree(root() / "X"), std::vector<std::string>{"data/sub/v.txt"});
  EXPECT_TRUE(audit().empty());
  // X/Review lies beside the scanned folder and not inside or above it, so the same plan now runs.
  // The victim ends at Review, then the label data, then sub/v.txt.
  EXPECT_EQ(svc.apply(plan, "move", root() / "X" / "Review").done, 1);
  EXPECT_EQ(tree(root() / "X"), std::vector<std::string>{"Review/data/sub/v.txt"});
}

TEST_F(ApplyTest, SimilarTierNoticesOnlySizeAndTimeChanges) {
  const auto k = add_file(d1_, "k.jpg", "keeper-image-bigger", "image");
  const auto touched = add_file(d1_, "t.jpg", "touched", "image");
  const auto repainted = add_file(d1_, "r.jpg", "repainted", "image");
  add_media(k, 100, 100);
  add_media(touched, 10, 10);
  add_media(repainted, 10, 10);
  // The stored value is not a hash of the file bytes, so it cannot be recomputed and compared;
  // this tier falls back on size and modification time.
  add_group("similar", "phash", {k, touched, repainted});
  const ActionPlan plan =
      service().plan(KeeperStrategy::oldest, DateBasis::modified, std::nullopt, "similar");

  // Read before the rewrite, which would otherwise replace it. Restoring it leaves r.jpg with its
  // old 9 bytes and old time, so the tier sees no change and deletes it. t.jpg keeps its content
  // but gets a time seconds away, and is skipped.
  const auto old_time = fs::last_write_time(path_of(d1_, "r.jpg"));
  write_file(path_of(d1_, "r.jpg"), "REPAINTED");  // same size, time put back
  fs::last_write_time(path_of(d1_, "r.jpg"), old_time);
  fs::last_write_time(path_of(d1_, "t.jpg"), old_time + std::chrono::seconds(5));

  const ActionResult r = service().apply(plan, "delete");
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_TRUE(fs::exists(path_of(d1_, "t.jpg")));
  EXPECT_FALSE(fs::exists(path_of(d1_, "r.jpg")));
  EXPECT_EQ(audit()[0]["reason"], "content changed since scan");
}

TEST_F(ApplyTest, SimilarAssetTierComparesTheContentSignature) {
  const auto k = add_file(d1_, "k.txt", "line one\nline two\n");
  const auto crlf = add_file(d1_, "crlf.txt", "line one\r\nline two\r\n");
  const auto edited = add_file(d1_, "edited.txt", "line one\nline two\n");
  const auto sig = content_signature(path_of(d1_, "k.txt"), ".txt");
  // Two missing signatures would compare equal, so without this check the next line could pass
  // while the group had no signature at all.
  ASSERT_TRUE(sig);
  // The files differ in raw bytes, 18 against 20, because of the line endings, but share one
  // signature. A check by size or full hash would wrongly skip crlf.txt below.
  ASSERT_EQ(content_signature(path_of(d1_, "crlf.txt"), ".txt"), sig);
  add_group("similar_asset", sig, {k, crlf, edited});
  const ActionPlan plan = service().plan(KeeperStrategy::shortest_path, DateBasis::modified,
                                         std::nullopt, "similar_asset");
  ASSERT_EQ(plan.groups[0].keeper.file_id, k);
  write_file(path_of(d1_, "edited.txt"), "line one\nline 2\n");
  const ActionResult r = service().apply(plan, "delete");
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_FALSE(fs::exists(path_of(d1_, "crlf.txt")));
  EXPECT_TRUE(fs::exists(path_of(d1_, "edited.txt")));
}

TEST_F(ApplyTest, SameFileSeenThroughTwoLocationsIsNeverRemoved) {
  // A folder registered on its own and as part of its parent: one file, two inventory rows.
  const auto parent = add_drive("Home", root() / "home");
  const auto child = add_drive("Photos", root() / "home" / "photos");
  const auto inner = add_file(child, "x.txt", "only copy");
  // Inserted by hand because add_file would write a second file, and the point is a second row for
  // the same one. The hash matches by nature, so it cannot protect the file; only noticing that
  // both rows lead to one path can.
  db_.execute(
      "INSERT INTO files (drive_id, relative_path, name, size_bytes, full_hash, is_present)"
      " VALUES (?, 'photos/x.txt', 'x.txt', 9, ?, 1)",
      parent, full_hash(path_of(child, "x.txt")));
  // Has to be read before add_group, whose own inserts would change the last row id.
  const auto outer = db_.last_insert_rowid();
  add_group("exact", full_hash(path_of(child, "x.txt")), {inner, outer});
  const ActionResult r = service().apply(plan_shortest(), "delete");
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(read_file(path_of(child, "x.txt")), "only copy");
  EXPECT_EQ(audit()[0]["reason"], "same file as keeper");
}

TEST_F(ApplyTest, HardLinkedCopiesAreSeparateEntries) {
  const auto k = add_file(d1_, "k.txt", "linked");
  // Two directory entries for one file. Deleting one leaves the data reachable through the other,
  // so this counts as a normal victim. A same-file test based on file identity, such as
  // fs::equivalent, would refuse it; the test for one shared path must not.
  fs::create_hard_link(path_of(d1_, "k.txt"), path_of(d1_, "link.txt"));
  db_.execute(
      "INSERT INTO files (drive_id, relative_path, name, size_bytes, full_hash, is_present)"
      " VALUES (?, 'link.txt', 'link.txt', 6, ?, 1)",
      d1_, full_hash(path_of(d1_, "k.txt")));
  add_group("exact", full_hash(path_of(d1_, "k.txt")), {k, db_.last_insert_rowid()});
  EXPECT_EQ(service().apply(plan_shortest(), "delete").done, 1);
  EXPECT_EQ(read_file(path_of(d1_, "k.txt")), "linked");
  EXPECT_FALSE(fs::exists(path_of(d1_, "link.txt")));
}

TEST_F(ApplyTest, CancelStopsBeforeTheNextVictimAndKeepsWhatWasDone) {
  trio();
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const ActionResult r = service().apply(
      plan_shortest(), "delete", std::nullopt, "dupes",
      [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
      [&] { return !progress.empty(); });
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}}));
  EXPECT_EQ(audit().size(), 1u);  // committed: visible from another connection
  EXPECT_EQ(r.messages[0], "1 deleted · 0 skipped · 0 failed");
}

TEST_F(ApplyTest, FlatCleanupTestsOnlyExistenceAndWritesTheTempReport) {
  const auto a = add_file(d1_, "a.txt", "a");
  const auto b = add_file(d1_, "b.txt", "b");
  auto svc = service(root() / "Reports");
  // The rows are loaded while both files are intact, so the changes that follow happen behind the
  // service's back.
  const auto files = svc.files_from_rows(repos_.files.for_action({a, b}));
  write_file(path_of(d1_, "a.txt"), "edited since the scan");  // not re-verified here
  fs::remove(path_of(d1_, "b.txt"));
  std::vector<std::int64_t> progress;
  const ActionResult r =
      svc.apply_files(files, "quarantine", std::nullopt, "temp",
                      [&](std::int64_t done, std::int64_t) { progress.push_back(done); });
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.skipped, 1);
  // Both files advance the count, the moved one and the missing one.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(read_file(batch_dir() / "Disk/a.txt"), "edited since the scan");
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["group_id"], nullptr);
  EXPECT_EQ(rows[0]["reason"], "temp");
  EXPECT_EQ(rows[1]["reason"], "already gone");
  ASSERT_TRUE(r.report_path);
  // The reason passed in picks the report's name: "temp" gives temp-cleanup, where the duplicate
  // runs get duplicate-cleanup.
  EXPECT_EQ(fs::path(*r.report_path).filename().string(),
            "temp-cleanup-" + local_stamp(now_) + ".csv");
  const auto lines = csv_lines(read_file(*r.report_path));
  ASSERT_EQ(lines.size(), 3u);  // no Keep lines in a flat clean-up
  // The line opens with a comma because a flat file has no group and the first column is empty.
  EXPECT_EQ(lines[1].substr(0, 7), ",a.txt,");
  EXPECT_NE(lines[2].find(",Skipped (already gone),"), std::string::npos);

  // With a valid mode an empty list is no error. It yields no message and no report, even though
  // this service has a reports folder.
  const ActionResult empty = svc.apply_files({}, "delete");
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.report_path, std::nullopt);
}

}  // namespace
}  // namespace pilvar::duplicates

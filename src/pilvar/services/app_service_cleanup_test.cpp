// Clean-up jobs, the quarantine and the audit log over small scanned trees. Only the
// quarantine, move and delete modes are used: the tests never touch the real Trash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pilvar/services/app_service.h"
#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;
using test::ServiceTest;

// Repeats the service's own suffix, which is local to its source file. The two must stay
// identical, including the two leading spaces, or the message checks fail.
constexpr const char* SUFFIX = "  \u00b7  report saved";

// Starts each test with one scanned drive and a finished detection, then works through the
// service's public calls. Jobs run in the background, so a test waits with wait_for_job before it
// looks at the disk, the log or the groups.
class CleanupTest : public ServiceTest {
 protected:
  // Box holds one exact pair (keep.txt is older) and one unique file; detection has run.
  void SetUp() override {
    // Comes first because the lines below already use data_ and the service from the base class.
    ServiceTest::SetUp();
    // This text is 12 bytes long and the one in unique.txt is 8; the byte totals checked in the
    // tests come from these lengths.
    write_text("Box/keep.txt", "same content");
    write_text("Box/sub/copy.txt", "same content");
    write_text("Box/unique.txt", "only one");
    // The time is set relative to the other copy, so the one-hour gap does not depend on how fast
    // the files were written. It must happen before the scan for the stored times to show it.
    fs::last_write_time(data_ / "Box/keep.txt",
                        fs::last_write_time(data_ / "Box/sub/copy.txt") - std::chrono::hours(1));
    drive_ = scan_folder("Box", "Box");
    // Resolves links in the temporary path, so the tests look at the real location.
    mount_ = fs::canonical(data_ / "Box");
    detect();
  }

  // Binary mode writes the bytes unchanged, which keeps sizes predictable. The stream closes at
  // the end of its statement, so the file is complete when the path is returned.
  fs::path write_text(const std::string& rel, const std::string& text) {
    const fs::path p = data_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Waiting is part of the helper because the service refuses a new job while this one is running.
  void detect() {
    ASSERT_TRUE(service().start_duplicate_detection({}, false));
    wait_for_job();
  }

  // Looks the id up by bare name, which works because the fixture uses each name once. Gives -1 if
  // there is no such row.
  std::int64_t file_id(const std::string& name) {
    return service().with_repos([&name](db::RepositoryBundle& repos) {
      db::Statement st = repos.db.prepare("SELECT id FROM files WHERE name = ?");
      st.bind_all(name);
      return st.step() ? st.get_int(0) : -1;
    });
  }

  // Reads the total of the listing and not the length of the page, so the limit of 50 does not
  // affect it.
  std::int64_t exact_groups() {
    return service().dedupe_page({"exact"}, {}, std::nullopt, 0, 50, false)["total"];
  }

  // With the error_code form a missing reports folder gives an empty range and the count is 0,
  // where the plain form would throw.
  std::int64_t csv_reports() {
    std::int64_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(service().reports_dir(), ec)) {
      if (e.path().extension() == ".csv") ++n;
    }
    return n;
  }

  std::int64_t drive_ = 0;
  fs::path mount_;
};

TEST_F(CleanupTest, QuarantineCleanupThenRestorePutsTheCopyBack) {
  ASSERT_EQ(exact_groups(), 1);
  ASSERT_TRUE(service().start_cleanup("exact", "quarantine"));
  JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "dupaction");
  EXPECT_EQ(s.label, "Quarantining duplicates");
  EXPECT_EQ(s.phase, "quarantine");
  EXPECT_EQ(s.message, std::string("1 quarantined") + SUFFIX);
  EXPECT_EQ(s.error, std::nullopt);
  // Oldest kept: the newer copy went into the quarantine, and the groups were detected again.
  EXPECT_TRUE(fs::exists(mount_ / "keep.txt"));
  EXPECT_FALSE(fs::exists(mount_ / "sub/copy.txt"));
  // One copy is left, and a single file makes no group.
  EXPECT_EQ(exact_groups(), 0);
  EXPECT_EQ(csv_reports(), 1);
  ASSERT_TRUE(service().last_report().has_value());
  EXPECT_TRUE(fs::exists(*service().last_report()));

  const auto batches = service().quarantine_batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["source"], "D");
  EXPECT_EQ(batches[0]["files"], 1);
  EXPECT_EQ(batches[0]["bytes"], 12);
  const std::string batch = batches[0]["batch"];
  // Below the batch folder the drive name and the relative path are kept, so files of the same
  // name from different folders do not collide.
  EXPECT_TRUE(fs::exists(service().quarantine_dir() / batch / "Box" / "sub" / "copy.txt"));

  ASSERT_TRUE(service().start_restore_quarantine(batch));
  s = wait_for_job();
  EXPECT_EQ(s.kind, "restore");
  EXPECT_EQ(s.label, "Restoring quarantine " + batch);
  EXPECT_EQ(s.phase, "restore");
  EXPECT_EQ(s.message, "1 restored \u00b7 0 skipped \u00b7 0 failed");
  EXPECT_TRUE(fs::exists(mount_ / "sub/copy.txt"));
  EXPECT_TRUE(service().quarantine_batches().empty());
  EXPECT_EQ(exact_groups(), 1);  // detected again after the restore

  const auto summary = service().file_actions_summary();
  // Two entries: the quarantine move and the restore.
  EXPECT_EQ(summary["total"], 2);
  EXPECT_EQ(summary["done"], 2);
  // A limit of 1 returns the latest entry, which is the restore.
  const auto recent = service().file_actions_recent(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["action"], "restore");
}

TEST_F(CleanupTest, SimilarModeMovesIntoTheReviewFolderWithoutReport) {
  service().set_report_options(false, std::nullopt);
  // The pair is an exact match, so "both" is needed to include it; "similar" alone would find
  // nothing here.
  ASSERT_TRUE(service().start_cleanup("both", "similar"));
  const JobState s = wait_for_job();
  EXPECT_EQ(s.label, "Moving to Similar duplicates");
  EXPECT_EQ(s.phase, "similar");
  EXPECT_EQ(s.message, "1 moved to Similar");
  EXPECT_TRUE(fs::exists(service().similar_dir() / "Box" / "sub" / "copy.txt"));
  EXPECT_EQ(csv_reports(), 0);
  EXPECT_FALSE(service().last_report().has_value());
}

// Bad arguments surface in two ways. A job still starts and ends with the text in its error field,
// while the plan calls throw directly to the caller.
TEST_F(CleanupTest, BadInputEndsTheJobWithItsErrorAndTouchesNothing) {
  struct Case {
    std::string mode;
    std::string strategy;
    std::string basis;
    std::string error;
  };
  // Each case has one wrong argument, so the expected error can have only one cause. Strategy and
  // basis are parsed while planning; the mode and its destination are checked when the plan is
  // applied.
  const std::vector<Case> cases = {
      {"bogus", "oldest", "modified",
       "invalid mode 'bogus'; expected one of ('trash', 'move', 'delete', 'quarantine')"},
      {"move", "oldest", "modified", "move mode requires a destination folder"},
      {"delete", "largest", "modified", "unknown strategy: largest"},
      {"delete", "oldest", "created", "unknown basis: created"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(service().start_cleanup("exact", c.mode, c.strategy, c.basis));
    EXPECT_EQ(wait_for_job().error, c.error) << c.mode;
    // Checked in each round, since the next case needs the pair to be intact.
    EXPECT_TRUE(fs::exists(mount_ / "sub/copy.txt"));
  }
  EXPECT_THROW(service().plan_cleanup("exact", "largest"), std::invalid_argument);
  EXPECT_THROW(service().plan_cleanup("exact", "oldest", "created"), std::invalid_argument);
  EXPECT_THROW(service().plan_duplicate_action("largest"), std::invalid_argument);
  EXPECT_THROW(
      service().plan_duplicate_action("oldest", "modified", std::nullopt, std::nullopt, "bogus"),
      std::invalid_argument);
  // None of the refused attempts may leave a trace in the audit log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_actions"), 0);
}

TEST_F(CleanupTest, PlansFollowTheScopeOrTheSelection) {
  auto plan = service().plan_cleanup("exact");
  ASSERT_EQ(plan["groups"].size(), 1u);
  EXPECT_EQ(plan["groups"][0]["keeper"]["name"], "keep.txt");
  EXPECT_EQ(plan["groups"][0]["victims"][0]["name"], "copy.txt");
  // Identical files count as exact only, so the similar scope has nothing to plan.
  EXPECT_TRUE(service().plan_cleanup("similar")["groups"].empty());
  // An unknown scope gives an empty plan and no exception.
  EXPECT_TRUE(service().plan_cleanup("everything")["groups"].empty());
  EXPECT_EQ(service().plan_cleanup("exact", "newest")["groups"][0]["keeper"]["name"], "copy.txt");

  const std::int64_t group = service().dedupe_page({"exact"})["groups"][0]["id"];
  // In a selection the ticked ids are the victims. keep.txt is ticked and therefore goes, although
  // "oldest" would have kept it.
  plan = service().plan_cleanup("selected", "oldest", "modified",
                                PilvarService::Selection{{group, {file_id("keep.txt")}}});
  ASSERT_EQ(plan["groups"].size(), 1u);
  EXPECT_EQ(plan["groups"][0]["victims"][0]["name"], "keep.txt");
  // With both copies ticked nothing would remain, so the group is dropped from the plan and a
  // warning takes its place.
  plan = service().plan_cleanup(
      "selected", "oldest", "modified",
      PilvarService::Selection{{group, {file_id("keep.txt"), file_id("copy.txt")}}});
  EXPECT_TRUE(plan["groups"].empty());
  EXPECT_THAT(plan["warnings"], ::testing::SizeIs(1));
}

TEST_F(CleanupTest, DuplicateActionMovesToTheDestinationAndDetectsAgain) {
  // The folder is not created here; the job has to make it.
  const fs::path dest = root_ / "review";
  const auto plan = service().plan_duplicate_action("oldest");
  EXPECT_EQ(plan["groups"].size(), 1u);
  ASSERT_TRUE(
      service().start_duplicate_action("oldest", "modified", "move", std::nullopt, dest.string()));
  const JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "dupaction");
  EXPECT_EQ(s.label, "Moving duplicates");
  EXPECT_EQ(s.phase, "move");
  // This job shows the result's full counts, where start_cleanup would say just "1 moved".
  EXPECT_EQ(s.message, std::string("1 moved \u00b7 0 skipped \u00b7 0 failed") + SUFFIX);
  EXPECT_TRUE(fs::exists(dest / "Box" / "sub" / "copy.txt"));
  EXPECT_EQ(exact_groups(), 0);

  // Nothing left to act on: the result still has its counting message.
  ASSERT_TRUE(service().start_duplicate_action("oldest", "modified", "delete"));
  // No suffix is expected even though reports are switched on: a run without files writes none.
  EXPECT_EQ(wait_for_job().message, "0 deleted \u00b7 0 skipped \u00b7 0 failed");
}

TEST_F(CleanupTest, FilesCleanupQuarantinesTheSelectionAndPurgeDeletesIt) {
  // The last id has no row. It drops out of the summary and the result, but the label further down
  // still counts it and says 3.
  const std::vector<std::int64_t> ids = {file_id("unique.txt"), file_id("keep.txt"), 999999};
  const auto summary = service().files_cleanup_summary(ids);
  EXPECT_EQ(summary["count"], 2);
  EXPECT_EQ(summary["total_bytes"], 8 + 12);

  service().set_report_options(false, std::nullopt);
  // Neither file has to be a duplicate: unique.txt has no second copy and is quarantined all the
  // same.
  ASSERT_TRUE(service().start_files_cleanup(ids, "quarantine"));
  JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "dupaction");
  EXPECT_EQ(s.label, "Quarantining 3 file(s)");
  EXPECT_EQ(s.phase, "quarantine");
  EXPECT_EQ(s.message, "2 quarantined");
  EXPECT_FALSE(fs::exists(mount_ / "unique.txt"));
  EXPECT_EQ(csv_reports(), 0);

  const auto batches = service().quarantine_batches();
  ASSERT_EQ(batches.size(), 1u);
  // T, because a flat selection is recorded with the reason "temp".
  EXPECT_EQ(batches[0]["source"], "T");
  EXPECT_EQ(batches[0]["files"], 2);
  EXPECT_EQ(batches[0]["bytes"], 20);
  const std::string batch = batches[0]["batch"];

  ASSERT_TRUE(service().start_purge_quarantine(batch));
  s = wait_for_job();
  EXPECT_EQ(s.kind, "purge");
  EXPECT_EQ(s.label, "Deleting quarantined files");
  EXPECT_EQ(s.phase, "purge");
  EXPECT_EQ(s.message, "2 deleted \u00b7 0 failed");
  EXPECT_FALSE(fs::exists(service().quarantine_dir() / batch / "Box" / "unique.txt"));
  // Purged files are no longer open moves, so their batch leaves the list.
  EXPECT_TRUE(service().quarantine_batches().empty());
}

// Writes audit rows by hand, with no files behind them, because reasons, groups and times must be
// chosen freely to cover the grouping rules.
TEST_F(CleanupTest, QuarantineBatchesGroupByBatchLatestFirst) {
  const std::string q = (service().quarantine_dir()).string();
  struct Row {
    std::string dst;
    std::optional<std::int64_t> group;
    std::optional<std::string> reason;
    std::int64_t size;
    std::string created;
  };
  // The first two rows share a batch and must add up to 2 files, 15 bytes and the earlier time,
  // 00:00:01. The next three test the source: "temp" gives T, no reason and no group gives T, a
  // group without a reason gives D. The last lies outside the quarantine and must not appear,
  // although its date would put it on top.
  const std::vector<Row> rows = {
      {q + "/20240101-000000/Box/a", 7, "dupes", 10, "2024-01-01T00:00:09Z"},
      {q + "/20240101-000000/Box/b", 7, "dupes", 5, "2024-01-01T00:00:01Z"},
      {q + "/20240102-000000/Box/c", std::nullopt, "temp", 3, "2024-01-02T00:00:00Z"},
      {q + "/20240103-000000/Box/d", std::nullopt, std::nullopt, 4, "2024-01-03T00:00:00Z"},
      {q + "/20240104-000000/Box/e", 9, std::nullopt, 6, "2024-01-04T00:00:00Z"},
      {(root_ / "elsewhere/f").string(), 7, "dupes", 100, "2024-02-01T00:00:00Z"},
  };
  service().with_repos([&rows](db::RepositoryBundle& repos) {
    for (const Row& r : rows) {
      const std::int64_t id = repos.file_actions.record("quarantine", std::nullopt, r.group, "/src",
                                                        r.dst, r.size, "done", r.reason);
      // record takes no time argument, so the wanted one is written over the row afterwards.
      repos.db.execute("UPDATE file_actions SET created_at = ? WHERE id = ?", r.created, id);
    }
    // Without the commit another connection would not see the rows.
    repos.db.commit();
  });
  const auto batches = service().quarantine_batches();
  // Fatal on purpose: the loop below indexes batches and must not run past its end.
  ASSERT_EQ(batches.size(), 4u);
  const std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::string>>
      expected = {
          {"20240104-000000", "D", 1, 6, "2024-01-04T00:00:00Z"},
          {"20240103-000000", "T", 1, 4, "2024-01-03T00:00:00Z"},
          {"20240102-000000", "T", 1, 3, "2024-01-02T00:00:00Z"},
          {"20240101-000000", "D", 2, 15, "2024-01-01T00:00:01Z"},
      };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [batch, source, files, bytes, when] = expected[i];
    EXPECT_EQ(batches[i]["batch"], batch);
    EXPECT_EQ(batches[i]["source"], source) << batch;
    EXPECT_EQ(batches[i]["files"], files) << batch;
    EXPECT_EQ(batches[i]["bytes"], bytes) << batch;
    EXPECT_EQ(batches[i]["when"], when) << batch;
  }
}

// Wiping the inventory forgets the audit trail, except what an open quarantine batch needs to
// go back (or be deleted): the batch stays listed and restores byte for byte afterwards.
TEST_F(CleanupTest, WipeKeepsOpenQuarantineBatchesRestorable) {
  service().set_report_options(false, std::nullopt);
  const std::string unique_path = (mount_ / "unique.txt").string();
  // A settled history first: quarantine one file and bring it back.
  ASSERT_TRUE(service().start_files_cleanup({file_id("unique.txt")}, "quarantine"));
  wait_for_job();
  // Only one batch is open at this point, so the first entry is the right one.
  ASSERT_TRUE(service().start_restore_quarantine(service().quarantine_batches()[0]["batch"]));
  wait_for_job();
  ASSERT_TRUE(fs::exists(unique_path));
  // Then the open batch: the newer copy of the pair.
  ASSERT_TRUE(service().start_cleanup("exact", "quarantine"));
  wait_for_job();
  ASSERT_FALSE(fs::exists(mount_ / "sub/copy.txt"));
  ASSERT_EQ(service().quarantine_batches().size(), 1u);
  ASSERT_EQ(count("SELECT COUNT(*) FROM file_actions"), 3);  // quarantine, restore, quarantine

  ASSERT_TRUE(service().start_wipe_inventory());
  const JobState s = wait_for_job();
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives"), 0);
  // Only the open quarantine move is left, without its link to the wiped file row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_actions"), 1);
  // An open move is one with reversed_at still empty. The settled pair from the start of the test
  // must be gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_actions WHERE action = 'quarantine' AND"
                  " reversed_at IS NULL AND file_id IS NULL"),
            1);
  const auto batches = service().quarantine_batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["files"], 1);

  // The files and drives tables are empty now, so the restore has to manage with the audit row and
  // the quarantined file.
  ASSERT_TRUE(service().start_restore_quarantine(batches[0]["batch"]));
  EXPECT_EQ(wait_for_job().message, "1 restored \u00b7 0 skipped \u00b7 0 failed");
  std::ifstream in(mount_ / "sub/copy.txt", std::ios::binary);
  // The empty braces stand for the end iterator, so the whole file is read and compared.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "same content");
  EXPECT_TRUE(service().quarantine_batches().empty());
}

// Occupies the job runner with a harmless job and checks that the start calls are turned down at
// once.
TEST_F(CleanupTest, JobsAreRefusedWhileAnotherRuns) {
  // Atomic because the job's thread reads it while the test's thread sets it. The job uses it by
  // reference, so the test must wait for the job's end before leaving.
  std::atomic<bool> release{false};
  ASSERT_TRUE(service().jobs().start("wipe", "Blocking",
                                     [&](db::Database&, SharedJobState&, const StopTest&) {
                                       while (!release)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                     }));
  EXPECT_FALSE(service().start_cleanup("exact", "delete"));
  EXPECT_FALSE(service().start_files_cleanup({file_id("keep.txt")}, "delete"));
  EXPECT_FALSE(service().start_duplicate_action());
  EXPECT_FALSE(service().start_restore_quarantine("20240101-000000"));
  EXPECT_FALSE(service().start_purge_quarantine());
  EXPECT_FALSE(service().start_duplicate_detection());
  EXPECT_FALSE(service().start_detect_dupes());
  EXPECT_FALSE(service().start_media_extraction());
  // Has to be set before waiting, or the blocking job would never finish.
  release = true;
  wait_for_job();
  // The refused delete jobs were not queued either: after the blocker ends, the copy is still
  // there.
  EXPECT_TRUE(fs::exists(mount_ / "sub/copy.txt"));
}

}  // namespace
}  // namespace pilvar::services

// The service's jobs run through the real job runner: scans, drive removal and database
// maintenance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "pilvar/services/app_service.h"
#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;
using test::ServiceTest;

// Drives the service through its real job runner against folders written to a temporary data area,
// then checks three things: the final job state, the rows left in the database and sometimes the
// files on disk. Jobs are asynchronous, so a test starts one, waits for it to finish and only then
// counts rows. Tests that need a job to be still running start their own blocking one, held by an
// atomic flag that the test releases. The two texts here are compared in full, so a change of
// wording in the service has to be repeated in them.
constexpr const char* SCAN_FAILED =
    "Scan failed \u2014 the folder couldn't be read (missing, unmounted, or busy). Your "
    "inventory was left unchanged; try scanning again.";

// The verb tells the two cases apart: "add" for a folder that had never been scanned, "read" for
// one already in the inventory.
std::string unreadable(const std::string& verb, const std::string& names) {
  return "Couldn't " + verb + " " + names +
         " \u2014 the folder is unreadable, often a macOS permission block. Grant Pilvar "
         "access under System Settings \u203a Privacy & Security \u203a Files and Folders (or "
         "Full Disk Access), then try again.";
}

TEST_F(ServiceTest, ScanJobRecordsTheFolderAndItsFilesArePagedByTheBrowser) {
  // The sizes run from 100 to 104 bytes, all different, so the order by size is fixed and the
  // first and last rows can be named.
  for (int i = 0; i < 5; ++i) write_file("Photos/img" + std::to_string(i) + ".jpg", 100 + i);
  const std::int64_t id = scan_folder("Photos", "Photos");
  const JobState s = service().job_state();
  EXPECT_EQ(s.kind, "scan");
  EXPECT_EQ(s.label, "Scanning Photos");
  EXPECT_EQ(s.message, "Scan complete");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(service().get_drive(id)->last_scan_id, service().recent_scans(1).at(0).id);

  BrowseRequest req;
  req.page_size = 2;
  // Far past the end on purpose: 5 rows at 2 a page make 3 pages, numbered from 0, so page 99 is
  // pulled back to page 2, which starts at offset 4 and holds one row.
  req.page = 99;
  nlohmann::ordered_json page = service().browse_files(req);
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["pages"], 3);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["offset"], 4);
  ASSERT_EQ(page["rows"].size(), 1u);
  // Largest first: the last page holds the smallest file.
  EXPECT_EQ(page["rows"][0]["name"], "img0.jpg");
  // The expected path goes through canonical() because the temporary folder may itself be reached
  // through a symbolic link.
  EXPECT_EQ(page["rows"][0]["abs_path"], (fs::canonical(data_ / "Photos") / "img0.jpg").string());

  req.page = 0;
  // Only one scan has run, so limiting the list to the last scan must still find all five files.
  req.scan_scope = "last";
  page = service().browse_files(req);
  EXPECT_EQ(page["rows"][0]["name"], "img4.jpg");
  EXPECT_EQ(page["total"], 5);

  req.search = "nothing-like-this";
  page = service().browse_files(req);
  EXPECT_EQ(page["total"], 0);
  // An empty result still counts as one page, number 0, so a pager has a valid page to show.
  EXPECT_EQ(page["pages"], 1);
  EXPECT_EQ(page["page"], 0);
  EXPECT_TRUE(page["rows"].empty());
}

TEST_F(ServiceTest, StartingWhileAJobRunsIsRefusedAndChangesNothing) {
  write_file("A/a.txt", 1);
  // Registering adds the drive row but no scan session, which is why the counts at the end expect
  // one drive and no sessions.
  const std::int64_t id = service().register_path((data_ / "A").string()).value();
  std::atomic<bool> release{false};
  // The blocking job holds the runner until the flag is set. It captures the flag by reference, so
  // the test has to release it and wait for the job before the flag goes out of scope.
  ASSERT_TRUE(service().jobs().start("wipe", "Blocking",
                                     [&](db::Database&, SharedJobState& st, const StopTest&) {
                                       st.set_message("holding");
                                       while (!release)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                     }));
  EXPECT_FALSE(service().start_scan(id, (data_ / "A").string(), "A"));
  EXPECT_FALSE(service().start_scan_many({{id, (data_ / "A").string(), "A", true}}));
  EXPECT_FALSE(service().start_delete_drive(id, "A"));
  EXPECT_FALSE(service().start_wipe_inventory());
  // The refused starts must not overwrite the state of the job that is running.
  EXPECT_EQ(service().job_state().label, "Blocking");
  release = true;
  wait_for_job();
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives"), 1);
}

TEST_F(ServiceTest, IncrementalScanOfAMissingFolderFailsAndKeepsTheInventory) {
  write_file("Disk/a.txt", 1);
  write_file("Disk/b.txt", 2);
  const std::int64_t id = scan_folder("Disk", "Disk");
  // Taken before the folder is deleted, since canonical() fails on a path that does not exist.
  const std::string root = fs::canonical(data_ / "Disk").string();
  fs::remove_all(data_ / "Disk");
  ASSERT_TRUE(service().start_scan(id, root, "Disk"));
  const JobState s = wait_for_job();
  EXPECT_EQ(s.error, SCAN_FAILED);
  EXPECT_EQ(s.message, SCAN_FAILED);
  // A root that cannot be read must not be taken for an empty folder, or both files would be
  // marked as gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE is_present = 1"), 2);
}

TEST_F(ServiceTest, ScanManyReportsUnreadableFoldersByWhetherTheyWereNew) {
  write_file("One/a.txt", 1);
  write_file("Two/b.txt", 1);
  write_file("Old/c.txt", 1);
  const std::int64_t old_id = scan_folder("Old", "Old");
  const std::string one = fs::canonical(data_ / "One").string();
  const std::string two = fs::canonical(data_ / "Two").string();
  const std::string old_root = fs::canonical(data_ / "Old").string();
  const std::int64_t one_id = service().register_path(one).value();
  const std::int64_t two_id = service().register_path(two).value();
  // Removed after registration, so the drive has a row but its first scan finds nothing to read.
  fs::remove_all(data_ / "Two");

  // One good folder and one missing folder in the same batch: the message names only the one that
  // failed, and the good one keeps its row.
  ASSERT_TRUE(service().start_scan_many({{one_id, one, "One", true}, {two_id, two, "Two", true}}));
  JobState s = wait_for_job();
  EXPECT_EQ(s.label, "Scanning 2 folders");
  EXPECT_EQ(s.message, unreadable("add", "Two"));
  EXPECT_EQ(s.error, s.message);
  EXPECT_FALSE(service().get_drive(two_id).has_value());  // never scanned: removed
  EXPECT_TRUE(service().get_drive(one_id).has_value());

  // This folder was scanned at the start of the test, so the same failure now has to keep its row
  // and use the other verb.
  fs::remove_all(data_ / "Old");
  // Both entries carry true as their last value, so what decides between removing and keeping a
  // drive is whether it had been scanned before, not this flag.
  ASSERT_TRUE(
      service().start_scan_many({{one_id, one, "One", true}, {old_id, old_root, "Old", true}}));
  s = wait_for_job();
  EXPECT_EQ(s.message, unreadable("read", "Old"));
  EXPECT_TRUE(service().get_drive(old_id).has_value());  // scanned before: kept

  ASSERT_TRUE(service().start_scan_many({{one_id, one, "One", false}}));
  s = wait_for_job();
  EXPECT_EQ(s.label, "Scanning 1 folder");
  EXPECT_EQ(s.message, "Scan complete");
  // An empty batch starts no job at all.
  EXPECT_FALSE(service().start_scan_many({}));
}

TEST_F(ServiceTest, ScanWithIncludePathsIsLabelledWithTheFolderCount) {
  write_file("Vol/A/a.txt", 1);
  write_file("Vol/B/b.txt", 1);
  write_file("Vol/C/c.txt", 1);
  const std::string root = fs::canonical(data_ / "Vol").string();
  const std::int64_t id = service().register_path(root).value();
  // Two of the three subfolders are passed, so the label counts 2 and only the files of A and B
  // are recorded; c.txt must stay out.
  ASSERT_TRUE(service().start_scan(id, root, "Vol", true, {root + "/A", root + "/B"}));
  const JobState s = wait_for_job();
  EXPECT_EQ(s.label, "Scanning Vol (2 folders)");
  EXPECT_EQ(s.message, "Scan complete");
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(ServiceTest, DeleteDriveRemovesItsRowsAndEmptiedDuplicateGroups) {
  write_file("A/same.txt", 10);
  write_file("A/twin.txt", 10);
  write_file("B/same.txt", 10);
  const std::int64_t a = scan_folder("A", "A");
  const std::int64_t b = scan_folder("B", "B");
  std::int64_t only_a = 0, across = 0;
  // The groups are written directly, so the test does not depend on a duplicate search. One lies
  // wholly inside drive A, the other spans both drives.
  service().with_repos([&](db::RepositoryBundle& repos) {
    const auto fa = repos.files.present_for_drives({a});
    const auto fb = repos.files.present_for_drives({b});
    only_a =
        repos.duplicates.create_group("exact", "h1", {*fa[0].id, *fa[1].id}, {10, 10}, fa[0].id);
    across =
        repos.duplicates.create_group("exact", "h2", {*fa[0].id, *fb[0].id}, {10, 10}, fa[0].id);
    // The removal job works through another connection, so the groups have to be committed before
    // it starts.
    repos.db.commit();
  });

  ASSERT_TRUE(service().start_delete_drive(a, "A"));
  const JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "delete");
  EXPECT_EQ(s.label, "Removing A");
  EXPECT_EQ(s.message, "Removed 'A' from the inventory");
  EXPECT_FALSE(service().get_drive(a).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = " + std::to_string(a)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE drive_id = " + std::to_string(a)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM duplicate_groups WHERE id = " + std::to_string(only_a)), 0);
  // The spanning group stays even though only one of its two members is left; just the group with
  // no members goes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM duplicate_groups WHERE id = " + std::to_string(across)), 1);
  EXPECT_TRUE(fs::exists(data_ / "A" / "same.txt"));  // files on disk stay
}

TEST_F(ServiceTest, CancelledDriveRemovalSaysSomeItemsMayRemain) {
  write_file("A/a.txt", 1);
  // The cancel lands before the worker's first stop test unless the whole job finishes
  // first (it must open its own connection before that); retry the rare lost race.
  bool stopped = false;
  // Each attempt scans again, because a removal that won the race has taken the drive with it.
  for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
    const std::int64_t a = scan_folder("A", "A");
    ASSERT_TRUE(service().start_delete_drive(a, "A"));
    service().cancel_job();
    const JobState s = wait_for_job();
    EXPECT_EQ(s.error, std::nullopt);
    // The job finished before the cancel reached it, which is a valid outcome but proves nothing
    // here.
    if (s.message == "Removed 'A' from the inventory") continue;
    EXPECT_EQ(s.message, "Stopped removing 'A' \u2014 some items may remain");
    EXPECT_TRUE(service().get_drive(a).has_value());
    stopped = true;
  }
  // Fails if all five attempts lost the race, so the test cannot pass without having seen a
  // cancelled removal.
  EXPECT_TRUE(stopped);
}

TEST_F(ServiceTest, DeleteAllDrivesEmptiesTheInventory) {
  write_file("A/a.txt", 1);
  write_file("B/b.txt", 1);
  scan_folder("A", "A");
  scan_folder("B", "B");
  ASSERT_TRUE(service().start_delete_all_drives());
  const JobState s = wait_for_job();
  EXPECT_EQ(s.label, "Removing all folders");
  EXPECT_EQ(s.message, "Removed all folders from the inventory");
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(ServiceTest, ClearScanHistoryKeepsFilesButForgetsSessions) {
  write_file("A/a.txt", 1);
  write_file("A/b.txt", 1);
  const std::int64_t a = scan_folder("A", "A");
  // A file deleted between two scans gives the history a change to forget; without it the later
  // check for zero changes would prove nothing.
  fs::remove(data_ / "A" / "b.txt");
  scan_folder("A", "A");  // records a `removed` change
  ASSERT_GT(count("SELECT COUNT(*) FROM file_changes"), 0);
  ASSERT_TRUE(service().start_clear_scan_history());
  const JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "clear_history");
  EXPECT_EQ(s.message, "Scan history cleared");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_changes"), 0);
  // Both rows remain, the one of the deleted file included, since clearing the history does not
  // touch the files table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
  // The drive must not keep pointing at a session that has been deleted.
  EXPECT_EQ(service().get_drive(a)->last_scan_id, std::nullopt);
}

TEST_F(ServiceTest, WipeInventoryEmptiesEveryInventoryTableButKeepsLibraries) {
  write_file("A/a.jpg", 10);
  scan_folder("A", "A");
  // A library and a meta value are planted by hand as the things a wipe has to leave alone.
  service().with_repos([](db::RepositoryBundle& repos) {
    repos.db.execute(
        "INSERT INTO libraries (name, path, strategy, dedupe, created_at, updated_at) "
        "VALUES ('Master', '/lib', 'smart', 1, 'now', 'now')");
    repos.db.commit();
    repos.db.set_meta("marker", "kept");
  });
  ASSERT_TRUE(service().start_wipe_inventory());
  const JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "wipe");
  EXPECT_EQ(s.message, "Inventory wiped \u2014 the database is empty");
  // The table name is added to each failure message, as the loop would otherwise not show which
  // table still had rows.
  for (const char* table : {"drives", "files", "folders", "scan_sessions", "recommendations",
                            "duplicate_groups", "media_metadata", "file_actions"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM libraries"), 1);
  EXPECT_EQ(service().with_repos([](db::RepositoryBundle& r) { return r.db.get_meta("marker"); }),
            "kept");
}

TEST_F(ServiceTest, JobControlForwardsToTheRunner) {
  std::atomic<bool> release{false};
  ASSERT_TRUE(service().jobs().start("scan", "Holding",
                                     [&](db::Database&, SharedJobState&, const StopTest& stop) {
                                       // The loop ends on either signal, so a forced stop can end
                                       // the job while the flag is still unset.
                                       while (!release) {
                                         if (stop()) return;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                       }
                                     }));
  service().toggle_pause();
  EXPECT_TRUE(service().is_paused());
  service().toggle_pause();
  EXPECT_FALSE(service().is_paused());
  EXPECT_TRUE(service().force_stop_job());
  // A job that obeys its stop test is ended without leaving the runner in need of a restart.
  EXPECT_FALSE(service().job_needs_restart());
  EXPECT_EQ(service().job_state().message, "Operation stopped");
  release = true;
}

}  // namespace
}  // namespace pilvar::services

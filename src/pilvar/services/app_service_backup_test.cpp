/*
 * Runs the backup features of the service over a small scanned tree: roles, coverage, sync and the
 * integrity check. Each test first calls make_locations, which scans both folders and keeps the
 * ids that the role calls need. Long work runs as a job, so a test starts it, waits with
 * wait_for_job and only then reads the message, the disk or the audit rows.
 */
#include <fstream>

#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;

class BackupServiceTest : public test::ServiceTest {
 protected:
  // A master with three files, an empty onsite backup folder, a manifest path of the test's
  // own and a stand-in offsite script that only reports how it was called.
  void make_locations() {
    write_file("photos/a.jpg", 10);
    write_file("photos/sub/b.jpg", 20);
    write_file("photos/c.jpg", 30);
    // No file is written here, so the folder has to be made by hand before it can be scanned.
    fs::create_directories(data_ / "backup");
    master_ = scan_folder("photos", "Photos");
    onsite_ = scan_folder("backup", "Backup");
    // The unnamed stream is destroyed at the end of the statement, so the script is complete on
    // disk before a job can run it.
    std::ofstream(data_ / "offsite.sh") << "echo \"offsite called $*\"\n";
    service().settings().set_offsite_sync_script((data_ / "offsite.sh").string());
    service().settings().set_offsite_manifest_path((data_ / "manifest.json").string());
    ASSERT_TRUE(service().set_location_role(onsite_, "onsite_backup"));
  }
  std::int64_t master_ = 0, onsite_ = 0;
};

TEST_F(BackupServiceTest, RolesArePersistedAndUnknownCodesIgnored) {
  make_locations();
  EXPECT_FALSE(service().set_location_role(master_, "cloud"));
  reopen();
  EXPECT_EQ(service().location_role(onsite_), backup::LocationRole::onsite_backup);
  EXPECT_EQ(service().location_role(master_), backup::LocationRole::master);
  EXPECT_TRUE(service().set_location_role(onsite_, "master"));
  // Master is the default role and is stored as no entry at all, so going back to it empties the
  // map.
  EXPECT_TRUE(service().settings().location_roles().empty());
}

TEST_F(BackupServiceTest, CoverageThenDryRunThenRealSyncReachesFullCoverage) {
  make_locations();
  EXPECT_EQ(service().last_coverage(), nullptr);
  ASSERT_TRUE(service().start_backup_coverage());
  // Nothing has been copied yet, so the three master files are the three gaps checked below.
  EXPECT_EQ(wait_for_job().message, "0% backed up onsite");
  ASSERT_NE(service().last_coverage(), nullptr);
  EXPECT_EQ(service().last_coverage()->gap_file_ids.size(), 3u);

  const backup::SyncPlan plan = service().sync_plan();
  ASSERT_EQ(plan.onsite.size(), 1u);
  // The master keeps its folder name below the onsite root, so photos lands in backup/photos.
  EXPECT_EQ(plan.onsite[0].dest, (data_ / "backup" / "photos").string());
  EXPECT_EQ(plan.offsite_script, (data_ / "offsite.sh").string());

  ASSERT_TRUE(service().start_synchronize(true));
  EXPECT_EQ(wait_for_job().message, "Dry run complete — nothing written");
  EXPECT_FALSE(fs::exists(data_ / "backup" / "photos"));

  ASSERT_TRUE(service().start_synchronize(false));
  const JobState done = wait_for_job();
  EXPECT_EQ(done.message, "Synchronized") << done.error.value_or("");
  EXPECT_TRUE(fs::exists(data_ / "backup" / "photos" / "sub" / "b.jpg"));
  const nlohmann::ordered_json audit = service().file_actions_recent();
  ASSERT_EQ(audit.size(), 1u);  // the dry run left no row
  EXPECT_EQ(audit[0]["action"], "mirror");
  EXPECT_EQ(audit[0]["status"], "mirrored");
  const auto report = service().last_coverage();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->master_files, 3);
  EXPECT_EQ(report->backed_up, 3);
}

TEST_F(BackupServiceTest, UnpluggedMasterMakesTheSyncSayItHadProblems) {
  make_locations();
  fs::remove_all(data_ / "photos");
  fs::create_directories(data_ / "photos");  // the empty folder an unplugged disk leaves
  ASSERT_TRUE(service().start_synchronize(false));
  const JobState done = wait_for_job();
  // rfind with position 0 is a starts-with test, which leaves the wording of the reason open.
  EXPECT_EQ(done.message.rfind("Synchronized with problems: photos (refused:", 0), 0u)
      << done.message;
  EXPECT_FALSE(fs::exists(data_ / "backup" / "photos"));
}

TEST_F(BackupServiceTest, IntegrityJobAndItsReads) {
  make_locations();
  ASSERT_TRUE(service().start_verify_integrity());
  // A first run has nothing to compare with: the three files become the baseline and none counts
  // as ok.
  EXPECT_EQ(wait_for_job().message, "No corruption found · 0 ok · 3 baselined · 0 unreadable");
  EXPECT_EQ(service().integrity_summary()["baseline_files"], 3);
  EXPECT_TRUE(service().integrity_issues().empty());
  // Large counts get a thousands separator, and a nonzero skipped count adds a part that the job
  // message above does not have.
  EXPECT_EQ(PilvarService::_integrity_message(2, 1234, 0, 1, 5),
            "2 CORRUPTED · 1,234 ok · 0 baselined · 1 unreadable · 5 skipped (not connected)");
}

}  // namespace
}  // namespace pilvar::services

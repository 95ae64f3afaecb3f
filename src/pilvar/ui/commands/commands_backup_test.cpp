// `verify`, `coverage`, `role` and `sync` run as whole commands over a temporary inventory.
#include <fstream>

#include "pilvar/ui/commands/commands_test_fixture.h"

namespace pilvar::commands {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::CliTest;

// Rewrites the file with other bytes of the same size and puts its modification time back:
// what silent corruption looks like to the inventory.
void corrupt(const fs::path& p) {
  // Read before the rewrite, which would replace it. The temporary stream closes at the end of its
  // statement, so the time put back afterwards is not overwritten by a late flush.
  const fs::file_time_type mtime = fs::last_write_time(p);
  const auto size = static_cast<std::size_t>(fs::file_size(p));
  std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(size, 'y');
  fs::last_write_time(p, mtime);
}

class BackupCliTest : public CliTest {
 protected:
  // Backup settings of the test's own: no manifest (offsite not tracked) and a stand-in
  // offsite script, so a sync never starts the bundled one.
  void own_backup_settings() {
    // The manifest path is set but no file is written there, and that is what makes coverage
    // report offsite as not tracked.
    std::ofstream(data_ / "offsite.sh") << "echo offsite called\n";
    service().settings().set_offsite_sync_script((data_ / "offsite.sh").string());
    service().settings().set_offsite_manifest_path((data_ / "manifest.json").string());
    service().settings().save();
  }
};

// The first run has nothing to compare with, so all three files count as baselined and none as ok.
// After one file is altered, the same three split into 1 corrupted and 2 ok. The later runs check
// that a path argument narrows both the report and the exit status, and that a path containing
// ".." still finds its registered location.
TEST_F(BackupCliTest, VerifyFindsACorruptedFileAndSaysSoInItsStatus) {
  write_file("photos/a.jpg", 10);
  write_file("photos/sub/b.jpg", 20);
  write_file("other/c.txt", 5);
  expect_all({
      {{"scan", at("photos")}, EXIT_OK},
      {{"scan", at("other")}, EXIT_OK},
      // The first run stores the reference hashes.
      {{"verify"},
       EXIT_OK,
       {"Verifying integrity of every location\u2026\n",
        "  No corruption found \u00b7 0 ok \u00b7 3 baselined \u00b7 0 unreadable\n",
        "  Corrupted ..... 0\n  Unreadable .... 0\n"}},
  });
  corrupt(data_ / "photos/sub/b.jpg");
  expect_all({
      {{"verify"},
       EXIT_PROBLEMS,
       {"  1 CORRUPTED \u00b7 2 ok \u00b7 0 baselined \u00b7 0 unreadable\n",
        "  Corrupted ..... 1\n",
        "  ! corrupted   " + at("photos/sub/b.jpg") + "  (20 B)\n"}},
      // Limited to one location, the report covers that location only.
      {{"verify", at("other")},
       EXIT_OK,
       {"Verifying integrity of 1 location(s)\u2026\n", "  Corrupted ..... 0\n"}},
      {{"verify", data_.string() + "/photos/../photos"}, EXIT_PROBLEMS, {"  Corrupted ..... 1\n"}},
      // Bad input: nothing runs.
      {{"verify", at("nowhere")},
       EXIT_USAGE,
       {},
       {"Not a registered location: " + at("nowhere") + "\n", "    " + at("photos") + "  (photos)\n"}},
      {{"verify", "--fast"}, EXIT_USAGE, {}, {"pilvar verify: error: "}},
  });
}

// The deleted file is still in the inventory, so the run counts 1 baselined and 1 unreadable. The
// headline says no corruption was found, yet the status is EXIT_PROBLEMS, because unreadable files
// count as problems too.
TEST_F(BackupCliTest, VerifyCountsAFileGoneSinceTheScanAsUnreadable) {
  const fs::path gone = write_file("photos/gone.jpg", 10);
  write_file("photos/ok.jpg", 12);
  expect({{"scan", at("photos")}, EXIT_OK});
  const std::string shown = at("photos/gone.jpg");
  fs::remove(gone);
  expect({{"verify"},
          EXIT_PROBLEMS,
          {"  No corruption found \u00b7 0 ok \u00b7 1 baselined \u00b7 1 unreadable\n",
           "  Unreadable .... 1\n", "  ! unreadable  " + shown + "\n"}});
}

// Follows one inventory from empty to two locations, so the order of the steps matters: the same
// photos path is refused before its scan and accepted after it. The word "cloud" is turned down
// with the command line's own error text, not with the "Unknown role" message of cmd_role.
TEST_F(BackupCliTest, RolesAreListedShownAndSetOnRegisteredLocationsOnly) {
  write_file("photos/a.jpg", 10);
  fs::create_directories(data_ / "backup");
  expect_all({
      {{"role"}, EXIT_OK, {"  No location is registered yet; add one with: pilvar scan PATH\n"}},
      {{"role", at("photos"), "onsite"},
       EXIT_USAGE,
       {},
       {"Not a registered location: " + at("photos") + "\n",
        "  No location is registered yet; add one with: pilvar scan PATH\n"}},
      {{"scan", at("photos")}, EXIT_OK},
      {{"scan", at("backup")}, EXIT_OK},
      {{"role", at("backup"), "onsite"}, EXIT_OK, {"  onsite   " + at("backup") + "  (backup)\n"}},
      {{"role", at("photos")}, EXIT_OK, {"  master   " + at("photos") + "  (photos)\n"}},
      {{"role"},
       EXIT_OK,
       {"  onsite   " + at("backup") + "  (backup)\n", "  master   " + at("photos") + "  (photos)\n"}},
      {{"role", at("backup"), "cloud"}, EXIT_USAGE, {}, {"pilvar role: error: "}},
      {{"role", at("backup") + "/missing", "offsite"},
       EXIT_USAGE,
       {},
       {"Not a registered location: ", "  Registered locations:\n"}},
      {{"role", at("photos"), "offsite"}, EXIT_OK, {"  offsite  " + at("photos")}},
      {{"role", at("photos"), "master"}, EXIT_OK, {"  master   " + at("photos")}},
  });
  // Photos went to offsite and back to master, and no entry for it is left: master is what a
  // location has when nothing is stored. The entry that remains belongs to the backup folder,
  // which has to be first in the list for this to hold.
  EXPECT_EQ(service().settings().location_roles(),
            (LocationRoles{{std::to_string(service().list_drives()[0].id.value_or(0)), "onsite_backup"}}));
}

// Before a role is set, all four files are masters. Making the backup folder onsite leaves 3, of
// which a.jpg is covered by a copy with the same content under another name: 1 of 3 is 33.3%. The
// gaps are b.jpg and c.jpg, 20 + 30 = 50 bytes.
TEST_F(BackupCliTest, CoverageReportsPercentagesGapsAndMissingOnsiteRole) {
  own_backup_settings();
  write_file("photos/a.jpg", 10);
  write_file("photos/b.jpg", 20);
  write_file("photos/c.jpg", 30);
  write_file("backup/copy-of-a.jpg", 10);  // a's content under another name
  expect_all({
      {{"scan", at("photos")}, EXIT_OK},
      {{"scan", at("backup")}, EXIT_OK},
      // Both are masters until one is made the onsite backup.
      {{"coverage"},
       EXIT_OK,
       {"  Master files ....... 4\n",
        "  ! No location is an onsite backup; set one with: pilvar role PATH onsite\n"}},
      {{"role", at("backup"), "onsite"}, EXIT_OK},
      {{"coverage"},
       EXIT_OK,
       {"Checking backup coverage\u2026\n", "  33% backed up onsite\n",
        "  Master files ....... 3\n", "  Backed up onsite ... 1  (33.3%)\n",
        "  Offsite ............ not tracked (no offsite manifest)\n",
        "  Gaps ............... 2 file(s) \u00b7 50 B\n", "  Not protected:\n",
        "    photos: b.jpg  (20 B; onsite no)\n", "    photos: c.jpg  (30 B; onsite no)\n"}},
      {{"coverage", "extra"}, EXIT_USAGE, {}, {"pilvar coverage: error: "}},
  });
  // Runs once more to check that a text is absent: the hint about the missing onsite role must go
  // away once a location has that role.
  const CliRun r = cli({"coverage"});
  EXPECT_EQ(r.out.find("No location is an onsite backup"), std::string::npos) << r.out;
}

// Goes through the flag combinations first and the real run last, since the later steps need the
// mirror which that run creates.
TEST_F(BackupCliTest, SyncShowsThePlanAndWritesOnlyWithApplyAndYes) {
  own_backup_settings();
  write_file("photos/a.jpg", 10);
  write_file("photos/sub/b.jpg", 20);
  fs::create_directories(data_ / "backup");
  // The mirror goes into a photos folder below the backup location, not into its root.
  const std::string mirror =
      "  mirror photos: " + at("photos") + "/ \u2192 " + at("backup") + "/photos/\n";
  expect_all({
      {{"scan", at("photos")}, EXIT_OK},
      {{"scan", at("backup")}, EXIT_OK},
      {{"role", at("backup"), "onsite"}, EXIT_OK},
      {{"sync"},
       EXIT_OK,
       {"Backup synchronisation plan:\n", mirror,
        "  offsite script: " + (data_ / "offsite.sh").string() + "\n",
        "  (dry run \u2014 add: --apply --yes  to synchronise)\n"}},
      {{"sync", "--apply"}, EXIT_USAGE, {mirror, "  Refusing to write to backup locations without --yes.\n"}},
      {{"sync", "--yes"}, EXIT_OK, {"(dry run"}},
  });
  // Neither the dry runs nor the refused --apply may have created the destination.
  EXPECT_FALSE(fs::exists(data_ / "backup" / "photos"));

  expect({{"sync", "--apply", "--yes"}, EXIT_OK, {"Synchronising\u2026\n", "  Synchronized\n"}});
  EXPECT_TRUE(fs::exists(data_ / "backup" / "photos" / "sub" / "b.jpg"));
  EXPECT_TRUE(fs::exists(data_ / "backup" / "photos" / "a.jpg"));

  // The master is unplugged (its empty mount folder stays): the mirror is refused, and the
  // run that could not protect it fails.
  fs::remove_all(data_ / "photos");
  // An empty source mirrored as it stands could empty the backup, so the plan has to refuse it.
  // The dry run still ends with success, while the applied run reports the refused pair and fails.
  fs::create_directories(data_ / "photos");
  expect_all({
      {{"sync"}, EXIT_OK, {"  ! Skipped photos: "}},
      {{"sync", "--apply", "--yes"},
       EXIT_FAILED,
       {"  ! Skipped photos: ", "  Synchronized with problems: photos (refused:"}},
  });
  // The copy from the earlier run must survive the refused one.
  EXPECT_TRUE(fs::exists(data_ / "backup" / "photos" / "sub" / "b.jpg"));
}

// A configured script that does not exist is shown as none, and no location is onsite, so the plan
// holds no work. The command then succeeds without --yes, because an empty plan is noticed before
// confirmation is demanded.
TEST_F(BackupCliTest, SyncWithNothingToMirrorOrRunDoesNothing) {
  service().settings().set_offsite_sync_script((data_ / "no-such-script.sh").string());
  service().settings().save();
  write_file("photos/a.jpg", 10);
  expect_all({
      {{"scan", at("photos")}, EXIT_OK},
      {{"sync", "--apply"}, EXIT_OK, {"  offsite script: none\n", "  Nothing to do.\n"}},
  });
}

}  // namespace
}  // namespace pilvar::commands

/*
 * Tests planning and mirroring on real folders in a temporary directory, with the real rsync and
 * bash. The SyncTest fixture makes drives, builds plans and runs them; the tests then compare the
 * folders, the messages and the outcome with what the plan promised. Several tests run a first
 * mirror so that its marker is in place for a second one. The RunStream tests call run_stream
 * directly and cover stopping, exit codes and the cleaning of output text.
 */
#include "pilvar/backup/sync.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pilvar/backup/run_stream.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::backup {
namespace {

namespace fs = std::filesystem;

// Volumes of a test: no folder has a volume identity.
class NoVolumes : public platform::Volumes {
 public:
  std::vector<fs::path> volume_roots() const override { return {}; }
  std::optional<platform::VolumeSpace> space(const fs::path&) const override { return {}; }
  // The drives made by the fixture carry no identity either, so expected and found identity are
  // both empty.
  std::optional<std::string> volume_uuid(const fs::path&) const override { return {}; }
  bool is_removable(const fs::path&) const override { return false; }
  std::string boot_volume_label() const override { return "Computer"; }
};

// Creates the parent folders and replaces an existing file, so tests can name a deep path straight
// away.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A missing file reads as an empty string, so a comparison with expected content fails instead of
// throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SyncTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  // Creates the mount folder, so the drive counts as present. The identity follows from the id,
  // which lets a drive made again with the same id recognise its old marker. With the default of 0
  // files an empty source is not refused.
  PlanDrive drive(std::int64_t id, const std::string& label, const fs::path& mount,
                  std::int64_t files = 0) {
    fs::create_directories(mount);
    return PlanDrive{id, label, mount.string(), std::nullopt, "ident-" + std::to_string(id), files};
  }
  SyncPlan plan(const std::vector<PlanDrive>& drives, const LocationRoles& roles,
                std::optional<std::string> script = std::nullopt) {
    return build_plan(drives, roles, script, volumes_);
  }
  // Progress stays unset, which run_sync allows, and messages are dropped when no list is given.
  SyncOutcome run(const SyncPlan& p, bool dry_run, std::vector<std::string>* messages = nullptr,
                  std::function<bool()> cancelled = {}) {
    SyncCallbacks cb;
    cb.message = [&](const std::string& m) {
      if (messages) messages->push_back(m);
    };
    cb.cancelled = std::move(cancelled);
    return run_sync(p, dry_run, cb, volumes_);
  }

  test_support::TempDir dir_{"sync"};
  NoVolumes volumes_;
};

TEST(SyncNames, LabelDirAndRsyncArguments) {
  EXPECT_EQ(label_dir("Photos"), "Photos");
  EXPECT_EQ(label_dir("Work/Docs"), "Work_Docs");
  EXPECT_EQ(label_dir("   "), "folder");
  EXPECT_EQ(label_dir("  a/b  "), "a_b");
  EXPECT_EQ(rsync_args("/Volumes/Photos///", "/Volumes/Backup/Photos", true),
            (std::vector<std::string>{"rsync", "-a", "--delete", "-v", "-n",
                                      "--filter=P /.pilvar-mirror", "/Volumes/Photos/",
                                      "/Volumes/Backup/Photos/"}));
  // The seven are rsync, -a, --delete, -v, the filter, source and destination; -n is absent
  // without a dry run.
  EXPECT_EQ(rsync_args("/a", "/b/", false).size(), 7u);
}

TEST_F(SyncTest, PlanWarningsTargetsAndScript) {
  const PlanDrive m = drive(1, "Photos", root() / "photos");
  const PlanDrive b1 = drive(2, "Backup A", root() / "ba");
  const PlanDrive b2 = drive(3, "Backup B", root() / "bb");
  PlanDrive unmounted{4, "Nowhere", std::nullopt, std::nullopt, "x", 0};

  // No role is given for the drive, and it still counts as a master: the warning about missing
  // masters does not appear.
  SyncPlan none = plan({m}, {});
  EXPECT_TRUE(none.onsite.empty());
  EXPECT_FALSE(none.actionable());
  EXPECT_EQ(none.warnings, (std::vector<std::string>{
                               "No folder tagged 'Onsite backup' — onsite mirror skipped.",
                               "No offsite backup script found — offsite leg skipped."}));

  write(root() / "script.sh", "echo hi\n");
  // Roles are keyed by the drive id as text. Both backups are tagged, and the first in the list,
  // "ba", becomes the target without a warning about the second.
  SyncPlan two = plan({m, b1, b2, unmounted}, {{"2", "onsite_backup"}, {"3", "onsite_backup"}},
                      (root() / "script.sh").string());
  ASSERT_EQ(two.onsite.size(), 1u);  // the master without a mount path has no pair
  EXPECT_EQ(two.onsite[0].dest, (root() / "ba" / "Photos").string());
  EXPECT_EQ(two.offsite_script, (root() / "script.sh").string());
  EXPECT_TRUE(two.warnings.empty());

  // The script path names no file, so the plan drops it rather than failing later in the run.
  SyncPlan no_master = plan({b1}, {{"2", "onsite_backup"}}, (root() / "missing.sh").string());
  EXPECT_EQ(no_master.warnings.front(), "No folders tagged Master — nothing to mirror.");
  EXPECT_FALSE(no_master.offsite_script);
}

TEST_F(SyncTest, RefusesWhatWouldDeleteTheWrongFiles) {
  const LocationRoles onsite = {{"9", "onsite_backup"}};
  const PlanDrive backup = drive(9, "Backup", root() / "backup");

  // An unplugged source: its mount folder is empty while the inventory lists files.
  const PlanDrive empty = drive(1, "Unplugged", root() / "unplugged", 120);
  // Two labels that meet case-insensitively.
  const PlanDrive upper = drive(2, "Photos", root() / "p1");
  const PlanDrive lower = drive(3, "photos", root() / "p2");
  write(root() / "p1" / "a.jpg", "a");
  write(root() / "p2" / "b.jpg", "b");
  // A destination that already holds someone else's files.
  const PlanDrive work = drive(4, "Work", root() / "work");
  write(root() / "work" / "w.txt", "w");
  write(root() / "backup" / "Work" / "unrelated.txt", "keep me");

  SyncPlan p = plan({backup, empty, upper, lower, work}, onsite);
  std::vector<std::string> dests;
  for (const RsyncPair& pair : p.onsite) dests.push_back(pair.dest);
  // Both colliding masters get their id as a suffix, and the pairs keep the order of the drives.
  EXPECT_EQ(dests, (std::vector<std::string>{(root() / "backup" / "Photos_2").string(),
                                             (root() / "backup" / "photos_3").string()}));
  ASSERT_EQ(p.refused.size(), 2u);
  EXPECT_EQ(p.refused[0].label, "Unplugged");
  EXPECT_NE(p.refused[0].reason.find("is empty but the inventory lists 120 files"),
            std::string::npos);
  EXPECT_EQ(p.refused[1].label, "Work");
  EXPECT_NE(p.refused[1].reason.find("not the mirror of Work"), std::string::npos);

  // A real run mirrors the good pairs, leaves the unrelated folder alone, and says so.
  std::vector<std::string> messages;
  // The refused pairs never reach rsync; they only show up as problems in the outcome.
  SyncOutcome out = run(p, false, &messages);
  EXPECT_EQ(out.mirrored, 2);
  EXPECT_EQ(read(root() / "backup" / "Photos_2" / "a.jpg"), "a");
  EXPECT_EQ(read(root() / "backup" / "photos_3" / "b.jpg"), "b");
  EXPECT_EQ(read(root() / "backup" / "Work" / "unrelated.txt"), "keep me");
  EXPECT_FALSE(fs::exists(root() / "backup" / "Work" / "w.txt"));
  const std::string msg = sync_final_message(out, false);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(msg.rfind("Synchronized with problems: Unplugged (refused:", 0), 0u) << msg;
  EXPECT_NE(msg.find("Work (refused:"), std::string::npos);

  // The marker survives the mirror's --delete, so the next run knows the folder.
  fs::remove(root() / "p1" / "a.jpg");
  write(root() / "p1" / "c.jpg", "c");
  // Only one master is called Photos now, so its name carries no suffix. That folder does not
  // exist yet and is therefore accepted.
  SyncPlan again = plan({backup, upper}, onsite);
  ASSERT_EQ(again.onsite.size(), 1u);
  EXPECT_EQ(again.onsite[0].dest, (root() / "backup" / "Photos").string());
  // With both masters back, the names are "Photos_2" and "photos_3" again. These folders hold
  // files by now, so only their markers let the pairs through.
  SyncPlan both = plan({backup, upper, lower}, onsite);
  EXPECT_EQ(run(both, false).mirrored, 2);
  // The file was removed from the master, so --delete must remove the copy, while the marker
  // beside it has to stay.
  EXPECT_FALSE(fs::exists(root() / "backup" / "Photos_2" / "a.jpg"));
  EXPECT_TRUE(fs::exists(root() / "backup" / "Photos_2" / std::string(MIRROR_MARKER)));
}

TEST_F(SyncTest, MissingRootAndNestingAreRefused) {
  const PlanDrive m = drive(1, "Photos", root() / "photos");
  write(root() / "photos" / "a", "a");
  // The backup disk is unplugged: its folder is gone. Nothing may be created in its place.
  PlanDrive gone{2, "Backup", (root() / "gone").string(), std::nullopt, "g", 10};
  // The missing drive is built by hand, since drive() would create its folder. Its root warning
  // comes first because pairs refused for a bad root add none of their own.
  SyncPlan p = plan({m, gone}, {{"2", "onsite_backup"}});
  EXPECT_TRUE(p.onsite.empty());
  ASSERT_EQ(p.refused.size(), 1u);
  EXPECT_NE(p.warnings.front().find("is not there"), std::string::npos);
  // The plan holds no accepted pair, so the run only reports the refusal and must not create the
  // folder.
  run(p, false);
  EXPECT_FALSE(fs::exists(root() / "gone"));

  // The onsite root inside a master.
  const PlanDrive inner = drive(3, "Inner", root() / "photos" / "backup");
  // The backup folder was created below "photos", so mirroring would copy the backup into itself.
  SyncPlan nested = plan({m, inner}, {{"3", "onsite_backup"}});
  EXPECT_TRUE(nested.onsite.empty());
  ASSERT_EQ(nested.refused.size(), 1u);
  EXPECT_NE(nested.refused[0].reason.find("inside the master folder"), std::string::npos);
}

// rsync fails a pair when the destination cannot be changed: an immutable file there
// (root), or an unreadable source file (other users).
bool make_pair_fail(const fs::path& src_file, const fs::path& dest_file) {
  write(dest_file, "stale");
  // The immutable flag keeps rsync from deleting the surplus file. Setting it needs special rights
  // and a file system that supports it, hence the fallback below.
  if (std::system(("chattr +i '" + dest_file.string() + "' 2>/dev/null").c_str()) == 0) return true;
  fs::remove(dest_file);
  ::chmod(src_file.c_str(), 0);
  // Root can read a file even with mode 0, so for root this way of failing does not work and the
  // test is skipped.
  return ::geteuid() != 0;
}

TEST_F(SyncTest, FailingPairIsReportedAndTheNextOneStillRuns) {
  const PlanDrive backup = drive(9, "Backup", root() / "backup");
  const PlanDrive a = drive(1, "A", root() / "a");
  const PlanDrive b = drive(2, "B", root() / "b");
  write(root() / "a" / "x", "x");
  write(root() / "b" / "y", "y");
  const LocationRoles roles = {{"9", "onsite_backup"}};
  // This first run puts the markers in place. Without it, the stale file planted in "A" would get
  // the pair refused before rsync even starts.
  SyncPlan first = plan({backup, a, b}, roles);
  ASSERT_EQ(run(first, false).mirrored, 2);
  const fs::path stuck = root() / "backup" / "A" / "stale";
  if (!make_pair_fail(root() / "a" / "x", stuck)) GTEST_SKIP() << "cannot make rsync fail here";
  // Added after the first run, so finding it in the backup proves that B was mirrored again after
  // A had failed.
  write(root() / "b" / "z", "z");
  std::vector<std::string> messages;
  SyncOutcome out = run(plan({backup, a, b}, roles), false, &messages);
  // Clears the flag before the checks, as an immutable file would keep the temporary directory
  // from being removed.
  std::system(("chattr -i '" + stuck.string() + "' 2>/dev/null").c_str());
  EXPECT_EQ(out.mirrored, 1);
  // 23 is rsync's code for a partial transfer.
  EXPECT_EQ(out.problems, (std::vector<std::string>{"A (rsync exit 23)"}));
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), "rsync exit 23 for A") != messages.end());
  EXPECT_EQ(read(root() / "backup" / "B" / "z"), "z");
  EXPECT_EQ(sync_final_message(out, false), "Synchronized with problems: A (rsync exit 23)");
}

TEST_F(SyncTest, DryRunWritesNothing) {
  const PlanDrive backup = drive(9, "Backup", root() / "backup");
  const PlanDrive a = drive(1, "A", root() / "a");
  write(root() / "a" / "x", "x");
  // The script prints its arguments, which makes the --dry-run passed to it visible among the
  // messages.
  write(root() / "script.sh", "echo \"args: $*\"\n");
  SyncPlan p = plan({backup, a}, {{"9", "onsite_backup"}}, (root() / "script.sh").string());
  std::vector<std::string> messages;
  SyncOutcome out = run(p, true, &messages);
  EXPECT_TRUE(out.problems.empty());
  // A dry run skips prepare_destination, so not even the empty folder or its marker may appear.
  EXPECT_FALSE(fs::exists(root() / "backup" / "A"));
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), "offsite: args: --dry-run") !=
              messages.end());
  EXPECT_EQ(sync_final_message(out, true), "Dry run complete — nothing written");
}

TEST_F(SyncTest, StoppingWhileRsyncPrints) {
  const PlanDrive backup = drive(9, "Backup", root() / "backup");
  const PlanDrive a = drive(1, "A", root() / "a");
  // So many files keep rsync -v printing long after the third line, leaving it something to be
  // stopped in.
  for (int i = 0; i < 3000; ++i) write(root() / "a" / ("f" + std::to_string(i)), "x");
  SyncPlan p = plan({backup, a}, {{"9", "onsite_backup"}});
  int lines = 0;
  std::vector<std::string> messages;
  SyncCallbacks cb;
  cb.message = [&](const std::string& m) {
    // Counts rsync's own lines only; "Mirroring A → onsite" does not begin with the prefix.
    if (m.rfind("A: ", 0) == 0) ++lines;
  };
  // Turns true during the run, once three lines have arrived, so the stop hits a running rsync and
  // not the check before the pair.
  cb.cancelled = [&] { return lines >= 3; };
  SyncOutcome out = run_sync(p, false, cb, volumes_);
  EXPECT_TRUE(out.cancelled);
  EXPECT_LT(lines, 3000);
}

TEST(RunStream, StopsASilentToolAndItsChildrenOnATimer) {
  test_support::TempDir dir("stream");
  const fs::path pidfile = dir.path() / "child.pid";
  const auto begin = std::chrono::steady_clock::now();
  const auto stop_at = begin + std::chrono::milliseconds(300);
  // bash starts a background sleep, stores its process id and waits without printing. With no
  // output to react to, the stop function must be asked on a timer.
  const int code = run_stream(
      {"bash", "-c", "sleep 60 & echo $! > '" + pidfile.string() + "'; wait"}, {},
      [&] { return std::chrono::steady_clock::now() >= stop_at; });
  EXPECT_EQ(code, -1);
  // The sleep lasts 60 seconds, so returning within 10 shows that the stop requested after 300 ms
  // ended the tool.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  const pid_t child = std::atoi(read(pidfile).c_str());
  // An empty or missing pid file gives 0, and kill with 0 would address the test's own process
  // group.
  ASSERT_GT(child, 0);
  // The background child was in the tool's group: it is gone too.
  bool gone = false;
  // Signal 0 only asks whether the process exists. A killed process stays visible until it is
  // reaped, so the loop allows up to 100 × 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(RunStream, LinesExitCodesAndInvalidText) {
  std::vector<std::string> lines;
  const int code = run_stream({"bash", "-c", "printf 'one  \\n\\n\\xff\\xfeabc\\ntwo'; exit 7"},
                              [&](const std::string& l) { lines.push_back(l); }, {});
  EXPECT_EQ(code, 7);
  // Trailing spaces are cut, the empty line is dropped, each invalid byte becomes one U+FFFD, and
  // the last line arrives without a newline. The literal is split before "abc" because those
  // letters would otherwise be read as further hex digits.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "\xEF\xBF\xBD\xEF\xBF\xBD" "abc", "two"}));
  // A program that cannot be started throws, unlike one that runs and fails, which returns its
  // exit code.
  EXPECT_THROW(run_stream({"/no/such/tool"}, {}, {}), std::runtime_error);
  EXPECT_TRUE(on_search_path("bash"));
  EXPECT_FALSE(on_search_path("no-such-tool-here"));
  // The complete "é" is kept, while the lone first byte at the end becomes one replacement
  // character.
  EXPECT_EQ(valid_utf8("caf\xC3\xA9 \xC3"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace pilvar::backup

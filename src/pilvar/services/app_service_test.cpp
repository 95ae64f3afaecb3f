/*
 * Checks how the service starts when its inventory is new, left behind, held by another writer or
 * read-only, and then its folder, volume, message and statistics functions. Tests on the fixture
 * work through service() with real folders under root_ and data_; the static ones call formatting
 * and path functions directly. FakeVolumes and a recording launcher replace the machine's volumes
 * and file opener. In the start-up tests the order matters: what the first service holds or has
 * released decides what the next one may do. Tests that change an environment variable put it back
 * at their end.
 */
#include "pilvar/services/app_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

#include "pilvar/inventory/scanner.h"
#include "pilvar/platform/volumes.h"
#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;
using test::ServiceTest;
using ::testing::ElementsAre;

// Volumes as a test describes them: every root shares one space figure unless listed.
class FakeVolumes : public platform::Volumes {
 public:
  // The service gets a pointer to this object, so a test can change these fields between two calls
  // and the next call sees the change.
  std::vector<fs::path> roots;
  std::map<std::string, platform::VolumeSpace> spaces;
  std::set<std::string> removable;

  std::vector<fs::path> volume_roots() const override { return roots; }
  std::optional<platform::VolumeSpace> space(const fs::path& p) const override {
    // Keys are compared as plain strings, so a test must list a volume in the very spelling the
    // service asks for, such as "/".
    auto it = spaces.find(p.string());
    if (it != spaces.end()) return it->second;
    // Total comes first, then free space: an unlisted volume is 500 of 1000 used.
    return platform::VolumeSpace{1000, 500};
  }
  std::optional<std::string> volume_uuid(const fs::path& p) const override {
    // Built from the folder name alone, so it is the same on each call, and two roots need
    // different names to get different ids.
    return "uuid-" + p.filename().string();
  }
  bool is_removable(const fs::path& p) const override { return removable.count(p.string()) > 0; }
  std::string boot_volume_label() const override { return "Computer"; }
};

TEST_F(ServiceTest, ConstructionCreatesTheDatabaseAndInterruptsOrphanedScans) {
  const fs::path db_path = root_ / "support" / "pilvar.db";
  std::int64_t running_id = 0, completed_id = 0;
  service().with_repos([&](db::RepositoryBundle& repos) {
    db::Drive d;
    d.identity_hash = "x";
    d.label = "X";
    const std::int64_t drive = repos.drives.upsert(d).id.value();
    // One session stays as created and the other is finished, so the test can tell marking the
    // orphan from marking everything.
    running_id = repos.scans.create(drive, "/x", "incremental").id.value();
    completed_id = repos.scans.create(drive, "/x", "incremental").id.value();
    repos.scans.finish(completed_id, "completed");
  });
  EXPECT_TRUE(fs::exists(db_path));

  reopen();
  service().with_repos([&](db::RepositoryBundle& repos) {
    const db::ScanSession orphan = repos.scans.get(running_id).value();
    EXPECT_EQ(orphan.status, "interrupted");
    // Interrupting a session also gives it an end time, not just a new status.
    EXPECT_TRUE(orphan.completed_at.has_value());
    EXPECT_EQ(repos.scans.get(completed_id)->status, "completed");
  });
}

// Another process is simulated by a second service in this one: the inventory lock is a
// flock, which belongs to each open of the lock file, so the two conflict as processes do.
TEST_F(ServiceTest, OnlyTheHolderOfTheInventoryMarksScansInterrupted) {
  std::int64_t live_id = 0;
  service().with_repos([&](db::RepositoryBundle& repos) {
    db::Drive d;
    d.identity_hash = "x";
    d.label = "X";
    // The session is left running while its service stays open, which is what a live scan looks
    // like to another process.
    live_id = repos.scans.create(repos.drives.upsert(d).id.value(), "/x", "full").id.value();
  });
  EXPECT_TRUE(service().holds_inventory());
  auto status = [&] {
    return service().with_repos(
        [&](db::RepositoryBundle& repos) { return repos.scans.get(live_id)->status; });
  };
  {
    // Asking for write access is not enough: the first service still has the lock, so this one
    // must leave the running session alone.
    PilvarService second(std::nullopt, {}, InventoryAccess::write);
    PilvarService reader(std::nullopt, {}, InventoryAccess::read);
    EXPECT_FALSE(second.holds_inventory());
    EXPECT_FALSE(reader.holds_inventory());
    EXPECT_EQ(status(), "running") << "a second process took a live scan for a crashed one";
  }
  // Once the first process is gone, the next writer knows the session was left behind.
  service().close();
  EXPECT_FALSE(service().holds_inventory());
  // Built only after close() gave up the inventory; any earlier it would be one more service
  // without the lock, and the session would stay "running".
  PilvarService next(std::nullopt, {}, InventoryAccess::write);
  EXPECT_TRUE(next.holds_inventory());
  next.with_repos([&](db::RepositoryBundle& repos) {
    EXPECT_EQ(repos.scans.get(live_id)->status, "interrupted");
  });
}

TEST_F(ServiceTest, StartingBesideABusyWriterNeitherWritesNorFails) {
  // Creates the database and then lets go of it, so the open transaction below is the only thing
  // in the way of the new services.
  service();
  service_.reset();
  // Another process in the middle of a write transaction holds the file's write lock.
  db::Database writer(root_ / "support" / "pilvar.db");
  // IMMEDIATE takes SQLite's write lock at once instead of at the first write.
  writer.execute_script("BEGIN IMMEDIATE");
  writer.execute("INSERT INTO settings (key, value) VALUES ('pending', 'x')");
  for (InventoryAccess access : {InventoryAccess::read, InventoryAccess::write}) {
    // An optional lets the constructor run inside the assertion while the object lives on for the
    // check below. It is destroyed at the end of each round, so the reader is gone before the
    // writer starts.
    std::optional<PilvarService> other;
    ASSERT_NO_THROW(other.emplace(std::nullopt, ServiceEnvironment{}, access))
        << (access == InventoryAccess::read ? "reader" : "writer");
    // Reading works beside the open transaction, and no drive was ever registered.
    EXPECT_EQ(other->dashboard()["drive_count"], 0);
  }
  writer.rollback();
}

// Runs `body` where the inventory file cannot be written: in a child that drops to an
// unprivileged user when the tests run as root (who may write any file), in this process
// otherwise. Returns body's result, or -1 when the child died.
int run_without_write_access(const std::function<int()>& body) {
  // File permissions already bind an ordinary user, so only root needs the child process.
  if (::geteuid() != 0) return body();
  // Output still in the buffer would be copied into the child and could be printed twice.
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const uid_t nobody = 65534;
    // The group has to go first, because after setuid the process may no longer change it. Code 90
    // differs from the values the test body below returns, so a failed drop can be told apart.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  // A child ended by a signal has no exit status and counts as -1.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  // An exit status keeps only the low eight bits, so body has to return a value from 0 to 255.
  return WEXITSTATUS(status);
}

TEST_F(ServiceTest, AReadOnlyInventoryServesReadersAndStartsWithoutWriting) {
  const fs::path support = root_ / "support";
  service().with_repos([&](db::RepositoryBundle& repos) {
    db::Drive d;
    d.identity_hash = "x";
    d.label = "X";
    // A session left running makes a writer's start-up want to change the file.
    repos.scans.create(repos.drives.upsert(d).id.value(), "/x", "full");
  });
  // The service closes before the permissions change, so the ones started below have to open the
  // file under the new rights.
  service_.reset();
  // The folders stay open to everyone (so the reader can make the WAL index); only the
  // inventory file is read-only.
  fs::permissions(root_, fs::perms::all);
  fs::permissions(support, fs::perms::all);
  // The owner loses write access too, which is what makes the test work when it runs without the
  // child process.
  fs::permissions(support / "pilvar.db",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // A gtest failure inside the child would not reach the parent's results, so each check returns
  // its own number and the parent compares that with 0.
  const int result = run_without_write_access([] {
    try {
      for (InventoryAccess access : {InventoryAccess::read, InventoryAccess::write}) {
        PilvarService s(std::nullopt, {}, access);
        if (!s.inventory_read_only()) return 2;
        if (s.dashboard()["drive_count"] != 1) return 3;
        // Still "running", since a writer that cannot change the file cannot mark the session as
        // interrupted.
        if (s.recent_scans().at(0).status != "running") return 4;
      }
      return 0;
    } catch (const std::exception& e) {
      // Only a number gets back to the parent, so the reason for an exception is printed here.
      std::fprintf(stderr, "read-only start failed: %s\n", e.what());
      return 10;
    }
  });
  EXPECT_EQ(result, 0);
}

TEST_F(ServiceTest, RegisterPathAcceptsOnlyExistingFolders) {
  const fs::path file = write_file("Photos/a.jpg", 10);
  EXPECT_EQ(service().register_path(file.string()), std::nullopt);
  EXPECT_EQ(service().register_path((data_ / "missing").string()), std::nullopt);

  const std::optional<std::int64_t> id = service().register_path((data_ / "Photos").string());
  ASSERT_TRUE(id.has_value());
  // A trailing slash must lead to the existing entry and its id, not to a second drive; the count
  // at the end confirms it.
  EXPECT_EQ(service().register_path((data_ / "Photos").string() + "/"), id);  // same folder

  const db::Drive drive = service().get_drive(*id).value();
  // The test folder may itself be reached through a symbolic link, so the expected path is
  // resolved first.
  const fs::path canonical = fs::canonical(data_ / "Photos");
  EXPECT_EQ(drive.label, "Photos");
  EXPECT_EQ(drive.fs_type, "folder");
  EXPECT_EQ(drive.mount_path, canonical.string());
  inventory::DiscoveredDrive basis;
  // Fixes what a folder's identity is made from: "path:" plus the canonical path. With another
  // basis, folders already registered would no longer match their stored hash.
  basis.identity_basis = "path:" + canonical.string();
  EXPECT_EQ(drive.identity_hash, basis.identity_hash());
  EXPECT_EQ(service().list_drives().size(), 1u);
}

TEST_F(ServiceTest, DiscoverAndRegisterAddsOnlyNewMountPaths) {
  FakeVolumes volumes;
  volumes.roots = {data_ / "DiskA", data_ / "DiskB"};
  service(ServiceEnvironment{&volumes, {}});
  // The result counts new entries only: two at first, none on a repeat, then one for DiskC.
  EXPECT_EQ(service().discover_and_register(), 2);
  EXPECT_EQ(service().discover_and_register(), 0);
  volumes.roots.push_back(data_ / "DiskC");
  EXPECT_EQ(service().discover_and_register(), 1);
  EXPECT_EQ(service().list_drives().size(), 3u);
  // The boot volume is listed by discover() but not registered by default.
  EXPECT_EQ(service().discover().front().mount_path, fs::path("/"));
}

TEST_F(ServiceTest, ConnectedDevicesPutFixedVolumesFirstAndRoundHalvesToEven) {
  FakeVolumes volumes;
  // In plain byte order "Beta" would come before "alpha", so this pair shows that case is ignored.
  const fs::path a = data_ / "alpha", b = data_ / "Beta";
  volumes.roots = {a, b};
  volumes.removable = {a.string(), b.string()};
  // Used space is total less free, 200 - 197 = 3. Both halves are needed: rounding half up would
  // also give 2 here, but 1 instead of 0 for the next volume.
  volumes.spaces["/"] = {200, 197};         // 1.5 % -> 2
  volumes.spaces[a.string()] = {200, 199};  // 0.5 % -> 0
  // A total of zero must not be divided by.
  volumes.spaces[b.string()] = {0, 0};      // no capacity: 0 %
  service(ServiceEnvironment{&volumes, {}});
  const nlohmann::ordered_json devices = service().connected_devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["name"], "Computer");
  EXPECT_EQ(devices[0]["percent"], 2);
  EXPECT_EQ(devices[0]["used"], 3);
  EXPECT_EQ(devices[0]["removable"], false);
  EXPECT_EQ(devices[1]["name"], "alpha");  // by lower-case name
  EXPECT_EQ(devices[1]["percent"], 0);
  EXPECT_EQ(devices[2]["name"], "Beta");
  EXPECT_EQ(devices[2]["percent"], 0);
  EXPECT_EQ(devices[2]["total"], 0);
}

TEST(PilvarServiceStatic, BootVolumeAndHomeFolderTests) {
  struct Case {
    const char* path;
    bool boot;
    bool home;
  } cases[] = {
      {"/", true, false},
      {"/System/Volumes/Data", true, false},
      {"/Users", false, true},
      {"/Users/alex", false, true},
      {"/Users/alex/", false, true},
      {"/Users/alex/Pictures", false, false},
      {"", false, false},
      {"/Volumes/Disk", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PilvarService::is_boot_volume(c.path), c.boot) << c.path;
    EXPECT_EQ(PilvarService::is_home_dir(c.path), c.home) << c.path;
  }
  // The user's own home folder counts wherever it lives; its subfolders do not.
  const char* saved = std::getenv("HOME");
  // Copied because the setenv call below may invalidate the pointer getenv returned.
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("HOME", "/srv/people/me/", 1);
  // HOME was set with a trailing slash, which must not prevent the match.
  EXPECT_TRUE(PilvarService::is_home_dir("/srv/people/me"));
  EXPECT_TRUE(PilvarService::is_home_dir("~"));
  EXPECT_FALSE(PilvarService::is_home_dir("/srv/people/me/Pictures"));
  EXPECT_FALSE(PilvarService::is_home_dir("/srv/people"));
  // A variable that was unset before is removed again, not left behind as an empty string.
  if (saved != nullptr) {
    ::setenv("HOME", old.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(PilvarServiceStatic, GroupDigits) {
  // Covers the step from three digits to four, a full leading group, and a minus sign that must
  // not count as a digit.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},         {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"},
      {-1234, "-1,234"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(group_digits(n), text);
}

TEST(PilvarServiceStatic, ScanDoneMessage) {
  // The last two arguments can be left out, which means no unreadable folders and no clause about
  // them.
  EXPECT_EQ(PilvarService::_scan_done_message(1, 0), "Scan complete");
  EXPECT_EQ(PilvarService::_scan_done_message(3, 0), "Scanned 3 folders");
  EXPECT_EQ(PilvarService::_scan_done_message(3, 7),
            "Scanned 3 folders \u00b7 skipped 7 online-only cloud file(s) (not downloaded)");
  EXPECT_EQ(PilvarService::_scan_done_message(1, 1234),
            "Scan complete \u00b7 skipped 1,234 online-only cloud file(s) (not downloaded)");
  EXPECT_EQ(PilvarService::_scan_done_message(1, 0, 1, "Photos/locked"),
            "Scan complete \u00b7 1 folder(s) could not be read and were kept as they were "
            "(Photos/locked)");
  // With more than one unreadable folder the path is followed by an ellipsis; the single one above
  // has none.
  EXPECT_EQ(PilvarService::_scan_done_message(2, 0, 3, "A/x"),
            "Scanned 2 folders \u00b7 3 folder(s) could not be read and were kept as they were "
            "(A/x, \u2026)");
}

TEST(PilvarServiceStatic, ApplyScanProgressShowsOnlyTheWalkAsDeterminate) {
  // The same figures serve all cases, so only the phase decides whether they reach the bar.
  inventory::ScanProgress p;
  p.files_seen = 1500;
  p.total_files = 20000;
  // Sizes are in steps of 1024: 2048 bytes show as 2.0 KB.
  p.bytes_seen = 2048;
  p.total_bytes_est = 3 * 1024 * 1024;
  struct Case {
    const char* phase;
    const char* current_path;
    std::int64_t done, total;
    const char* message;
  } cases[] = {
      {"scanning", "", 1500, 20000, "[1/2] A: 1,500 of 20,000 files \u00b7 2.0 KB of 3.0 MB"},
      {"finalizing", "recording changes", 0, 0,
       "[1/2] A: finishing up \u2014 recording changes\u2026"},
      {"finalizing", "", 0, 0, "[1/2] A: finishing up \u2014 updating the index\u2026"},
      {"counting", "", 0, 0, "[1/2] A: measuring\u2026 20,000 files (3.0 MB) so far"},
  };
  for (const Case& c : cases) {
    SharedJobState state;
    // Starts from leftover values, so the zeros expected below prove that the call resets them.
    state.set_progress(7, 9);
    p.phase = c.phase;
    p.current_path = c.current_path;
    PilvarService::_apply_scan_progress(state, p, "[1/2] A: ");
    const JobState s = state.snapshot();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.done_units, c.done) << c.phase;
    EXPECT_EQ(s.total_units, c.total) << c.phase;
    EXPECT_EQ(s.message, c.message);
  }
}

TEST_F(ServiceTest, ListSubfoldersKeepsRealFoldersThatTheIgnoreRulesKeep) {
  for (const char* dir : {"Alpha/x", "beta", ".hidden", "@eaDir", "Gamma/link-only"}) {
    fs::create_directories(data_ / "root" / dir);
  }
  write_file("root/file.txt", 1);
  // Leaves Gamma empty, so that the link made next is its only entry.
  fs::remove(data_ / "root" / "Gamma" / "link-only");
  // A link to a folder is not a child folder, hence the 0 for Gamma below; zlink is left out of
  // the list for the same reason.
  fs::create_directory_symlink(data_ / "root" / "Alpha", data_ / "root" / "Gamma" / "to-alpha");
  fs::create_directory_symlink(data_ / "root" / "Alpha", data_ / "root" / "zlink");
  const std::int64_t id = service().register_path((data_ / "root").string()).value();

  // Flattens each entry to "name|rel|has_children" so one comparison covers all three fields and
  // the order.
  auto names = [](const nlohmann::ordered_json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
      out.push_back(e["name"].get<std::string>() + "|" + e["rel"].get<std::string>() + "|" +
                    (e["has_children"].get<bool>() ? "1" : "0"));
    }
    return out;
  };
  // Sorted without regard to case; byte order would put beta after Gamma.
  EXPECT_THAT(names(service().list_subfolders(id)),
              ElementsAre("Alpha|Alpha|1", "beta|beta|0", "Gamma|Gamma|0"));
  // rel counts from the drive's root, not from the folder asked about, so it can be passed
  // straight back as the next argument.
  EXPECT_THAT(names(service().list_subfolders(id, "Alpha")), ElementsAre("x|Alpha/x|0"));
  // Paths that climb out of the drive, a plain file and an unknown drive id all give an empty
  // list, not an exception.
  EXPECT_TRUE(service().list_subfolders(id, "../").empty());
  EXPECT_TRUE(service().list_subfolders(id, "Alpha/../..").empty());
  EXPECT_TRUE(service().list_subfolders(id, "file.txt").empty());
  EXPECT_TRUE(service().list_subfolders(id + 100).empty());
}

TEST_F(ServiceTest, RevealInFinderStartsTheOpenerWithAnArgumentVector) {
  std::vector<std::vector<std::string>> calls;
  bool launch_ok = true;
  // launch_ok is captured by reference, so setting it to false later makes the same launcher fail.
  service(ServiceEnvironment{nullptr, [&](const std::vector<std::string>& argv) {
                               calls.push_back(argv);
                               return launch_ok;
                             }});
  // The spaces and the semicolon would split this name in a shell command; it has to arrive as one
  // unchanged argument.
  const fs::path file = write_file("Docs/a b; rm -rf x.txt", 3);
  EXPECT_TRUE(service().reveal_in_finder((data_ / "Docs").string()));
  EXPECT_TRUE(service().reveal_in_finder(file.string()));
  EXPECT_FALSE(service().reveal_in_finder((data_ / "missing").string()));
  launch_ok = false;
  EXPECT_FALSE(service().reveal_in_finder(file.string()));
#ifdef __APPLE__
  // On macOS the opener is told to select the file itself; elsewhere the folder that holds it is
  // opened.
  const std::vector<std::string> expected_file = {"open", "-R", file.string()};
#else
  const std::vector<std::string> expected_file = {"xdg-open", (data_ / "Docs").string()};
#endif
  // Four calls but three launches: the missing path is turned down before the launcher is reached.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], expected_file);
  EXPECT_EQ(calls[0].back(), (data_ / "Docs").string());
}

TEST_F(ServiceTest, DatabaseStatsCountRowsAndMeasureTheFile) {
  write_file("A/one.txt", 5);
  write_file("A/sub/two.txt", 5);
  scan_folder("A", "A");
  const nlohmann::ordered_json stats = service().database_stats();
  EXPECT_EQ(stats["drives"], 1);
  EXPECT_EQ(stats["files"], 2);
  // The scanned folder A counts along with its subfolder.
  EXPECT_EQ(stats["folders"], 2);
  EXPECT_EQ(stats["scans"], 1);
  EXPECT_EQ(stats["duplicate_groups"], 0);
  EXPECT_EQ(stats["file_actions"], 0);
  // The main file is only a lower bound, which leaves room for other database files in the figure.
  EXPECT_GE(stats["size_bytes"].get<std::int64_t>(),
            static_cast<std::int64_t>(fs::file_size(root_ / "support" / "pilvar.db")));
}

TEST_F(ServiceTest, ReadClosesItsConnectionAlsoWhenTheReadFails) {
  EXPECT_THROW(service()._read([](db::RepositoryBundle& repos) -> int {
    // Preparing the statement already throws because the table does not exist, so the return below
    // only serves the lambda's int result.
    repos.db.prepare("SELECT * FROM no_such_table");
    return 0;
  }),
               db::DatabaseError);
  // A second read after the failed one must still work, here on an inventory without drives.
  EXPECT_EQ(
      service()._read([](db::RepositoryBundle& repos) { return repos.drives.list_all().size(); }),
      0u);
}

TEST(PilvarServiceEnv, ServerModeFollowsPilvarUi) {
  const char* old = std::getenv("PILVAR_UI");
  // Kept as a string, since the setenv calls below can overwrite what old points to.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PILVAR_UI", "web", 1);
  EXPECT_TRUE(PilvarService::is_server_mode());
  ::setenv("PILVAR_UI", "desktop", 1);
  EXPECT_FALSE(PilvarService::is_server_mode());
  ::unsetenv("PILVAR_UI");
  EXPECT_FALSE(PilvarService::is_server_mode());
  // Nothing to do when the variable was unset at the start, as the last step has just removed it.
  if (saved) ::setenv("PILVAR_UI", saved->c_str(), 1);
}

}  // namespace
}  // namespace pilvar::services

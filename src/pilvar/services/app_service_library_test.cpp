/*
 * Runs the library functions of the service against real folders and a real database: creating,
 * building, browsing, re-filing, merging and deleting libraries, and taking over items recorded
 * before any library existed. Files are written and scanned first, because a build copies from the
 * scanned inventory. Builds, merges and deletions run as jobs, so a test calls wait_for_job()
 * before it reads their results.
 */
#include <fstream>

#include "pilvar/library/builder.h"
#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services::test {
namespace {

namespace fs = std::filesystem;

class LibraryServiceTest : public ServiceTest {};

TEST_F(LibraryServiceTest, FolderNamesAndCreation) {
  // The colon and the slash each become an underscore while the space after the colon stays, which
  // gives "Trips_ 2024_Summer" behind the id prefix.
  EXPECT_EQ(PilvarService::pvl_folder_name(7, "Trips: 2024/Summer"), "PVL7_Trips_ 2024_Summer");
  // A name with nothing usable left falls back to "library"; the id in the prefix still tells such
  // folders apart.
  EXPECT_EQ(PilvarService::pvl_folder_name(7, " / : "), "PVL7_library");
  EXPECT_EQ(PilvarService::pvl_folder_name(7, ".."), "PVL7_library");
  PilvarService& s = service();
  const auto id = s.create_library("", "", "by_type", true);
  const auto lib = s.get_library(id);
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->name, PilvarService::default_library_name());
  EXPECT_EQ(fs::path(lib->path).parent_path(), s.libraries_root());
  EXPECT_TRUE(fs::is_directory(lib->path));
  // A location that is not there (a drive not connected) is refused, nothing is created.
  EXPECT_THROW(s.create_library("x", (root_ / "nodrive" / "sub").string()), library::LibraryError);
  EXPECT_FALSE(fs::exists(root_ / "nodrive"));
  EXPECT_THROW(s.create_library("x", lib->path), library::LibraryError);  // nested
  // An unknown strategy raises std::invalid_argument, a different type from the LibraryError used
  // for a bad location.
  EXPECT_THROW(s.create_library("x", "", "smart"), std::invalid_argument);
  // The three refused calls left no library record behind.
  EXPECT_EQ(s.list_libraries().size(), 1u);
}

TEST_F(LibraryServiceTest, BuildBrowseNewCountAndDelete) {
  write_file("photos/a.jpg", 10);
  write_file("photos/b.txt", 20);
  const auto drive = scan_folder("photos", "Photos");
  PilvarService& s = service();
  const auto id = s.create_library("Main", data_.string(), "by_type", true);
  EXPECT_EQ(s.library_new_count(id), 2);
  ASSERT_TRUE(s.start_build_library(id));
  JobState st = wait_for_job();
  EXPECT_EQ(st.message, "Library: 2 copied · 0 skipped");
  EXPECT_EQ(s.library_new_count(id), 0);  // the library inside the scanned folder is not fed back
  LibraryBrowseRequest req;
  req.library_id = id;
  EXPECT_EQ(s.browse_library(req).total, 2);
  // Pages count from zero: two items at one per page give pages 0 and 1, so page 9 is pulled back
  // to 1.
  req.page = 9;
  req.page_size = 1;
  EXPECT_EQ(s.browse_library(req).page, 1);

  write_file("photos/c.txt", 5);
  s.start_scan(drive, (data_ / "photos").string(), "Photos");
  wait_for_job();
  EXPECT_EQ(s.library_new_count(id), 1);

  // Re-layout with the build, then the events.
  ASSERT_TRUE(s.start_build_library(id, "flat"));
  wait_for_job();
  EXPECT_EQ(s.get_library(id)->strategy, "flat");
  const auto events = s.library_events();
  // The first build, the re-layout and the second build are logged separately, hence at least
  // three events.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "build");
  EXPECT_EQ(events[1].kind, "reorganize");

  // Deleting removes the copies and sidecars; a file the user put there stays with its folder.
  const fs::path folder = s.get_library(id)->path;
  // Written straight to disk, so the library has no record of this file and must not delete it.
  std::ofstream(folder / "mine.txt") << "keep me";
  ASSERT_TRUE(s.start_delete_library(id, true));
  st = wait_for_job();
  EXPECT_NE(st.message.find("1 other file(s) kept"), std::string::npos) << st.message;
  EXPECT_FALSE(s.get_library(id));
  // The recursive walk would list subfolders as well, so a single entry also shows that no emptied
  // folder was left.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"mine.txt"});
  EXPECT_TRUE(fs::exists(data_));  // the chosen location itself stays
}

TEST_F(LibraryServiceTest, DeletingRecordsOnlyKeepsTheFiles) {
  write_file("p/a.txt", 3);
  scan_folder("p", "P");
  PilvarService& s = service();
  const auto id = s.create_library("K", "", "flat", true);
  s.start_build_library(id);
  wait_for_job();
  // The path is read now because the record is gone once the job has run.
  const fs::path folder = s.get_library(id)->path;
  ASSERT_TRUE(s.start_delete_library(id, false));
  wait_for_job();
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
  EXPECT_FALSE(s.start_delete_library(id, false));  // gone
}

TEST_F(LibraryServiceTest, AdoptsAnOlderSingleLibrary) {
  PilvarService& s = service();
  const fs::path legacy = s.library_dir();
  s.with_repos([](db::RepositoryBundle& r) {
    r.library.add("h1", std::nullopt, "/old/x", 5, std::nullopt);
    // The item must be committed before the reopen, since the library is set up from stored rows
    // when the service opens again.
    r.db.commit();
  });
  reopen();
  const auto lib = service().get_library(1);
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->name, "Master");
  EXPECT_EQ(lib->path, legacy.string());
  EXPECT_EQ(lib->items, 1);
  reopen();  // once only
  EXPECT_EQ(service().list_libraries().size(), 1u);
}

TEST_F(LibraryServiceTest, MergeJobAndItsGuards) {
  write_file("m/a.txt", 3);
  write_file("n/b.txt", 4);
  const auto m = scan_folder("m", "M");
  const auto n = scan_folder("n", "N");
  PilvarService& s = service();
  const auto t = s.create_library("T", "", "flat", true);
  const auto a = s.create_library("A", "", "flat", true);
  // Each library is built from one drive only, so T starts with a.txt and A with b.txt.
  s.start_build_library(t, std::nullopt, {m});
  wait_for_job();
  s.start_build_library(a, std::nullopt, {n});
  wait_for_job();
  EXPECT_FALSE(s.start_merge_libraries(t, {t}));  // only the target: nothing to do
  EXPECT_EQ(s.merge_preflight(t, {a}), std::nullopt);
  ASSERT_TRUE(s.start_merge_libraries(t, {a}, true, "by_type"));
  const JobState st = wait_for_job();
  // One file moves from A to join the one in T, which gives two items, and the emptied source
  // library disappears.
  EXPECT_EQ(st.message, "Merged into T: 1 moved from 1 library · re-filed into by_type");
  EXPECT_FALSE(s.get_library(a));
  EXPECT_EQ(s.get_library(t)->items, 2);
}

}  // namespace
}  // namespace pilvar::services::test

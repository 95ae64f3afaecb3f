/*
 * Runs the folder listing against real temporary directories, first with paths it must refuse and
 * then with a small tree it must list. The tree puts a hidden folder, a plain file and a symbolic
 * link beside three ordinary folders, so each filter has something to drop.
 */
#include "pilvar/services/folder_browser.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pilvar/util/test_temp_dir.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;

TEST(FolderBrowser, RefusesPathsThatAreNotAbsoluteOrClimbAndNamesWhatIsMissing) {
  test_support::TempDir tmp("browse");
  std::ofstream(tmp.path() / "file.txt") << "x";
  // The NUL case gives its length, 6, because a string built from the bare literal would end at
  // the NUL and hold just "/tmp".
  const struct {
    std::string path;
    FolderListError error;
  } cases[] = {
      {"", FolderListError::not_absolute},
      {"relative/folder", FolderListError::not_absolute},
      {"./x", FolderListError::not_absolute},
      {std::string("/tmp\0x", 6), FolderListError::not_absolute},
      {(tmp.path() / "..").string(), FolderListError::climbs},
      {(tmp.path() / "a/../../b").string(), FolderListError::climbs},
      {(tmp.path() / "absent").string(), FolderListError::missing},
      {(tmp.path() / "file.txt").string(), FolderListError::not_folder},
  };
  for (const auto& c : cases) {
    const FolderListing listing = list_host_folders(c.path);
    // Compared as text so that a failing case prints the error's name.
    EXPECT_EQ(to_string(listing.error), to_string(c.error)) << c.path;
    EXPECT_TRUE(listing.folders.empty()) << c.path;
  }
}

TEST(FolderBrowser, ListsOnlyVisibleRealSubfoldersByNameWithTheParent) {
  test_support::TempDir tmp("browse");
  for (const char* d : {"beta", "Alpha", "gamma/inner", ".hidden"}) fs::create_directories(tmp.path() / d);
  std::ofstream(tmp.path() / "a-file.txt") << "never listed";
  fs::create_directory_symlink(tmp.path() / "beta", tmp.path() / "link-to-beta");

  // The added slash checks that the reported path comes back without it.
  const FolderListing listing = list_host_folders(tmp.path().string() + "/");
  ASSERT_EQ(listing.error, FolderListError::none);
  EXPECT_EQ(listing.path, tmp.path().string());
  EXPECT_EQ(listing.parent, tmp.path().parent_path().string());
  std::vector<std::string> names;
  for (const HostFolder& f : listing.folders) {
    names.push_back(f.name);
    EXPECT_EQ(f.path, (tmp.path() / f.name).string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_FALSE(listing.truncated);

  // Three folders qualify, so a limit of 2 must set the flag. Which two are kept depends on
  // directory order, hence only the count is checked.
  const FolderListing capped = list_host_folders(tmp.path().string(), 2);
  EXPECT_EQ(capped.folders.size(), 2u);
  EXPECT_TRUE(capped.truncated);

  // The contents of "/" differ between hosts, so only the error, path and empty parent are
  // checked.
  const FolderListing root = list_host_folders("/");
  EXPECT_EQ(root.error, FolderListError::none);
  EXPECT_EQ(root.path, "/");
  EXPECT_EQ(root.parent, "");
}

}  // namespace
}  // namespace pilvar::services

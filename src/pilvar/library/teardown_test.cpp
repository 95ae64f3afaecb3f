/*
 * Builds a small library in a temporary directory, tears it down, and checks both the returned
 * counts and what is left on disk. The calls build on each other: the first leaves one unindexed
 * file, which the test then deletes by hand so that the later calls, given an empty index, find
 * nothing to keep.
 */
#include "pilvar/library/teardown.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pilvar/util/test_temp_dir.h"

namespace pilvar::library {
namespace {

namespace fs = std::filesystem;

TEST(LibraryTeardown, RemovesOnlyWhatTheLibraryPutThere) {
  test_support::TempDir dir("teardown");
  const fs::path lib = dir.path() / "PVL1_x";
  const fs::path outside = dir.path() / "elsewhere.txt";
  fs::create_directories(lib / "Images/2020/01");
  fs::create_directories(lib / "Empty/Deeper");
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  write(lib / "Images/2020/01/a.jpg", "aaaa");
  write(lib / "Images/2020/01/a.jpg.json", "{}");
  write(lib / "Images/2020/01/.pvtmp-0123456789ab", "partial");
  write(lib / "notes.md", "the user's own");
  write(outside, "not in the library");
  LibraryIo io(0.0);
  // Only the first two entries may be acted on. The last two name the same outside file, once
  // directly and once through "..", and both must be skipped.
  const std::vector<IndexedCopy> copies = {{(lib / "Images/2020/01/a.jpg").string(), 4},
                                           {(lib / "gone.jpg").string(), 9},
                                           {outside.string(), 3},
                                           {(lib / "../elsewhere.txt").string(), 3}};
  TeardownResult r = remove_library_copies(io, lib, copies, true);
  EXPECT_EQ(r.removed, 2);  // a.jpg, and gone.jpg which was already gone
  // Only the 4 bytes of a.jpg count; the 9 listed for gone.jpg were not freed by this call.
  EXPECT_EQ(r.freed_bytes, 4);
  EXPECT_EQ(r.kept, 1);
  EXPECT_EQ(r.kept_examples, std::vector<std::string>{(lib / "notes.md").string()});
  EXPECT_FALSE(r.folder_removed);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(lib / "Images"));
  EXPECT_FALSE(fs::exists(lib / "Empty"));

  fs::remove(lib / "notes.md");
  r = remove_library_copies(io, lib, {}, false);
  EXPECT_TRUE(fs::exists(lib));  // kept when the caller says so
  r = remove_library_copies(io, lib, {}, true);
  EXPECT_TRUE(r.folder_removed);
  EXPECT_FALSE(fs::exists(lib));
  EXPECT_TRUE(fs::exists(dir.path()));
}

}  // namespace
}  // namespace pilvar::library

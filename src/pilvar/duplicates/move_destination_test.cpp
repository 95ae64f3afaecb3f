/*
 * Checks the refusal of move destinations against real folders and a real symbolic link in a
 * temporary tree, then the path comparison alone on plain path strings. The table moves one and
 * the same copy to different destinations; each row gives the scanned roots, the expected verdict
 * and a part of the message that tells which of the two rules refused.
 */
#include "pilvar/duplicates/move_destination.h"

#include <gtest/gtest.h>

#include "pilvar/duplicates/file_moves.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

TEST(MoveDestinationTest, RefusesTargetsInsideAScannedLocationOrTheCopysOwnFolder) {
  test_support::TempDir dir("move-dest");
  const fs::path x = dir.path() / "X";
  fs::create_directories(x / "data" / "sub");
  fs::create_directories(x / "other");
  fs::create_directories(dir.path() / "review");
  // A destination spelled through this link shares no text with the scanned root below X, so only
  // resolving the link can reveal the conflict.
  fs::create_symlink(x / "data", dir.path() / "link-to-data");
  const std::string data = (x / "data").string();

  struct Case {
    const char* name;
    fs::path dest;
    std::vector<std::string> roots;
    bool refused;
    const char* says;
  };
  const std::vector<Case> cases = {
      // The reported fault: the target of data/sub/f.txt under /X is /X/data/sub/f.txt.
      {"parent of the location", x, {data}, true, "in its own folder"},
      {"the location itself", x / "data", {data}, true, "inside the scanned location"},
      {"a folder inside it", x / "data" / "review", {data}, true, "inside the scanned location"},
      {"through a symbolic link", dir.path() / "link-to-data", {data}, true,
       "inside the scanned location"},
      {"with a trailing separator", fs::path(x.string() + "/"), {data}, true,
       "in its own folder"},
      {"with dot-dot", x / "other" / ".." / "data", {data}, true, "inside the scanned location"},
      {"another scanned location", x / "other", {data, (x / "other").string()}, true,
       "inside the scanned location"},
      // Not registered as a location (say, the drive is not scanned): still its own folder.
      {"own folder of an unscanned copy", x, {}, true, "in its own folder"},
      {"outside every location", dir.path() / "review", {data}, false, ""},
      {"a sibling of the location", x / "other", {data}, false, ""},
      {"a name that only starts alike", x / "data-review", {data}, false, ""},
  };
  for (const Case& c : cases) {
    // Only the folders exist, not f.txt itself: the check must work for paths whose last parts are
    // missing.
    const fs::path source = x / "data" / "sub" / "f.txt";
    // The target keeps the location name and relative path. With X/data as destination it is
    // X/data/data/sub/f.txt, outside the copy's own folder X/data/sub but inside the scanned root,
    // hence the other message.
    const auto target = join_inside(c.dest, "data", "sub/f.txt");
    ASSERT_TRUE(target) << c.name;
    const auto problem = move_destination_problem(c.dest, c.roots, {{source, *target}});
    EXPECT_EQ(problem.has_value(), c.refused) << c.name;
    if (problem) {
      EXPECT_NE(problem->find(c.says), std::string::npos) << c.name << ": " << *problem;
      // The message must name the destination as the user gave it, with its link, dot-dot or
      // trailing separator, not the resolved form.
      EXPECT_NE(problem->find("cannot move copies to " + c.dest.string()), std::string::npos)
          << *problem;
    }
  }
}

TEST(MoveDestinationTest, WithinComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a/b/"));
  EXPECT_TRUE(is_within("/a/b", "/"));
  EXPECT_FALSE(is_within("/a/bc", "/a/b"));
  EXPECT_FALSE(is_within("/a", "/a/b"));
}

}  // namespace
}  // namespace pilvar::duplicates

/*
 * Checks the order, pairing and capping of the change list by flattening entries to short strings.
 * The first two tests pass a log's content through take() into build_change_list(), as the list
 * expects its modified entries first; the last one tests the log's own limit.
 */
#include "pilvar/inventory/scan_changes.h"

#include <gtest/gtest.h>

namespace pilvar::inventory {
namespace {

using db::FileBrief;
using db::FileChange;

// A missing file id prints as -1, and the detail appears only when set, so a move shows its old
// path.
std::string describe(const FileChange& c) {
  return c.change_type + ":" + std::to_string(c.file_id.value_or(-1)) +
         (c.detail ? ":" + *c.detail : "") + ":" + std::to_string(c.size_bytes);
}
std::vector<std::string> describe(const std::vector<FileChange>& list) {
  std::vector<std::string> out;
  for (const FileChange& c : list) out.push_back(describe(c));
  return out;
}

TEST(BuildChangeList, MovesPairByNameAndSizeTakingTheLastAbsentOfEachGroup) {
  ModifiedLog modified(0);
  modified.add(1, 10);
  const std::vector<FileBrief> absent = {
      {20, "a.jpg", "old1/a.jpg", 5},
      {21, "b.txt", "b.txt", 7},
      {22, "a.jpg", "old2/a.jpg", 5},
      {23, "a.jpg", "big/a.jpg", 6},  // same name, other size: never a move of a 5-byte a.jpg
  };
  const std::vector<FileBrief> added = {
      {30, "a.jpg", "new/a.jpg", 5},
      {31, "c.txt", "c.txt", 7},
      {32, "a.jpg", "new2/a.jpg", 5},
      {33, "a.jpg", "new3/a.jpg", 5},  // the group is used up by now
  };
  // The group for a.jpg with 5 bytes holds 20 and 22: row 30 takes 22, row 32 takes 20, and row 33
  // finds it empty.
  EXPECT_EQ(describe(build_change_list(modified.take(), added, absent, 0)),
            (std::vector<std::string>{"modified:1:10", "moved:30:old2/a.jpg:5", "added:31:7",
                                      "moved:32:old1/a.jpg:5", "added:33:5", "removed:21:7",
                                      "removed:23:6"}));
}

TEST(BuildChangeList, RetentionKeepsTheLastEntries) {
  // 30 modified, 20 added, 30 removed = 80 entries; a limit of 50 keeps the tail, which
  // ends with the removed ones.
  ModifiedLog modified(50);
  for (int i = 0; i < 30; ++i) modified.add(i, 1);
  std::vector<FileBrief> added, absent;
  for (int i = 0; i < 20; ++i) added.push_back({100 + i, "n" + std::to_string(i), "n", 1});
  // Both names and sizes differ from the added rows, so nothing pairs as a move.
  for (int i = 0; i < 30; ++i) absent.push_back({200 + i, "r" + std::to_string(i), "r", 2});
  std::vector<FileChange> out = build_change_list(modified.take(), added, absent, 50);
  ASSERT_EQ(out.size(), 50u);
  // Dropping 80 - 50 = 30 entries removes exactly the modified ones.
  EXPECT_EQ(describe(out.front()), "added:100:1");
  EXPECT_EQ(describe(out.back()), "removed:229:2");

  EXPECT_EQ(build_change_list({}, added, absent, 0).size(), 50u);  // 0 keeps everything
}

TEST(ModifiedLog, KeepsOnlyTheNewestEntriesWithinTheLimit) {
  ModifiedLog log(3);
  // The adds of 6 and 9 each trim to three entries before appending, so four remain (6 to 9) and
  // take() cuts the oldest.
  for (int i = 0; i < 10; ++i) log.add(i, i);
  std::vector<FileChange> kept = log.take();
  EXPECT_EQ(describe(kept),
            (std::vector<std::string>{"modified:7:7", "modified:8:8", "modified:9:9"}));
  ModifiedLog unlimited(0);
  for (int i = 0; i < 10; ++i) unlimited.add(i, i);
  EXPECT_EQ(unlimited.take().size(), 10u);
}

}  // namespace
}  // namespace pilvar::inventory

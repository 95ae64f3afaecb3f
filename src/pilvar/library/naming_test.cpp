/*
 * Pins the naming rules with tables of inputs and expected results, without creating files. Names
 * are checked first on their own, then as part of whole folders and candidate names. Dates,
 * strategy codes and the containment test have cases of their own.
 */
#include "pilvar/library/naming.h"

#include <gtest/gtest.h>

namespace pilvar::library {
namespace {

namespace fs = std::filesystem;

TEST(LibraryNaming, SafeNamesNeverEscapeTheTree) {
  struct Case {
    // The columns are the input, the result of safe_name and the result of safe_component. They
    // part on "." and "..", which safe_name lets through, and on blank text, where only
    // safe_component uses the fallback "F".
    std::string in, safe, component;
  } cases[] = {
      {"A/B: C", "A_B_ C", "A_B_ C"},
      {"  x\\\\y  ", "x_y", "x_y"},
      {"..", "..", "_"},
      {".", ".", "_"},
      {"/", "_", "_"},
      {"   ", "", "F"},
      {"../..", ".._..", ".._.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_name(c.in), c.safe) << c.in;
    EXPECT_EQ(safe_component(c.in, "F"), c.component) << c.in;
  }
}

TEST(LibraryNaming, FoldersPerStrategy) {
  const fs::path root = "/lib";
  // The modification time is 0, so the 2019/08 folders can only come from the capture time.
  ItemFacts photo{"IMG_0001.JPG", ".jpg", "image", "2019:08:01 10:00:00", 0, "DCIM/IMG_0001.JPG", "Cam", 5};
  ItemFacts doc{"plan.docx", ".docx", "document", std::nullopt, std::nullopt, "Work/Q1/plan.docx", "Projects", 5};
  // Has no category and a path that climbs, so it covers the "Other" folder and the replacement of
  // ".." by "_".
  ItemFacts odd{"x", "", "", std::nullopt, std::nullopt, "../../etc/x", "A/B: C", 5};
  struct Case {
    std::string strategy;
    const ItemFacts* item;
    std::string folder;
  } cases[] = {
      {"by_type", &photo, "/lib/Images"},
      {"by_year_month", &photo, "/lib/2019/08"},
      {"type_year_month", &photo, "/lib/Images/2019/08"},
      {"year_month_type", &photo, "/lib/2019/08/Images"},
      {"flat", &photo, "/lib"},
      {"preserve", &photo, "/lib/Cam/DCIM"},
      {"smart", &photo, "/lib/Media/2019/08"},
      {"smart", &doc, "/lib/Assets/Projects/Work/Q1"},
      {"preserve", &doc, "/lib/Projects/Work/Q1"},
      {"mystery", &photo, "/lib/2019/08"},
      {"by_type", &odd, "/lib/Other"},
      {"preserve", &odd, "/lib/A_B_ C/_/_/etc"},
  };
  for (const auto& c : cases) {
    // The current time can be 0 because the dated cases all use photo, which has a capture time.
    const fs::path got = target_folder(root, c.strategy, *c.item, 0);
    EXPECT_EQ(got.string(), c.folder) << c.strategy << " " << c.item->name;
    EXPECT_TRUE(lies_within(got, root));
  }
}

TEST(LibraryNaming, DatesFallBackToModificationTime) {
  // 40 days after 1 January 2010 is 10 February, far enough from the month's ends that the local
  // time zone cannot change the result.
  ItemFacts f{"a.jpg", ".jpg", "image", "2019:08:01 10:00:00.25", 1262304000.0 + 86400 * 40, "a.jpg", "D", 1};
  const YearMonth ym = best_date(f, 0);  // fractional seconds: the mtime (Feb 2010) wins
  EXPECT_EQ(ym.year, 2010);
  EXPECT_EQ(ym.month, 2);
  // Covers the form with "T" and the trimming of the spaces around it.
  f.taken_at = " 2021-03-04T05:06:07 ";
  EXPECT_EQ(best_date(f, 0).month, 3);
  f.taken_at = std::nullopt;
  // A modification time of 0 counts as absent, so the current time decides: 200 days after 1
  // January 2010 is 20 July.
  f.mtime = 0;
  EXPECT_EQ(best_date(f, 1262304000 + 86400 * 200).month, 7);  // now
}

TEST(LibraryNaming, CandidateNamesInOrder) {
  struct Case {
    ItemFacts item;
    int n;
    std::string name;
  } cases[] = {
      {{"IMG_0001.JPG", ".jpg"}, 0, "IMG_0001.jpg"},
      {{"IMG_0001.JPG", ".jpg"}, 1, "IMG_0001__3fa2c9e1.jpg"},
      {{"IMG_0001.JPG", ".jpg"}, 2, "IMG_0001__3fa2c9e1 (2).jpg"},
      {{"archive.tar.gz", ""}, 0, "archive.tar.gz"},
      {{".bashrc", ""}, 1, ".bashrc__3fa2c9e1"},
      {{"..", ""}, 0, "_"},
      {{"a:b", ".txt"}, 0, "a_b.txt"},
  };
  for (const auto& c : cases) {
    // The hash is longer than 8 characters to show that the rest is cut off. ".bashrc" counts as
    // all stem, so the hash goes at its end.
    EXPECT_EQ(candidate_name(name_parts(c.item), "3fa2c9e1ffff", c.n), c.name) << c.item.name;
  }
  EXPECT_EQ(numbered_name("photo.jpg", 2), "photo (2).jpg");
  EXPECT_EQ(numbered_name("README", 3), "README (3)");
}

TEST(LibraryNaming, StrategyCodesRoundTrip) {
  for (Strategy s : offered_strategies()) EXPECT_EQ(parse_strategy(to_string(s)), s);
  // smart is checked separately because offered_strategies leaves it out.
  EXPECT_EQ(parse_strategy("smart"), Strategy::smart);
  EXPECT_FALSE(parse_strategy("bogus"));
  EXPECT_EQ(offered_strategies().size(), 6u);
}

TEST(LibraryNaming, LiesWithinComparesWholeComponents) {
  EXPECT_TRUE(lies_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(lies_within("/a/b", "/a/b/"));
  EXPECT_FALSE(lies_within("/a/bc", "/a/b"));
  // Normalising turns the first path into "/a/x" before the comparison, so the shared "/a/b" at
  // its start does not count.
  EXPECT_FALSE(lies_within("/a/b/../x", "/a/b"));
}

}  // namespace
}  // namespace pilvar::library

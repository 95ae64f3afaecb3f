#include "pilvar/duplicates/picture_match.h"

#include <gtest/gtest.h>

#include <string>

namespace pilvar::duplicates::detail {
namespace {

constexpr int SIDE = 16;

// A 16 x 16 picture of mid-grey with a dark bar over the columns [from, to) of rows 6..9,
// every cell shifted by `brightness`.
std::string bar(int from, int to, int brightness = 0) {
  std::string p(SIDE * SIDE, '\0');
  for (int y = 0; y < SIDE; ++y) {
    for (int x = 0; x < SIDE; ++x) {
      const bool ink = y >= 6 && y < 10 && x >= from && x < to;
      p[y * SIDE + x] = static_cast<char>((ink ? 50 : 128) + brightness);
    }
  }
  return p;
}

TEST(PictureMatch, OnlyAMarkInAnotherPlaceMakesPicturesDiffer) {
  std::string blurred = bar(2, 10);  // a copy at another size: soft edges
  blurred[7 * SIDE + 10] = static_cast<char>(116);
  blurred[8 * SIDE + 1] = static_cast<char>(115);
  struct Case {
    const char* what;
    std::string a, b;
    bool differ;
  } cases[] = {
      {"the same picture", bar(2, 10), bar(2, 10), false},
      {"a copy with soft edges", bar(2, 10), blurred, false},
      {"a brighter copy", bar(2, 10), bar(2, 10, 40), false},
      {"a darker copy", bar(2, 10), bar(2, 10, -30), false},
      {"the bar one cell longer", bar(2, 10), bar(2, 11), true},
      {"the bar one cell longer and brighter", bar(2, 10), bar(2, 11, 20), true},
      {"an empty field against a bar", bar(0, 0), bar(2, 10), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pictures_differ(c.a, c.b), c.differ) << c.what;
    EXPECT_EQ(pictures_differ(c.b, c.a), c.differ) << c.what << " (swapped)";
  }
}

TEST(PictureMatch, DifferenceIsTheLargestCellApartAfterTheMeans) {
  // One cell of 256 lighter by 64: the mean moves by 0.25, that cell stands 63.75 apart.
  std::string a(SIDE * SIDE, static_cast<char>(100));
  std::string b = a;
  b[17] = static_cast<char>(164);
  EXPECT_DOUBLE_EQ(picture_difference(a, b), 63.75);
  EXPECT_DOUBLE_EQ(picture_difference(a, a), 0.0);
  EXPECT_DOUBLE_EQ(picture_difference("", ""), 0.0);
  // Bytes above 127 are levels, not negative numbers.
  EXPECT_DOUBLE_EQ(picture_difference(std::string(4, static_cast<char>(250)),
                                      std::string(4, static_cast<char>(10))),
                   0.0);
}

}  // namespace
}  // namespace pilvar::duplicates::detail

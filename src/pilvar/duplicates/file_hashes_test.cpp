#include "pilvar/duplicates/file_hashes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pilvar/util/hashing.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(FileHashesTest, OneReadGivesBothHashesWhateverSizeWasExpected) {
  // The recorded size is only a hint: a file that has grown or shrunk since it was
  // recorded, or is past the small limit now, still gets exactly the hashes of the helpers,
  // and the SHA-256 only while it is small enough for the whole-content quick hash.
  test_support::TempDir dir("file-hashes");
  const std::size_t S = 1024;  // whole-content quick hash up to 2 * S bytes
  struct Case {
    std::size_t actual;
    std::uint64_t expected;
    bool full;
  };
  const std::vector<Case> cases = {
      {0, 0, true},
      {10, 10, true},
      {10, 0, true},
      {10, 5000, true},
      {2 * S, 2 * S, true},
      {2 * S, 3, true},
      {2 * S + 1, 2 * S, false},
      {50000, 10, false},
  };
  for (const Case& c : cases) {
    const fs::path p =
        dir.path() / ("f" + std::to_string(c.actual) + "-" + std::to_string(c.expected));
    std::ofstream(p, std::ios::binary) << pattern(c.actual);
    const FileHashes h = quick_and_small_full(p.string(), S, false, c.expected);
    EXPECT_EQ(h.quick, quick_hash(p, S)) << c.actual << " " << c.expected;
    if (c.full) {
      EXPECT_EQ(h.full, full_hash(p)) << c.actual << " " << c.expected;
    } else {
      EXPECT_FALSE(h.full) << c.actual << " " << c.expected;
    }
  }
  // Larger than the small limit but within the whole-content sample: the quick hash only.
  const fs::path big = dir.path() / "big";
  std::ofstream(big, std::ios::binary) << pattern(SMALL_FULL_BYTES + 1);
  const FileHashes h = quick_and_small_full(big.string(), SMALL_FULL_BYTES, false, 100);
  EXPECT_EQ(h.quick, quick_hash(big, SMALL_FULL_BYTES));
  EXPECT_FALSE(h.full);
}

TEST(FileHashesTest, MissingFileIsAnError) {
  test_support::TempDir dir("file-hashes");
  EXPECT_THROW(quick_and_small_full((dir.path() / "gone").string(), 1024, false, 10),
               std::system_error);
}

}  // namespace
}  // namespace pilvar::duplicates

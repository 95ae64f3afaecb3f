#include "pilvar/media/phash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pilvar/media/media_test_support.h"

namespace pilvar::media {
namespace {

using test::scene;
using test::TempDir;

// A smooth grey picture with structure at several scales (no ties among coefficients).
GreyImage textured_grey() {
  GreyImage g{};
  for (int y = 0; y < GREY_SIDE; ++y) {
    for (int x = 0; x < GREY_SIDE; ++x) {
      g[y * GREY_SIDE + x] = 128 + 60 * std::sin(0.31 * x + 0.17 * y) +
                             30 * std::cos(0.11 * x * y / 7.0) + 10 * std::sin(0.7 * y);
    }
  }
  return g;
}

TEST(PhashText, SixteenLowerCaseDigitsMostSignificantFirst) {
  EXPECT_EQ(phash_text(0), "0000000000000000");
  EXPECT_EQ(phash_text(0xABCULL), "0000000000000abc");
  EXPECT_EQ(phash_text(std::uint64_t{1} << 63), "8000000000000000");
  EXPECT_EQ(phash_text(~std::uint64_t{0}), "ffffffffffffffff");
}

TEST(PhashText, ParsesWhatItWritesAndRejectsTheRest) {
  for (std::uint64_t v : {0ULL, 1ULL, 0x8000000000000000ULL, 0xdeadbeef01234567ULL}) {
    EXPECT_EQ(parse_phash_text(phash_text(v)), v);
  }
  EXPECT_EQ(parse_phash_text("0xFF"), 255u);
  for (const char* bad : {"", "0x", "xyz", "12345678901234567", "-1", "+1", "12 3", "ff "}) {
    EXPECT_FALSE(parse_phash_text(bad).has_value()) << bad;
  }
}

TEST(Hamming, CountsDifferingBits) {
  EXPECT_EQ(hamming_distance(0, 0), 0);
  EXPECT_EQ(hamming_distance(0, ~std::uint64_t{0}), 64);
  EXPECT_EQ(hamming_distance(0b1011, 0b0110), 3);
}

TEST(PhashOfGrey, MedianLeavesOutTheDcTerm) {
  // 31 of the 63 AC coefficients lie above their median; the DC term of a bright picture is
  // far above it. A median over all 64 values would set 32 bits with DC included, or could
  // clear the DC bit.
  const std::uint64_t h = phash_of_grey(textured_grey());
  EXPECT_EQ(std::popcount(h & ~(std::uint64_t{1} << 63)), 31);
  EXPECT_TRUE(h >> 63);
}

TEST(PhashOfGrey, UniformBrightnessChangeKeepsTheHash) {
  const GreyImage g = textured_grey();
  GreyImage brighter = g;
  for (double& v : brighter) v += 20;
  EXPECT_EQ(phash_of_grey(g), phash_of_grey(brighter));
}

TEST(PhashOfGrey, LowFrequenciesAreRowMajorFromTheTopLeft) {
  // A picture darker at the bottom than at the top has a large positive C(1, 0) (bit 8)
  // and, being uniform across, no horizontal frequency at all.
  GreyImage g{};
  for (int y = 0; y < GREY_SIDE; ++y) {
    for (int x = 0; x < GREY_SIDE; ++x) g[y * GREY_SIDE + x] = 200.0 - 4.0 * y + 0.01 * x * y;
  }
  const std::uint64_t h = phash_of_grey(g);
  EXPECT_TRUE(h & (std::uint64_t{1} << (63 - 8))) << phash_text(h);
  EXPECT_FALSE(h & (std::uint64_t{1} << (63 - 1))) << phash_text(h);
}

class PhashOfFile : public ::testing::Test {
 protected:
  void SetUp() override { test::require_decoder(); }
  std::uint64_t hash_of(const vips::VImage& img, const std::string& name, int quality = 90) {
    const auto path = dir_.path() / name;
    test::save_jpeg(img, path, quality);
    return phash_of_file(path);
  }
  TempDir dir_;
};

TEST_F(PhashOfFile, EditedCopyStaysCloseWhileOtherPicturesAreFar) {
  const vips::VImage original = scene(800, 600, 0);
  const std::uint64_t base = hash_of(original, "original.jpg");
  EXPECT_EQ(phash_of_file(dir_.path() / "original.jpg"), base);  // deterministic

  // Half size, a little brighter, saved at quality 60.
  const vips::VImage edited = (original.resize(0.5) + 12).cast(VIPS_FORMAT_UCHAR);
  const std::uint64_t copy = hash_of(edited, "edited.jpg", 60);
  EXPECT_LE(hamming_distance(base, copy), 10);

  const std::uint64_t renoised = hash_of(scene(800, 600, 0, 7), "renoised.jpg");
  EXPECT_LE(hamming_distance(base, renoised), 10);

  const std::uint64_t other1 = hash_of(scene(800, 600, 1), "other1.jpg");
  const std::uint64_t other2 = hash_of(scene(800, 600, 2), "other2.jpg");
  EXPECT_GT(hamming_distance(base, other1), 20);
  EXPECT_GT(hamming_distance(base, other2), 20);
  EXPECT_GT(hamming_distance(other1, other2), 20);
  RecordProperty("distances",
                 fmt::format("edited {} renoised {} others {} {} {}", hamming_distance(base, copy),
                             hamming_distance(base, renoised), hamming_distance(base, other1),
                             hamming_distance(base, other2), hamming_distance(other1, other2)));
}

TEST_F(PhashOfFile, NotAnImageThrows) {
  test::write_text(dir_.path() / "notes.jpg", "plain text, not a picture");
  EXPECT_THROW(phash_of_file(dir_.path() / "notes.jpg"), std::runtime_error);
  EXPECT_THROW(phash_of_file(dir_.path() / "missing.jpg"), std::runtime_error);
}

}  // namespace
}  // namespace pilvar::media

#include "pilvar/media/phash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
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

TEST(MatchingPhash, FlatPicturesHaveNoDetail) {
  GreyImage flat{};
  flat.fill(200);
  EXPECT_NEAR(hash_detail(flat), 0, 1e-9);
  EXPECT_FALSE(matching_phash(flat));
  // The textured picture's detail is the standard deviation of its low frequencies: close
  // to the amplitudes it was drawn with, far above the least detail.
  const GreyImage textured = textured_grey();
  EXPECT_GT(hash_detail(textured), 30);
  EXPECT_EQ(matching_phash(textured), phash_of_grey(textured));
}

TEST(MatchingPhash, DetailIsTheDeviationOfTheLowFrequencies) {
  // One cosine that the hash keeps, of amplitude A: its standard deviation is A / sqrt(2).
  // One far above the kept frequencies adds nothing.
  GreyImage g{};
  for (int y = 0; y < GREY_SIDE; ++y) {
    for (int x = 0; x < GREY_SIDE; ++x) {
      g[y * GREY_SIDE + x] = 128 + 40 * std::cos(std::numbers::pi * 3 * (2 * x + 1) / 64.0) +
                             50 * std::cos(std::numbers::pi * 20 * (2 * y + 1) / 64.0);
    }
  }
  EXPECT_NEAR(hash_detail(g), 40 / std::sqrt(2.0), 1e-9);
}

TEST_F(PhashOfFile, NearlyBlankPagesGetNoHashForMatching) {
  struct Case {
    std::string name;
    vips::VImage img;
    bool hashed;
  };
  std::vector<Case> cases;
  for (int v = 0; v < 6; ++v) {
    cases.push_back({fmt::format("page{}.png", v), test::near_blank_page(600, 800, v), false});
  }
  for (int k = 0; k < test::GLYPH_KINDS; ++k) {
    cases.push_back({fmt::format("icon{}.png", k), test::glyph_icon(64, k), true});
  }
  for (int v = 0; v < 3; ++v) {
    cases.push_back({fmt::format("photo{}.jpg", v), scene(400, 300, v), true});
  }
  std::string details;
  for (const Case& c : cases) {
    const auto path = dir_.path() / c.name;
    c.img.write_to_file(path.c_str());
    const std::optional<std::uint64_t> h = matching_phash_of_file(path);
    EXPECT_EQ(h.has_value(), c.hashed) << c.name;
    if (h) {
      EXPECT_EQ(*h, phash_of_file(path)) << c.name;
    }
    details += fmt::format("{} {:.1f}; ", c.name, hash_detail(read_grey(path)));
  }
  RecordProperty("details", details);
}

TEST_F(PhashOfFile, TransparentIconsAreToldApart) {
  // Monochrome glyphs on transparency, each at 64 and 96 pixels: the two sizes of a glyph
  // stay within the usual threshold of 10, while different glyphs are well beyond it.
  std::vector<std::uint64_t> small, large;
  for (int k = 0; k < test::GLYPH_KINDS; ++k) {
    for (int side : {64, 96}) {
      const auto path = dir_.path() / fmt::format("g{}-{}.png", k, side);
      test::glyph_icon(side, k).pngsave(path.c_str());
      const std::optional<std::uint64_t> h = matching_phash_of_file(path);
      ASSERT_TRUE(h) << path;
      (side == 64 ? small : large).push_back(*h);
    }
  }
  std::string distances;
  for (int j = 0; j < test::GLYPH_KINDS; ++j) {
    EXPECT_LE(hamming_distance(small[j], large[j]), 10) << "glyph " << j;
    for (int k = j + 1; k < test::GLYPH_KINDS; ++k) {
      EXPECT_GT(hamming_distance(small[j], small[k]), 12) << j << " " << k;
      distances += fmt::format("{}-{}:{} ", j, k, hamming_distance(small[j], small[k]));
    }
  }
  RecordProperty("distances", distances);
}

TEST_F(PhashOfFile, NotAnImageThrows) {
  test::write_text(dir_.path() / "notes.jpg", "plain text, not a picture");
  EXPECT_THROW(phash_of_file(dir_.path() / "notes.jpg"), std::runtime_error);
  EXPECT_THROW(phash_of_file(dir_.path() / "missing.jpg"), std::runtime_error);
}

}  // namespace
}  // namespace pilvar::media

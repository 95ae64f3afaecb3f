#include "pilvar/media/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pilvar/media/media_test_support.h"

// The HEIF encoder library keeps a few buffers for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265\n";
}

namespace pilvar::media {
namespace {

using vips::VImage;

TEST(FormatFromLoader, ShortUpperCaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jpegload", "JPEG"},        {"pngload_source", "PNG"}, {"webpload", "WEBP"},
      {"tiffload_source", "TIFF"}, {"heifload", "HEIF"},      {"gifload_buffer", "GIF"},
  };
  for (const auto& [loader, want] : cases) EXPECT_EQ(format_from_loader(loader), want);
}

class Decoder : public ::testing::Test {
 protected:
  void SetUp() override { test::require_decoder(); }
  test::TempDir dir_;
};

TEST_F(Decoder, HeaderSizeAndFormatOfEachSavedFormat) {
  const VImage img = test::scene(96, 64, 1);
  struct Case {
    std::string name;
    std::string format;
  };
  const std::vector<Case> cases = {
      {"a.jpg", "JPEG"}, {"a.png", "PNG"}, {"a.webp", "WEBP"},
      {"a.tif", "TIFF"}, {"[odd]", "PNG"},  // a name libvips would otherwise read as
                                            // "file[options]"
  };
  for (const auto& c : cases) {
    const auto path = dir_.path() / c.name;
    if (c.name == "[odd]") {
      img.pngsave((dir_.path() / "odd.png").c_str());
      std::filesystem::rename(dir_.path() / "odd.png", path);
    } else {
      img.write_to_file(path.c_str());
    }
    const ImageHeader h = read_header(path);
    EXPECT_EQ(h.width, 96) << c.name;
    EXPECT_EQ(h.height, 64) << c.name;
    EXPECT_EQ(h.format, c.format) << c.name;
    EXPECT_NO_THROW(read_grey(path)) << c.name;
  }
}

TEST_F(Decoder, HeifWhenAnEncoderIsInstalled) {
  const auto path = dir_.path() / "a.heic";
  try {
    test::scene(64, 48, 0).heifsave(path.c_str());
  } catch (const vips::VError&) {
    GTEST_SKIP() << "no HEIF encoder on this machine";
  }
  const ImageHeader h = read_header(path);
  EXPECT_EQ(h.format, "HEIF");
  EXPECT_EQ(h.width, 64);
}

TEST_F(Decoder, GreyReductionIsTurnedUpright) {
  // Stored: left half white, right half black; orientation 6 shows it turned a quarter
  // clockwise, so the white half is on top.
  VImage xy = VImage::xyz(200, 100);
  VImage px = (xy[0] < 100).ifthenelse(255, VImage::black(200, 100)).cast(VIPS_FORMAT_UCHAR);
  const auto path = dir_.path() / "turned.jpg";
  test::save_jpeg(px, path);
  test::edit_exif(path, [](Exiv2::ExifData& e) { e["Exif.Image.Orientation"] = std::uint16_t(6); });

  const ImageHeader h = read_header(path);
  EXPECT_EQ(h.width, 200);  // the header size is the stored one
  const GreyImage g = read_grey(path);
  EXPECT_GT(g[2 * GREY_SIDE + GREY_SIDE / 2], 200);  // top middle
  EXPECT_LT(g[29 * GREY_SIDE + GREY_SIDE / 2], 50);  // bottom middle
}

TEST_F(Decoder, TransparencyIsLaidOnMidGrey) {
  // A dark disc on a transparent field whose hidden colour is the disc's own: read without
  // its alpha band the picture would be one flat grey. Also as grey + alpha.
  const VImage icon = test::glyph_icon(64, 0);
  struct Case {
    const char* name;
    VImage img;
  };
  const std::vector<Case> cases = {
      {"rgba.png", icon},
      {"grey-alpha.png", icon.extract_band(0).bandjoin(icon.extract_band(3)).copy(
                             VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))},
  };
  for (const Case& c : cases) {
    const auto path = dir_.path() / c.name;
    c.img.write_to_file(path.c_str());
    const GreyImage g = read_grey(path);
    EXPECT_NEAR(g[0], GREY_BACKGROUND, 2) << c.name;                               // corner
    EXPECT_NEAR(g[GREY_SIDE / 2 * GREY_SIDE + GREY_SIDE / 2], 50, 2) << c.name;  // centre
  }
}

TEST_F(Decoder, FailuresThrow) {
  test::write_text(dir_.path() / "notes.jpg", "text");
  for (const char* name : {"notes.jpg", "missing.png"}) {
    EXPECT_THROW(read_header(dir_.path() / name), std::runtime_error) << name;
    EXPECT_THROW(read_grey(dir_.path() / name), std::runtime_error) << name;
    EXPECT_THROW(write_jpeg_thumbnail(dir_.path() / name, dir_.path() / "out.jpg", 240, 80),
                 std::runtime_error)
        << name;
  }
}

}  // namespace
}  // namespace pilvar::media

/*
 * Checks the text, GPS and rounding helpers on plain values first, then read_exif on files made in
 * a temporary directory. The helper cases pin down exact results, so the file tests can
 * concentrate on which tag wins, what a malformed value does to its own field, and that files
 * without usable metadata give empty facts instead of an exception.
 */
#include "pilvar/media/exif.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pilvar/media/media_test_support.h"

namespace pilvar::media {
namespace {

using test::set_ascii;

TEST(CleanTagText, StripsWhiteSpaceThenNulsAndDropsBadBytes) {
  using std::string_literals::operator""s;
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // The s suffix keeps embedded NULs, where a plain literal would end at the first one. In the
  // bad-byte case 0xFF can start no sequence and the final 0xC3 lacks its second byte, so both are
  // dropped.
  const std::vector<Case> cases = {
      {"Canon", "Canon"},
      {"Canon EOS 5D\0\0\0"s, "Canon EOS 5D"},
      {"  NIKON  \t\n", "NIKON"},
      {"\0\0Sony\0"s, "Sony"},
      {" \0x\0 "s, "x"},                       // white space first, then the NULs inside it
      {"\0 x \0"s, " x "},                     // NULs outside the white space: the spaces stay
      {"Caf\xC3\xA9\xFF\xC3", "Caf\xC3\xA9"},  // undecodable bytes dropped, é kept
      {"\xED\xA0\x80Z", "Z"},                  // an encoded surrogate is not UTF-8
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\0\0\0"s, std::nullopt},
      {"\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_tag_text(c.raw), c.want) << testing::PrintToString(c.raw);
}

TEST(GpsDegrees, ThreeComponentsWithReferenceSign) {
  // 40 + 26/60 + 46.302/3600 = 40.446195; the reference only decides the sign.
  const std::vector<Ratio> dms = {{40, 1}, {26, 1}, {46302, 1000}};
  struct Case {
    std::vector<Ratio> dms;
    std::string ref;
    std::optional<double> want;
  };
  // Two or four components, or a zero denominator in one of three, give nothing. In the last row
  // 9/5 is 1.8 seconds, and 1.8/3600 = 0.0005 degrees.
  const std::vector<Case> cases = {
      {dms, "N", 40.446195},
      {dms, "S", -40.446195},
      {dms, "E", 40.446195},
      {dms, "W", -40.446195},
      {dms, "", 40.446195},
      {{{40, 1}, {26, 1}}, "N", std::nullopt},
      {{{40, 1}, {26, 1}, {46, 1}, {0, 1}}, "N", std::nullopt},
      {{{40, 1}, {26, 0}, {46, 1}}, "N", std::nullopt},
      {{{1, 3}, {0, 1}, {0, 1}}, "N", 0.333333},
      {{{0, 1}, {0, 1}, {9, 5}}, "S", -0.0005},
  };
  for (const auto& c : cases) EXPECT_EQ(gps_degrees(c.dms, c.ref), c.want) << c.ref;
}

// Exact comparison works because round6 formats to six decimals and parses that text back, giving
// the same double as the literal.
TEST(Round6, RoundsToSixDecimals) {
  EXPECT_EQ(round6(40.44619500000001), 40.446195);
  EXPECT_EQ(round6(-1.23456789), -1.234568);
  EXPECT_EQ(round6(0.0000004), 0.0);
  EXPECT_EQ(round6(179.9999996), 180.0);
}

class ReadExif : public ::testing::Test {
 protected:
  void SetUp() override {
    test::require_decoder();
    path_ = dir_.path() / "photo.jpg";
    test::save_jpeg(test::scene(64, 48, 0), path_);
  }
  test::TempDir dir_;
  std::filesystem::path path_;
};

TEST_F(ReadExif, CameraTimeOrientationAndGps) {
  using std::string_literals::operator""s;
  test::edit_exif(path_, [](Exiv2::ExifData& e) {
    e["Exif.Image.Make"] = "Canon";
    set_ascii(e, "Exif.Image.Model", "Canon EOS 5D\0\0\0"s);
    e["Exif.Photo.DateTimeOriginal"] = "2021:07:14 09:30:00";
    // Differs from DateTimeOriginal so that the check on taken_at shows which tag was used.
    e["Exif.Image.DateTime"] = "2022:01:01 00:00:00";
    e["Exif.Image.Orientation"] = std::uint16_t(6);
    e["Exif.GPSInfo.GPSLatitude"] = "40/1 26/1 46302/1000";
    e["Exif.GPSInfo.GPSLatitudeRef"] = "S";
    e["Exif.GPSInfo.GPSLongitude"] = "79/1 58/1";  // two components only
    e["Exif.GPSInfo.GPSLongitudeRef"] = "W";
  });
  const ExifFacts f = read_exif(path_);
  EXPECT_EQ(f.camera_make, "Canon");
  EXPECT_EQ(f.camera_model, "Canon EOS 5D");
  EXPECT_EQ(f.taken_at, "2021:07:14 09:30:00");
  EXPECT_EQ(f.orientation, 6);
  EXPECT_EQ(f.gps_lat, -40.446195);
  // gps_degrees needs three components, so the longitude is empty while the latitude is
  // unaffected.
  EXPECT_EQ(f.gps_lon, std::nullopt);
}

TEST_F(ReadExif, PaddedModelAndDateTimeFallback) {
  test::edit_exif(path_, [](Exiv2::ExifData& e) {
    e["Exif.Image.Model"] = "NIKON D50   ";  // padded with spaces before the terminator
    // Cleans to nothing, so read_exif falls back to Exif.Image.DateTime.
    e["Exif.Photo.DateTimeOriginal"] = "  ";
    e["Exif.Image.DateTime"] = "2019:07:14 12:00:00";
    set_ascii(e, "Exif.Image.Orientation", "1");  // text, not an integer
    e["Exif.GPSInfo.GPSLongitude"] = "2/1 17/1 40/1";
    e["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  });
  const ExifFacts f = read_exif(path_);
  EXPECT_EQ(f.camera_make, std::nullopt);
  EXPECT_EQ(f.camera_model, "NIKON D50");
  EXPECT_EQ(f.taken_at, "2019:07:14 12:00:00");
  EXPECT_EQ(f.gps_lat, std::nullopt);
  // 2 + 17/60 + 40/3600 = 2.29444..., rounded to six places.
  EXPECT_EQ(f.gps_lon, 2.294444);
}

TEST_F(ReadExif, NoExifOrNoImageGivesEmptyFacts) {
  EXPECT_EQ(read_exif(path_), ExifFacts{});
  test::write_text(dir_.path() / "notes.jpg", "not a picture");
  EXPECT_EQ(read_exif(dir_.path() / "notes.jpg"), ExifFacts{});
  EXPECT_EQ(read_exif(dir_.path() / "missing.jpg"), ExifFacts{});
}

}  // namespace
}  // namespace pilvar::media

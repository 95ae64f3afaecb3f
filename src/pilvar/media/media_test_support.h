// Helpers for the media tests: a temporary folder, photo-like generated images (gradients,
// shapes and noise, drawn with libvips) and EXIF written with exiv2.
// Thread-safety: single-threaded test use only.
#pragma once

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vips/vips8>

#include "pilvar/media/decoder.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::media::test {

namespace fs = std::filesystem;
using vips::VImage;

using TempDir = pilvar::test_support::TempDir;

// The decoder must be initialised before any test draws with libvips.
inline void require_decoder() {
  ASSERT_TRUE(decoder_available());
}

// A w x h sRGB photo-like picture. Variants differ in their large-scale structure:
//   0  horizontal gradient, a bright disc upper left, a dark block lower right;
//   1  vertical gradient, a dark disc upper right, a bright band near the left;
//   2  a smooth two-by-three wave pattern.
// `seed` picks the noise.
inline VImage scene(int w, int h, int variant, int seed = 1) {
  VImage xy = VImage::xyz(w, h);
  VImage x = xy[0] / double(w);
  VImage y = xy[1] / double(h);
  auto disc = [&](double cx, double cy, double r) {
    return ((x - cx) * (x - cx) + (y - cy) * (y - cy)) < r * r;
  };
  VImage lum;
  if (variant == 0) {
    lum = x * 160 + 40;
    lum = disc(0.3, 0.35, 0.18).ifthenelse(230, lum);
    lum = ((x > 0.6) & (x < 0.9) & (y > 0.55) & (y < 0.85)).ifthenelse(30, lum);
  } else if (variant == 1) {
    lum = y * 150 + 50;
    lum = disc(0.75, 0.25, 0.2).ifthenelse(20, lum);
    lum = ((x > 0.1) & (x < 0.25)).ifthenelse(240, lum);
  } else {
    lum = (x * 720).sin() * (y * 540).sin() * 100 + 128;
  }
  VImage noise = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 12.0)->set("seed", seed));
  VImage rgb = (lum + noise).bandjoin({lum * 0.9 + 10 + noise, lum * 0.8 + 20 + noise});
  return rgb.cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Without metadata: libvips would otherwise add EXIF of its own.
inline void save_jpeg(const VImage& img, const fs::path& path, int quality = 90) {
  img.jpegsave(path.c_str(), VImage::option()->set("Q", quality)->set("strip", true));
}

// Adds (or changes) EXIF tags of an existing image file.
inline void edit_exif(const fs::path& path, const std::function<void(Exiv2::ExifData&)>& edit) {
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  edit(image->exifData());
  image->writeMetadata();
}

// An ASCII tag holding exactly these bytes (embedded NULs included, plus the terminator).
inline void set_ascii(Exiv2::ExifData& exif, const char* key, const std::string& bytes) {
  Exiv2::AsciiValue v;
  v.read(bytes);
  exif.add(Exiv2::ExifKey(key), &v);
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace pilvar::media::test

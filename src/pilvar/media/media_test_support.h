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

// Drawn icons are anti-aliased: an edge pixel is as opaque as the shape covers it. The
// shapes below are drawn ICON_SUPERSAMPLE times finer and each block averaged to a pixel,
// so two sizes of one glyph show the same picture, as in a real icon theme.
inline constexpr int ICON_SUPERSAMPLE = 8;

// A side x side icon: flat dark grey, the shape (255 where drawn, on the finer grid) in alpha.
inline VImage icon_from_shape(int side, const VImage& shape, int supersample = ICON_SUPERSAMPLE) {
  VImage alpha = shape.ifthenelse(255, 0);
  if (supersample > 1) alpha = alpha.shrink(supersample, supersample);
  VImage grey = VImage::black(side, side) + 50;
  return VImage::bandjoin({grey, grey, grey, alpha})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A monochrome symbolic icon of side x side pixels: glyph `kind` (0..GLYPH_KINDS-1) in
// dark grey on a fully transparent field, drawn on coordinates relative to the side so
// that two sizes of one kind are the same picture. As exported icons often are, the colour
// is the same flat grey everywhere and only the alpha band carries the shape.
inline constexpr int GLYPH_KINDS = 10;
inline VImage glyph_icon(int side, int kind, int supersample = 1) {
  const int fine = side * supersample;
  VImage xy = VImage::xyz(fine, fine);
  VImage x = xy[0] / double(fine) - 0.5;
  VImage y = xy[1] / double(fine) - 0.5;
  VImage r2 = x * x + y * y;
  auto band = [](const VImage& v, double lo, double hi) { return (v > lo) & (v < hi); };
  VImage shape;
  switch (kind) {
    case 0: shape = r2 < 0.35 * 0.35; break;                                        // disc
    case 1: shape = (r2 < 0.4 * 0.4) & (r2 > 0.28 * 0.28); break;                   // ring
    case 2: shape = band(y, -0.08, 0.08) & band(x, -0.4, 0.4); break;               // minus
    case 3: shape = (band(y, -0.07, 0.07) | band(x, -0.07, 0.07)) & (r2 < 0.16); break;  // plus
    case 4: shape = band(x, -0.4, -0.3) | band(x, 0.1, 0.4); break;                 // bars
    case 5: shape = (y > x * 2 - 0.3) & (y < 0.35) & (y > -x * 2 - 0.3); break;     // triangle
    case 6: shape = band(x + 0.2, -0.15, 0.15) & band(y + 0.2, -0.15, 0.15); break;  // corner box
    case 7: shape = band(x - y, -0.1, 0.1) & (r2 < 0.16); break;                    // slash
    case 8:  // lines
      shape = (band(y, -0.4, -0.3) | band(y, -0.1, 0.0) | band(y, 0.2, 0.4)) & band(x, -0.4, 0.2);
      break;
    default: shape = ((x - 0.2) * (x - 0.2) + (y - 0.2) * (y - 0.2)) < 0.04; break;  // dot
  }
  return icon_from_shape(side, shape, supersample);
}

// A monochrome battery glyph of side x side pixels, drawn like glyph_icon: an outline with a
// terminal at its right end, filled from the left to `level` of BATTERY_LEVELS. Neighbouring
// levels differ only in where the fill ends, which the 64-bit perceptual hash hardly sees.
inline constexpr int BATTERY_LEVELS = 4;
inline VImage battery_icon(int side, int level) {
  const int fine = side * ICON_SUPERSAMPLE;
  VImage xy = VImage::xyz(fine, fine);
  VImage x = xy[0] / double(fine);
  VImage y = xy[1] / double(fine);
  auto band = [](const VImage& v, double lo, double hi) { return (v > lo) & (v < hi); };
  const VImage body = band(x, 0.1, 0.82) & band(y, 0.3, 0.7);
  const VImage inside = band(x, 0.16, 0.76) & band(y, 0.36, 0.64);
  const VImage terminal = band(x, 0.82, 0.9) & band(y, 0.42, 0.58);
  const double fill_end = 0.16 + 0.6 * level / BATTERY_LEVELS;
  const VImage fill = band(x, 0.2, fill_end - 0.04) & band(y, 0.4, 0.6);
  return icon_from_shape(side, (body & (inside == 0)) | terminal | fill);
}

// A w x h white page that is nearly blank: a few thin dark rules whose number and places
// depend on `variant`, like the lines of a form or a short note.
inline VImage near_blank_page(int w, int h, int variant) {
  VImage xy = VImage::xyz(w, h);
  VImage x = xy[0] / double(w);
  VImage y = xy[1] / double(h);
  VImage ink = VImage::black(w, h) > 0;  // all false
  for (int line = 0; line <= variant % 4; ++line) {
    const double top = 0.1 + 0.13 * line + 0.02 * variant;
    const double right = 0.45 + 0.08 * ((variant + line) % 5);
    ink = ink | ((y > top) & (y < top + 2.0 / h) & (x > 0.1) & (x < right));
  }
  VImage lum = ink.ifthenelse(20, 255);
  return VImage::bandjoin({lum, lum, lum})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The bytes of an image saved in the format of `suffix` (".png", ".jpg"), without metadata.
inline std::string image_bytes(const VImage& img, const char* suffix) {
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(suffix, &buf, &size, VImage::option()->set("strip", true));
  std::string bytes(static_cast<const char*>(buf), size);
  g_free(buf);
  return bytes;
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

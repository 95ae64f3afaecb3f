// Seeded photo corpus for the media benchmark: camera-sized JPEGs of synthetic scenes, each
// also saved resized and re-encoded, so the similar-image tier has known pairs to find.
//
//   ROOT/originals/sNNNN.jpg  4000 x 3000 (12 MP), quality 92, camera EXIF
//   ROOT/resized/sNNNN-resized.jpg  the same scene scaled by 60..90 %, quality 75, EXIF kept
// (every file name is unique across the corpus, so peers writing one output per input name
// do not collide).
//
// A scene is a random low-frequency colour field (a few control points blown up with a
// cubic kernel), a handful of flat shapes and fine grain, so its 32 x 32 reduction differs
// from every other scene while the file looks and compresses like a photo. Scene i depends
// only on (seed, i): the corpus is the same whatever the thread count.
//
// Thread-safety: make_scene may run on several threads at once (libvips and exiv2 are set
// up by pilvar::media::decoder_available() first).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <vips/vips8>

namespace bench_media {

inline constexpr int PHOTO_W = 4000;
inline constexpr int PHOTO_H = 3000;

inline std::string scene_name(int index) {
  return fmt::format("s{:04d}.jpg", index);
}

namespace detail {

using vips::VImage;

// Camera facts written into an original, so the extractor has EXIF to read as well.
inline void write_camera_exif(const std::filesystem::path& file, int index, std::mt19937_64& rng) {
  static const char* const MAKES[][2] = {
      {"Canon", "Canon EOS R6"}, {"NIKON CORPORATION", "NIKON Z 6_2"}, {"FUJIFILM", "X-T4"}};
  auto img = Exiv2::ImageFactory::open(file.string());
  img->readMetadata();
  Exiv2::ExifData& ed = img->exifData();
  const auto& cam = MAKES[index % 3];
  ed["Exif.Image.Make"] = cam[0];
  ed["Exif.Image.Model"] = cam[1];
  ed["Exif.Image.Orientation"] = uint16_t{1};
  ed["Exif.Photo.DateTimeOriginal"] =
      fmt::format("20{:02d}:{:02d}:{:02d} {:02d}:{:02d}:{:02d}", 15 + index % 9, 1 + index % 12,
                  1 + index % 28, rng() % 24, rng() % 60, rng() % 60);
  if (index % 2 == 0) {
    ed["Exif.GPSInfo.GPSLatitudeRef"] = index % 4 == 0 ? "N" : "S";
    Exiv2::URationalValue lat;
    lat.read(fmt::format("{}/1 {}/1 {}/1000", rng() % 80, rng() % 60, rng() % 60000));
    ed["Exif.GPSInfo.GPSLatitude"] = lat;
    ed["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    Exiv2::URationalValue lon;
    lon.read(fmt::format("{}/1 {}/1 {}/1000", rng() % 170, rng() % 60, rng() % 60000));
    ed["Exif.GPSInfo.GPSLongitude"] = lon;
  }
  img->writeMetadata();
}

inline VImage colour_field(std::mt19937_64& rng, int w, int h) {
  const int gw = 5 + static_cast<int>(rng() % 4), gh = 4 + static_cast<int>(rng() % 3);
  std::vector<unsigned char> pts(static_cast<std::size_t>(gw * gh * 3));
  for (auto& p : pts) p = static_cast<unsigned char>(24 + rng() % 208);
  VImage small = VImage::new_from_memory(pts.data(), pts.size(), gw, gh, 3, VIPS_FORMAT_UCHAR);
  VImage big =
      small.resize(static_cast<double>(w) / gw, VImage::option()
                                                    ->set("vscale", static_cast<double>(h) / gh)
                                                    ->set("kernel", VIPS_KERNEL_CUBIC));
  return big.crop(0, 0, std::min(w, big.width()), std::min(h, big.height()))
      .embed(0, 0, w, h, VImage::option()->set("extend", VIPS_EXTEND_COPY))
      .copy_memory();
}

}  // namespace detail

// Writes scene `index` under ROOT: the original and its resized copy.
inline void make_scene(const std::filesystem::path& root, int index, std::uint64_t seed) {
  using vips::VImage;
  std::mt19937_64 rng(seed * 1000003ULL + static_cast<std::uint64_t>(index));
  VImage img = detail::colour_field(rng, PHOTO_W, PHOTO_H);

  const int shapes = 3 + static_cast<int>(rng() % 6);
  for (int s = 0; s < shapes; ++s) {
    std::vector<double> ink = {double(rng() % 256), double(rng() % 256), double(rng() % 256)};
    const int x = static_cast<int>(rng() % PHOTO_W), y = static_cast<int>(rng() % PHOTO_H);
    const int r = 150 + static_cast<int>(rng() % 700);
    if (rng() % 2) {
      img.draw_circle(ink, x, y, r, VImage::option()->set("fill", true));
    } else {
      img.draw_rect(ink, x - r, y - r / 2, 2 * r, r, VImage::option()->set("fill", true));
    }
  }
  // Grain: photos are never flat, and flat areas would make unrealistically small files.
  VImage grain =
      VImage::gaussnoise(PHOTO_W, PHOTO_H,
                         VImage::option()
                             ->set("sigma", 5.0)
                             ->set("mean", 0.0)
                             ->set("seed", static_cast<int>((seed + index) & 0x7fffffff)));
  VImage photo = (img + grain).cast(VIPS_FORMAT_UCHAR);

  const std::string name = scene_name(index);
  const auto original = root / "originals" / name;
  photo.jpegsave(original.c_str(), VImage::option()->set("Q", 92));
  detail::write_camera_exif(original, index, rng);

  const double factor = 0.6 + 0.3 * static_cast<double>(rng() % 1000) / 999.0;
  VImage loaded = VImage::new_from_file(original.c_str());
  const auto copy = root / "resized" / fmt::format("s{:04d}-resized.jpg", index);
  loaded.resize(factor).jpegsave(copy.c_str(), VImage::option()->set("Q", 75));
}

}  // namespace bench_media

#include "pilvar/media/decoder.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exiv2/exiv2.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <vips/vips8>

namespace pilvar::media {
namespace {

using vips::VImage;
using vips::VSource;

void drop_log_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool init_libraries() {
  if (VIPS_INIT("pilvar") != 0) return false;
  // Each file is decoded once; the operation cache would only keep file handles and pixels
  // alive, and could hand back a stale result for a file rewritten under the same name.
  vips_cache_set_max(0);
  // Parallelism comes from decoding several files at once, not from threads per image.
  vips_concurrency_set(1);
  // A damaged file is a counted per-file failure; its warnings must not flood stderr.
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, drop_log_message, nullptr);

  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::XmpParser::initialize();
  Exiv2::enableBMFF(true);  // HEIC/HEIF EXIF
  return true;
}

// Opening through a source rather than a file name: libvips reads "name[options]" in a
// file name as loader options, which would misread a file whose name ends that way.
VSource open_source(const std::filesystem::path& path) {
  return VSource::new_from_file(path.c_str());
}

// Three 8-bit sRGB bands (plus alpha when the image has one), whatever the source's
// colour space and depth.
VImage to_srgb8(VImage img) {
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB &&
      vips_colourspace_issupported(img.get_image())) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  if (img.bands() < 3) {
    // A grey image whose colour space libvips could not name: repeat the grey band.
    VImage grey = img.extract_band(0);
    VImage rgb = grey.bandjoin({grey, grey});
    return img.bands() == 2 ? rgb.bandjoin(img.extract_band(1)) : rgb;
  }
  return img;
}

VImage first_three_bands(const VImage& img) {
  return img.bands() == 3 ? img : img.extract_band(0, VImage::option()->set("n", 3));
}

// An sRGB image with alpha laid on an opaque grey background: three 8-bit bands.
VImage flatten_on(const VImage& img, double background) {
  VImage flat = img.flatten(VImage::option()->set(
      "background", std::vector<double>{background, background, background}));
  return flat.format() == VIPS_FORMAT_UCHAR ? flat : flat.cast(VIPS_FORMAT_UCHAR);
}

}  // namespace

bool decoder_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = init_libraries(); });
  return available;
}

std::string format_from_loader(const std::string& loader) {
  std::string name = loader.substr(0, loader.find("load"));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

ImageHeader read_header(const std::filesystem::path& path) {
  if (!decoder_available()) throw std::runtime_error("image decoder not available");
  try {
    VSource source = open_source(path);
    VImage img = VImage::new_from_source(source, "",
                                         VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    ImageHeader h;
    h.width = img.width();
    h.height = img.height();
    if (img.get_typeof(VIPS_META_LOADER) != 0)
      h.format = format_from_loader(img.get_string(VIPS_META_LOADER));
    return h;
  } catch (const vips::VError& e) {
    throw std::runtime_error(e.what());
  }
}

GreyImage read_grey(const std::filesystem::path& path) {
  if (!decoder_available()) throw std::runtime_error("image decoder not available");
  try {
    VSource source = open_source(path);  // first: a throw here must not leak the options
    VImage img = VImage::thumbnail_source(
        source, GREY_SIDE,
        VImage::option()->set("height", GREY_SIDE)->set("size", VIPS_SIZE_FORCE));
    img = to_srgb8(img);
    if (img.bands() == 4) img = flatten_on(img, GREY_BACKGROUND);
    img = first_three_bands(img);
    if (img.width() != GREY_SIDE || img.height() != GREY_SIDE) {
      throw std::runtime_error("unexpected reduction size");
    }
    std::size_t bytes = 0;
    std::unique_ptr<unsigned char, decltype(&g_free)> px(
        static_cast<unsigned char*>(img.write_to_memory(&bytes)), &g_free);
    if (bytes != static_cast<std::size_t>(GREY_SIDE * GREY_SIDE * 3)) {
      throw std::runtime_error("unexpected reduction layout");
    }
    GreyImage grey{};
    for (std::size_t i = 0; i < grey.size(); ++i) {
      const unsigned char* p = px.get() + 3 * i;
      grey[i] = (299.0 * p[0] + 587.0 * p[1] + 114.0 * p[2]) / 1000.0;
    }
    return grey;
  } catch (const vips::VError& e) {
    throw std::runtime_error(e.what());
  }
}

void write_jpeg_thumbnail(const std::filesystem::path& source, const std::filesystem::path& dest,
                          int max_side, int quality) {
  if (!decoder_available()) throw std::runtime_error("image decoder not available");
  try {
    VSource src = open_source(source);
    VImage img = VImage::thumbnail_source(
        src, max_side, VImage::option()->set("height", max_side)->set("size", VIPS_SIZE_DOWN));
    img = to_srgb8(img);
    if (img.bands() == 4) img = flatten_on(img, 255);
    img = first_three_bands(img);
    img.jpegsave(dest.c_str(), VImage::option()->set("Q", quality)->set("strip", true));
  } catch (const vips::VError& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace pilvar::media

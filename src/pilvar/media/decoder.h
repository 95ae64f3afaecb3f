// Image decoding for the media extractor and the thumbnail cache, over libvips (decoding,
// shrink-on-load, JPEG encoding) and exiv2 (EXIF). Every decode asks the loader for a
// reduced-size image, so a large photo is never decoded at full size for a hash or a
// thumbnail (HEIC has no reduced decode and is the exception).
//
// Thread-safety: every function here may run on many threads at once. The libraries are
// initialised exactly once per process by decoder_available(), which every other function
// (here and in exif.h) calls first, so exiv2's XMP parser is always set up before any
// thread reads metadata.
// Failure: the reading functions throw std::runtime_error (with the decoder's message)
// when a file cannot be opened or decoded: missing, unreadable, or not an image.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pilvar::media {

// Side of the square grey reduction that the perceptual hash starts from.
inline constexpr int GREY_SIDE = 32;

// Luma samples (0..255), row by row, of an image squeezed to GREY_SIDE x GREY_SIDE.
using GreyImage = std::array<double, GREY_SIDE * GREY_SIDE>;

// What the decoder reports from a file's header, without decoding its pixels.
struct ImageHeader {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string format;  // short upper-case name: JPEG, PNG, TIFF, WEBP, HEIF, GIF, ...
};

// Initialises libvips and exiv2 on the first call and reports whether images can be
// decoded. Later calls return the first answer.
bool decoder_available();

// The short format name of a libvips loader: "jpegload" -> "JPEG", "heifload" -> "HEIF",
// "pngload_source" -> "PNG".
std::string format_from_loader(const std::string& loader);

// Opens the file and reads its header: pixel size and format.
ImageHeader read_header(const std::filesystem::path& path);

// Grey level that transparent parts of an image are laid on before it is reduced to grey.
// Mid-grey rather than white or black: dark glyphs and light glyphs both stay visible.
// Ignoring the alpha band instead would hash the colour hidden under the transparent
// pixels, which in an icon is often one flat colour: every such icon would look alike.
inline constexpr double GREY_BACKGROUND = 128;

// The image, turned upright by its EXIF orientation, squeezed (aspect ratio not kept) to
// GREY_SIDE x GREY_SIDE, laid on GREY_BACKGROUND where it is transparent, and reduced to
// luma: Y = (299 R + 587 G + 114 B) / 1000 over the 8-bit sRGB samples.
GreyImage read_grey(const std::filesystem::path& path);

// Writes a JPEG (RGB, the given quality, no metadata) of the image turned upright, fitted
// within max_side x max_side with its aspect ratio kept and never enlarged; transparent
// parts are laid on white. `dest` is written directly: callers wanting an atomic result
// write to a temporary name and rename.
void write_jpeg_thumbnail(const std::filesystem::path& source, const std::filesystem::path& dest,
                          int max_side, int quality);

}  // namespace pilvar::media

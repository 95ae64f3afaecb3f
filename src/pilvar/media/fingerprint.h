// The grey picture kept beside an image's perceptual hash: the hash's own grey reduction
// (upright, squeezed, transparency laid on mid-grey, luma) averaged down to
// FINGERPRINT_SIDE squared cells and rounded to bytes. The 64-bit hash ranks only
// the coarsest shapes, so variants of one glyph (battery levels, signal bars) hash alike;
// the picture keeps where the marks are, and the similar-image tier compares it before it
// groups two images whose hashes match.
//
// Cost: no extra decode (it comes from the grey reduction the hash reads) and
// FINGERPRINT_BYTES of storage per hashed image.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "pilvar/media/decoder.h"

namespace pilvar::media {

// Side of the kept picture, in cells.
inline constexpr int FINGERPRINT_SIDE = 16;
inline constexpr std::size_t FINGERPRINT_BYTES = std::size_t{FINGERPRINT_SIDE} * FINGERPRINT_SIDE;
static_assert(GREY_SIDE % FINGERPRINT_SIDE == 0,
              "the kept picture averages whole blocks of the grey reduction");

// FINGERPRINT_BYTES bytes, row by row: each the mean of a square block of the grey
// reduction, rounded to the nearest whole grey level.
std::string grey_fingerprint(const GreyImage& grey);

}  // namespace pilvar::media

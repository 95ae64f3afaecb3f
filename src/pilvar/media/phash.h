// The 64-bit DCT perceptual hash (pHash) of an image, its stored text form and the
// Hamming distance used to call two images visually similar.
//
// Definition, from a GreyImage g (32 x 32 luma samples, row y, column x; see decoder.h):
//   1. C(u, v) = sum over y, x of g(y, x) * cos(pi * u * (2y + 1) / 64) * cos(pi * v * (2x + 1) /
//   64)
//      for u, v in 0..7: the unscaled 2-D DCT-II, keeping only the 8 x 8 lowest frequencies
//      (a uniform scale factor would not change any bit).
//   2. m = the median of the 63 coefficients other than C(0, 0): the 32nd smallest of them.
//      The DC term is left out because it only measures overall brightness.
//   3. Bit i (i = 8u + v, row-major) is 1 when C(u, v) > m; bit 0 is the most significant.
// Brightness changes move C(0, 0) only, and small rescales, recompressions and noise barely
// move the low frequencies, so such copies stay within a few bits of each other.
//
// Determinism: plain double arithmetic in a fixed order (no fast-math, no reordering), and
// the cosine table is evaluated by the compiler, so the same grey samples give the same
// hash on every run and machine.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pilvar/media/decoder.h"

namespace pilvar::media {

// True when perceptual hashes can be computed (the hash is our own code; it needs only the
// decoder's grey reduction).
bool perceptual_hash_available();

// The hash of a grey reduction, as defined above.
std::uint64_t phash_of_grey(const GreyImage& grey);

// Decodes the file at reduced size and hashes it. Throws like read_grey.
std::uint64_t phash_of_file(const std::filesystem::path& path);

// 16 lower-case hexadecimal digits, zero-padded, most significant first (the stored form).
std::string phash_text(std::uint64_t hash);

// The number back from its text (hexadecimal, an optional "0x" prefix, at most 16 digits);
// nothing for any other text.
std::optional<std::uint64_t> parse_phash_text(std::string_view text);

// Number of differing bits.
int hamming_distance(std::uint64_t a, std::uint64_t b);

}  // namespace pilvar::media

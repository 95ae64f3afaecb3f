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
// Detail: the hash is only as meaningful as the low frequencies it ranks. In a blank or
// nearly blank picture (an empty page, a page with a few thin lines, a small glyph on a
// flat field) those coefficients are all close to zero, their order against the median is
// decided by faint marks, and unrelated pictures of that kind land within a few bits of
// one another. hash_detail measures what the hash sees: the standard deviation, in grey
// levels, of the picture kept to its 8 x 8 lowest frequencies without the DC term, that is
//   sqrt(sum over the 63 AC (u, v) of (a(u) a(v) C(u, v))^2) / 32,
// with the orthonormal DCT factors a(0) = sqrt(1/32), a(k) = sqrt(2/32) (Parseval: the
// same sum over all 1024 coefficients would be the standard deviation of the whole grey
// image). A picture below MIN_HASH_DETAIL gets no hash for matching, so it takes no part in
// the similar-image tier.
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

// Standard deviation of the hashed low frequencies, in grey levels (see Detail above).
double hash_detail(const GreyImage& grey);

// Least detail for a hash worth matching on. Photographs measure tens of grey levels, and a
// dark monochrome icon laid on the mid-grey background 7 to 13; a white page with a few
// thin rules measures about 1, and a flat field 0.
inline constexpr double MIN_HASH_DETAIL = 4.0;

// The hash when the picture has at least MIN_HASH_DETAIL of detail; nothing otherwise.
std::optional<std::uint64_t> matching_phash(const GreyImage& grey);

// Decodes the file at reduced size and hashes it. Throws like read_grey.
std::uint64_t phash_of_file(const std::filesystem::path& path);

// Decodes the file at reduced size: its matching_phash. Throws like read_grey.
std::optional<std::uint64_t> matching_phash_of_file(const std::filesystem::path& path);

// 16 lower-case hexadecimal digits, zero-padded, most significant first (the stored form).
std::string phash_text(std::uint64_t hash);

// The number back from its text (hexadecimal, an optional "0x" prefix, at most 16 digits);
// nothing for any other text.
std::optional<std::uint64_t> parse_phash_text(std::string_view text);

// Number of differing bits.
int hamming_distance(std::uint64_t a, std::uint64_t b);

}  // namespace pilvar::media

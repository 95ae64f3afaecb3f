// The second test of the similar-image tier: whether the grey pictures kept beside two
// images' perceptual hashes (luma bytes of a small square reduction, row by row, see
// media/fingerprint.h) show the same picture.
//
// The 64-bit hash ranks the coarsest shapes only, so variants of one glyph (the levels of
// a battery, the bars of a signal) hash alike; they differ in a few cells of the picture,
// and there by half the contrast between mark and background or more. Copies of one
// picture (another size, a recompression) differ in no cell by more than a few grey
// levels, since every cell averages many pixels. So two pictures differ when any one cell
// does, by more than PICTURE_TOLERANCE, once each is taken relative to its own mean (a
// brighter or darker copy, which the hash also accepts, still matches).
//
// Measured with 16 x 16 cells: the two sizes (64 and 96 pixels) of one icon of the GTK theme
// differ by at most 2.5 grey levels, and of one hard-edged (not anti-aliased) glyph by up
// to 12, where its edges fall between pixels differently; photos and their resized,
// recompressed copies by up to 6. Different glyphs of the theme whose hashes match differ
// by 12.4 (two drawings of one "shared" emblem) to 19, nearly all by 40 or more.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string_view>

namespace pilvar::duplicates::detail {

// Largest difference, in grey levels, of two cells in one place, each picture taken
// relative to its mean. The pictures have the same size; 0 for empty ones.
double picture_difference(std::string_view a, std::string_view b);

// Least difference at which two pictures are different ones.
inline constexpr double PICTURE_TOLERANCE = 16.0;

// True when two pictures of the same size differ by more than PICTURE_TOLERANCE.
bool pictures_differ(std::string_view a, std::string_view b);

}  // namespace pilvar::duplicates::detail

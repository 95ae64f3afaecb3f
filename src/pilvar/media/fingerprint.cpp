/*
 * Shrinks a grey reduction to a short byte string by averaging square blocks, keeping no state
 * between calls.
 */
#include "pilvar/media/fingerprint.h"

#include <algorithm>
#include <cmath>

namespace pilvar::media {

std::string grey_fingerprint(const GreyImage& grey) {
  constexpr int SIDE = FINGERPRINT_SIDE;
  constexpr int BLOCK = GREY_SIDE / SIDE;
  std::string out(FINGERPRINT_BYTES, '\0');
  for (int y = 0; y < SIDE; ++y) {
    for (int x = 0; x < SIDE; ++x) {
      double sum = 0.0;
      for (int dy = 0; dy < BLOCK; ++dy) {
        for (int dx = 0; dx < BLOCK; ++dx)
          sum += grey[(y * BLOCK + dy) * GREY_SIDE + x * BLOCK + dx];
      }
      // Clamping keeps the rounded mean within one byte. Where `char` is signed, levels above 127
      // are stored as negative values, so readers must convert to `unsigned char`.
      const double mean = std::clamp(sum / (BLOCK * BLOCK), 0.0, 255.0);
      out[static_cast<std::size_t>(y * SIDE + x)] = static_cast<char>(std::lround(mean));
    }
  }
  return out;
}

}  // namespace pilvar::media

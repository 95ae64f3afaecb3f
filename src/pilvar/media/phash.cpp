#include "pilvar/media/phash.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <numbers>

// Reassociated or contracted arithmetic would let the hash differ between builds.
#ifdef __FAST_MATH__
#error "phash.cpp must not be built with -ffast-math"
#endif

namespace pilvar::media {
namespace {

constexpr int HASH_SIDE = 8;

// cos(pi * u * (2n + 1) / (2 * GREY_SIDE)) for the kept frequencies u and every sample n.
// Computed at compile time (GCC folds std::cos exactly), so no run-time libm is involved.
using CosTable = std::array<std::array<double, GREY_SIDE>, HASH_SIDE>;

constexpr CosTable make_cos_table() {
  CosTable t{};
  for (int u = 0; u < HASH_SIDE; ++u) {
    for (int n = 0; n < GREY_SIDE; ++n) {
      t[u][n] = std::cos(std::numbers::pi * u * (2 * n + 1) / (2.0 * GREY_SIDE));
    }
  }
  return t;
}

constexpr CosTable COS = make_cos_table();

using Coefficients = std::array<double, HASH_SIDE * HASH_SIDE>;

// The unscaled DCT-II of the 8 x 8 lowest frequencies, row-major (u, v).
Coefficients low_frequencies(const GreyImage& grey) {
  // Separable DCT: first along each row (x -> v), then down the columns (y -> u).
  std::array<std::array<double, HASH_SIDE>, GREY_SIDE> rows{};
  for (int y = 0; y < GREY_SIDE; ++y) {
    for (int v = 0; v < HASH_SIDE; ++v) {
      double s = 0.0;
      for (int x = 0; x < GREY_SIDE; ++x) s += grey[y * GREY_SIDE + x] * COS[v][x];
      rows[y][v] = s;
    }
  }
  Coefficients coeff{};
  for (int u = 0; u < HASH_SIDE; ++u) {
    for (int v = 0; v < HASH_SIDE; ++v) {
      double s = 0.0;
      for (int y = 0; y < GREY_SIDE; ++y) s += rows[y][v] * COS[u][y];
      coeff[u * HASH_SIDE + v] = s;
    }
  }
  return coeff;
}

}  // namespace

bool perceptual_hash_available() {
  return decoder_available();
}

std::uint64_t phash_of_grey(const GreyImage& grey) {
  const Coefficients coeff = low_frequencies(grey);
  std::array<double, HASH_SIDE * HASH_SIDE - 1> ac{};
  std::copy(coeff.begin() + 1, coeff.end(), ac.begin());
  const auto mid = ac.begin() + ac.size() / 2;  // 63 values: index 31 is the median
  std::nth_element(ac.begin(), mid, ac.end());
  const double median = *mid;

  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < coeff.size(); ++i) {
    if (coeff[i] > median) hash |= std::uint64_t{1} << (63 - i);
  }
  return hash;
}

double hash_detail(const GreyImage& grey) {
  const Coefficients coeff = low_frequencies(grey);
  constexpr double N = GREY_SIDE;
  double energy = 0.0;
  for (int u = 0; u < HASH_SIDE; ++u) {
    for (int v = 0; v < HASH_SIDE; ++v) {
      if (u == 0 && v == 0) continue;
      const double a = (u == 0 ? 1.0 / N : 2.0 / N) * (v == 0 ? 1.0 / N : 2.0 / N);
      energy += a * coeff[u * HASH_SIDE + v] * coeff[u * HASH_SIDE + v];
    }
  }
  return std::sqrt(energy) / N;
}

std::optional<std::uint64_t> matching_phash(const GreyImage& grey) {
  if (hash_detail(grey) < MIN_HASH_DETAIL) return std::nullopt;
  return phash_of_grey(grey);
}

std::uint64_t phash_of_file(const std::filesystem::path& path) {
  return phash_of_grey(read_grey(path));
}

std::optional<std::uint64_t> matching_phash_of_file(const std::filesystem::path& path) {
  return matching_phash(read_grey(path));
}

std::string phash_text(std::uint64_t hash) {
  return fmt::format("{:016x}", hash);
}

std::optional<std::uint64_t> parse_phash_text(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

int hamming_distance(std::uint64_t a, std::uint64_t b) {
  return std::popcount(a ^ b);
}

}  // namespace pilvar::media

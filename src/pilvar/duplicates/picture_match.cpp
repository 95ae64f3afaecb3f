#include "pilvar/duplicates/picture_match.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pilvar::duplicates::detail {
namespace {

int cell(std::string_view p, std::size_t i) {
  return static_cast<unsigned char>(p[i]);
}

}  // namespace

double picture_difference(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0;
  // In units of 1/n grey level: n * (a_i - b_i) - (sum a - sum b), exact in integers.
  std::int64_t shift = 0;
  for (std::size_t i = 0; i < n; ++i) shift += cell(a, i) - cell(b, i);
  std::int64_t most = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t d = static_cast<std::int64_t>(n) * (cell(a, i) - cell(b, i)) - shift;
    most = std::max(most, d < 0 ? -d : d);
  }
  return static_cast<double>(most) / static_cast<double>(n);
}

bool pictures_differ(std::string_view a, std::string_view b) {
  return picture_difference(a, b) > PICTURE_TOLERANCE;
}

}  // namespace pilvar::duplicates::detail

/*
 * Turns ISO-8601 text into a UTC instant by reading it once from left to right. The two helpers
 * share one position and move it only on a match. The date is checked against the calendar first,
 * then come the optional time, fraction and offset, and nothing may be left over at the end. Each
 * failure returns nullopt.
 */
#include "pilvar/recommendations/iso_time.h"

#include <chrono>
#include <cstdint>

namespace pilvar::recommendations {
namespace {

// Reads exactly n digits at pos and advances; false when they are not all digits.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // `pos` and `out` are written only after all digits have passed, so a failed read changes
  // neither.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<SystemTime> parse_iso_time(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Catches month 13 as well as 29 February in a common year, before the date is converted to
  // days.
  if (!ymd.ok()) return std::nullopt;
  microseconds frac{0};
  minutes offset{0};
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi)) {
      return std::nullopt;
    }
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, sec)) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::int64_t us = 0;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (n < 6) us = us * 10 + (s[pos] - '0');  // finer digits are dropped
          ++n;
          ++pos;
        }
        if (n == 0) return std::nullopt;
        // Scales short fractions to microseconds: ".5" reads as 5 and becomes 500000.
        for (std::size_t i = n; i < 6; ++i) us *= 10;
        frac = microseconds{us};
      }
    }
    // Second 60 is refused, so leap seconds do not parse.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (pos < s.size()) {
      const char sign = s[pos++];
      if (sign == 'Z' || sign == 'z') {
        if (pos != s.size()) return std::nullopt;
      } else if (sign == '+' || sign == '-') {
        int oh = 0, om = 0;
        if (!digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (!digits(s, pos, 2, om) || pos != s.size() || oh > 23 || om > 59) {
          return std::nullopt;
        }
        // "-0500" becomes -300 minutes; subtracting it below moves 07:30:15 to 12:30:15 UTC.
        offset = minutes{(sign == '-' ? -1 : 1) * (oh * 60 + om)};
      } else {
        return std::nullopt;
      }
    }
  }
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + frac;
  // The text names local time at `offset` east of UTC; UTC is that time minus the offset.
  return time_point_cast<SystemTime::duration>(local - offset);
}

}  // namespace pilvar::recommendations

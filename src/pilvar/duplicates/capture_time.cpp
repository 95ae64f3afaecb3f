// Capture-time texts come from EXIF (colons in the date) or from other tools (ISO-8601),
// so the parser tries the fixed forms first, read as UTC, and falls back to ISO-8601.
#include <cctype>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pilvar/duplicates/selection.h"

namespace pilvar::duplicates {
namespace {

struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  double fraction = 0.0;
};

bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; valid() tests the month before it calls this.
int days_in_month(int y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Rejects what timegm and mktime would silently roll over, such as 30 February becoming a day in
// March. Year 0, hour 24 and a leap second of 60 are refused as well.
bool valid(const Fields& f) {
  return f.year >= 1 && f.month >= 1 && f.month <= 12 && f.day >= 1 &&
         f.day <= days_in_month(f.year, f.month) && f.hour >= 0 && f.hour <= 23 && f.minute >= 0 &&
         f.minute <= 59 && f.second >= 0 && f.second <= 59;
}

std::tm to_tm(const Fields& f) {
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // Lets mktime work out whether daylight saving applies on that date; timegm reads the fields as
  // UTC in any case.
  tm.tm_isdst = -1;
  return tm;
}

double utc_seconds(const Fields& f) {
  std::tm tm = to_tm(f);
  return static_cast<double>(timegm(&tm)) + f.fraction;
}

// A small cursor over the text with the digit readers both grammars need.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  // The '\0' at the end of the text is neither a digit nor a separator, so the readers fail there
  // without a bounds check of their own.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }
  // One or two digits, as strptime reads %m, %d, %H, %M and %S.
  bool one_or_two(int& out) {
    if (!digits(1, out)) return false;
    if (std::isdigit(static_cast<unsigned char>(peek()))) out = out * 10 + (s_[i_++] - '0');
    return true;
  }
  bool blanks() {
    const std::size_t start = i_;
    while (std::isspace(static_cast<unsigned char>(peek()))) ++i_;
    return i_ > start;
  }
  // Looks ahead without moving, so the ISO reader can tell whether another two-digit field
  // follows.
  std::size_t digit_run() const {
    std::size_t n = 0;
    while (i_ + n < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + n]))) ++n;
    return n;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// "{Y}{d1}{m}{d1}{d}{sep}{H}:{M}:{S}" as strptime reads it; a blank separator matches any
// run of white space. The whole text must match.
std::optional<Fields> fixed_form(std::string_view text, char date_sep, char time_sep) {
  Cursor c(text);
  Fields f;
  const bool ok = c.digits(4, f.year) && c.eat(date_sep) && c.one_or_two(f.month) &&
                  c.eat(date_sep) && c.one_or_two(f.day) &&
                  (time_sep == ' ' ? c.blanks() : c.eat(time_sep)) && c.one_or_two(f.hour) &&
                  c.eat(':') && c.one_or_two(f.minute) && c.eat(':') && c.one_or_two(f.second);
  if (!ok || !c.done() || !valid(f)) return std::nullopt;
  return f;
}

// Fraction digits after '.' or ',' (any count, at least one).
bool fraction(Cursor& c, double& out) {
  // No separator means no fraction, which is success and leaves out untouched; a separator with no
  // digit after it is an error.
  if (!c.eat('.') && !c.eat(',')) return true;
  const std::size_t n = c.digit_run();
  if (n == 0) return false;
  double scale = 0.1;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    int d = 0;
    c.digits(1, d);
    // For ".25" this adds 2 * 0.1 and then 5 * 0.01.
    out += d * scale;
    scale /= 10;
  }
  return true;
}

// HH[:MM[:SS[.f]]] or HH[MM[SS[.f]]].
bool iso_time(Cursor& c, Fields& f) {
  if (!c.digits(2, f.hour)) return false;
  // The character after the hour fixes the style for the rest: "09:30" needs colons throughout,
  // "0930" has none. In a mixed "09:3015" reading stops after the minute, and the caller rejects
  // the leftover "15".
  const bool extended = c.peek() == ':';
  if (extended ? c.eat(':') : c.digit_run() >= 2) {
    if (!c.digits(2, f.minute)) return false;
    if (extended ? c.eat(':') : c.digit_run() >= 2) {
      if (!c.digits(2, f.second)) return false;
      if (!fraction(c, f.fraction)) return false;
    }
  }
  return true;
}

// Z, or +/-HH[:MM[:SS[.f]]], or +/-HHMM[SS]. Returns seconds east of UTC.
bool iso_offset(Cursor& c, double& offset) {
  if (c.eat('Z') || c.eat('z')) {
    offset = 0;
    return true;
  }
  int sign = 1;
  if (c.eat('-')) {
    sign = -1;
  } else if (!c.eat('+')) {
    return false;
  }
  // Borrows the time reader for the offset; the date fields of t stay unused. valid() is not
  // applied here, hence the explicit range tests.
  Fields t;
  if (!iso_time(c, t) || t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  // The sign covers the whole sum: "-05:30" gives -(18000 + 1800) = -19800.
  offset = sign * (t.hour * 3600.0 + t.minute * 60.0 + t.second + t.fraction);
  return true;
}

std::optional<double> iso_8601(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.digits(4, f.year)) return std::nullopt;
  // A dash after the year selects the form 2021-07-14, otherwise 20210714 is expected; the two
  // cannot be mixed.
  if (c.eat('-')) {
    if (!c.digits(2, f.month) || !c.eat('-') || !c.digits(2, f.day)) return std::nullopt;
  } else if (!c.digits(2, f.month) || !c.digits(2, f.day)) {
    return std::nullopt;
  }
  std::optional<double> offset;
  // A date alone is accepted and means midnight.
  if (!c.done()) {
    if (!c.eat('T') && !c.eat('t') && !c.eat(' ')) return std::nullopt;
    if (!iso_time(c, f)) return std::nullopt;
    if (!c.done()) {
      double off = 0;
      if (!iso_offset(c, off) || !c.done()) return std::nullopt;
      offset = off;
    }
  }
  if (!valid(f)) return std::nullopt;
  // An offset east of UTC is ahead of it, so it is subtracted: 12:00+02:00 becomes 10:00 UTC.
  if (offset) return utc_seconds(f) - *offset;
  // Without an offset the time is taken in the machine's zone, unlike the fixed forms. So
  // "2021-07-14T09:30:00" matches a fixed form and is UTC, while "2021-07-14T09:30" ends up here
  // and is local.
  std::tm tm = to_tm(f);
  const std::time_t local = std::mktime(&tm);
  return static_cast<double>(local) + f.fraction;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<double> parse_capture_time(const std::optional<std::string>& taken_at) {
  if (!taken_at || taken_at->empty()) return std::nullopt;
  const std::string_view text = trim(*taken_at);
  static constexpr std::pair<char, char> FORMS[] = {{':', ' '}, {'-', 'T'}, {'-', ' '}};
  // The first form that matches wins, so the order of trying decides between UTC and local
  // reading; ISO-8601 must stay last. Text of blanks alone matches nothing and gives nullopt.
  for (const auto& [date_sep, time_sep] : FORMS) {
    if (auto f = fixed_form(text, date_sep, time_sep)) return utc_seconds(*f);
  }
  return iso_8601(text);
}

}  // namespace pilvar::duplicates

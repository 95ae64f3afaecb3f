/*
 * Breaks an instant into calendar fields with gmtime_r or localtime_r, which fill a caller-owned
 * tm and so share no static buffer between threads, and pads the fields to fixed widths.
 */
#include "pilvar/util/clock.h"

#include <ctime>

#include <fmt/format.h>

namespace pilvar {

std::string iso_utc(SystemTime t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  // Division truncates toward zero, so instants before 1970 need a borrow: -1 microsecond gives
  // secs 0 and frac -1, corrected to -1 and 999999, which prints as
  // 1969-12-31T23:59:59.999999+00:00.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) out += fmt::format(".{:06}", frac);
  out += "+00:00";
  return out;
}

std::string utc_now_iso() { return iso_utc(std::chrono::system_clock::now()); }

std::string local_stamp(SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string local_stamp_now() { return local_stamp(std::chrono::system_clock::now()); }

}  // namespace pilvar

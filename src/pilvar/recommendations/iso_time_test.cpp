/*
 * Checks the timestamp parser from both sides: accepted spellings must give the exact instant, and
 * malformed or out-of-range text must give no value.
 */
#include "pilvar/recommendations/iso_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pilvar::recommendations {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(ParseIsoTime, ReadsTheStoredFormAndCommonVariants) {
  const SystemTime base = sys_days{std::chrono::year{2024} / 3 / 1} + 12h + 30min + 15s;
  struct Case {
    std::string text;
    SystemTime expected;
  };
  // 14:30:15 at +02:00 and 07:30:15 at -0500 are both 12:30:15 UTC, hence the shared `base`.
  // Leaving out the seconds means zero, so that case lies 15 seconds earlier.
  const Case cases[] = {
      {"2024-03-01T12:30:15+00:00", base},
      {"2024-03-01T12:30:15.250000+00:00", base + 250ms},
      {"2024-03-01T12:30:15.5", base + 500ms},  // no offset: UTC
      {"2024-03-01 12:30:15Z", base},
      {"2024-03-01T14:30:15+02:00", base},
      {"2024-03-01T07:30:15-0500", base},
      {"2024-03-01T12:30", base - 15s},
      {"2024-03-01", sys_days{std::chrono::year{2024} / 3 / 1}},
      {"2024-02-29T00:00:00+00:00", sys_days{std::chrono::year{2024} / 2 / 29}},
  };
  for (const Case& c : cases) {
    const auto got = parse_iso_time(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(ParseIsoTime, RejectsMalformedOrOutOfRangeText) {
  // "+00" fails for want of offset minutes, and the last text because characters follow a complete
  // offset.
  for (const char* text :
       {"", "garbage", "2024-3-01", "2023-02-29", "2024-13-01", "2024-03-01T25:00:00",
        "2024-03-01T12:60", "2024-03-01T12:30:15+00", "2024-03-01T12:30:15 UTC",
        "2024-03-01T12:30:15.", "2024-03-01X12:30", "2024-03-01T12:30:15+00:00junk"}) {
    EXPECT_FALSE(parse_iso_time(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace pilvar::recommendations

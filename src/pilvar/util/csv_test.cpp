#include "pilvar/util/csv.h"

#include <gtest/gtest.h>

namespace pilvar {
namespace {

TEST(CsvTest, QuotesOnlyFieldsThatNeedIt) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {" padded ", " padded "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"ünïcode; ok", "ünïcode; ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(CsvTest, RecordEndsWithCrLf) {
  EXPECT_EQ(csv_record({"Group", "Size (bytes)", "x,y", ""}), "Group,Size (bytes),\"x,y\",\r\n");
  EXPECT_EQ(csv_record({}), "\r\n");
}

}  // namespace
}  // namespace pilvar

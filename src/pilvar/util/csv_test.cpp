/*
 * Compares csv_field and csv_record with exact expected text, covering quoting alone, the formula
 * guard alone, and both together.
 */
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

TEST(CsvTest, FieldsThatASpreadsheetWouldRunAsFormulasAreNeutralised) {
  // A leading tab gets only the apostrophe, while a leading carriage return also forces quotes. A
  // space or an apostrophe in front means the first character starts no formula, so those fields
  // come back unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\").pdf", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\").pdf\""},
      {"=1+2", "'=1+2"},
      {"+33 photo.jpg", "'+33 photo.jpg"},
      {"-rf", "'-rf"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},
      {"=a,b", "\"'=a,b\""},
      // Only the first character counts.
      {"a=1", "a=1"},
      {" =1", " =1"},
      {"'quoted", "'quoted"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
  EXPECT_EQ(csv_record({"1", "-2.pdf", "=x"}), "1,'-2.pdf,'=x\r\n");
}

TEST(CsvTest, RecordEndsWithCrLf) {
  // The empty last field still gets its comma, so the record keeps four columns.
  EXPECT_EQ(csv_record({"Group", "Size (bytes)", "x,y", ""}), "Group,Size (bytes),\"x,y\",\r\n");
  EXPECT_EQ(csv_record({}), "\r\n");
}

}  // namespace
}  // namespace pilvar

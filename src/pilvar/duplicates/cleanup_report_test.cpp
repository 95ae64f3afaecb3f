/*
 * Pins the report's exact text, column by column, and its behaviour on disk. The tests share one
 * sample line and change a copy of it, so each expected string differs from the base record just
 * where the test intends. The last test writes real files in a temporary directory.
 */
#include "pilvar/duplicates/cleanup_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pilvar/duplicates/actions_test_support.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

// mtime stays unset, which keeps the Modified column empty and the expected text free of the time
// zone.
ReportLine line() {
  ReportLine l;
  l.group_id = 7;
  l.name = "a, \"b\".jpg";
  l.abs_path = "/mnt/Disk/photos/a, \"b\".jpg";
  l.drive_label = "Disk";
  l.size_bytes = 2048;
  l.extension = "..jpg";
  l.category = "image";
  l.action = "Quarantined";
  l.destination = "/q/x";
  l.hash = "abc";
  return l;
}

TEST(CleanupReportTest, HeaderAndRecordColumns) {
  EXPECT_EQ(report_header(),
            "Group,Name,Location,Drive,Size,Size (bytes),Modified,Type,Action,Destination,"
            "SHA-256\r\n");
  const std::string rec = report_record(line());
  // The name holds a comma and quotes, so it is quoted with its quotes doubled; the location has
  // neither and stays bare.
  EXPECT_EQ(rec.substr(0, rec.find(",Disk,")), "7,\"a, \"\"b\"\".jpg\",/mnt/Disk/photos");
  EXPECT_NE(rec.find(",2048,,JPG,Quarantined,/q/x,abc\r\n"), std::string::npos) << rec;
}

TEST(CleanupReportTest, TypeFallsBackToCategoryAndGroupMayBeEmpty) {
  ReportLine l = line();
  l.group_id.reset();
  l.extension = "";
  l.name = "n";
  l.abs_path = "/m/n";
  const std::string rec = report_record(l);
  EXPECT_EQ(rec.substr(0, 8), ",n,/m,Di");
  EXPECT_NE(rec.find(",image,Quarantined,"), std::string::npos) << rec;
  l.category = "";
  // With the category empty too, Modified and Type are both blank, hence three commas in a row.
  EXPECT_NE(report_record(l).find(",,,Quarantined,"), std::string::npos);
}

TEST(CleanupReportTest, NamesAndLabelsASpreadsheetWouldRunAreWrittenAsText) {
  // A file named like a formula, on a drive named like one, moved to a destination that
  // starts like one: each such cell is neutralised (the folder starts with "/": unchanged).
  ReportLine l = line();
  l.name = "=HYPERLINK(\"evil.example\";\"x\").jpg";
  l.abs_path = "/@m/+d/" + l.name;
  l.drive_label = "-Disk";
  l.destination = "=cmd";
  const std::string rec = report_record(l);
  // 2048 bytes print as "2.0 KB", so the cut keeps the columns from Group to Drive.
  EXPECT_EQ(rec.substr(0, rec.find(",2.0 KB")),
            "7,\"'=HYPERLINK(\"\"evil.example\"\";\"\"x\"\").jpg\",/@m/+d,'-Disk")
      << rec;
  EXPECT_NE(rec.find(",Quarantined,'=cmd,abc\r\n"), std::string::npos) << rec;
}

TEST(CleanupReportTest, ModifiedIsLocalTimeAndEmptyForNullOrZero) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  // POSIX zone strings count westward, so the minus sign means ahead of UTC.
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  // 1626255000 is 09:30:00 UTC, shown as 11:30:00 here; the .75 is floored away.
  EXPECT_EQ(report_time(1626255000.75), "2021-07-14 11:30:00");
  EXPECT_EQ(report_time(0.0), "");
  EXPECT_EQ(report_time(std::nullopt), "");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // A variable that was unset must be removed again, as an empty TZ is not the same as none.
    unsetenv("TZ");
  }
  tzset();
}

TEST(CleanupReportTest, WritesNamedFileAndNeverReplacesAnEarlierReport) {
  db::test::TempDir dir;
  // Both reports use this one instant, so their names are sure to collide.
  const SystemTime now = std::chrono::system_clock::now();
  const auto first =
      write_cleanup_report(dir.path() / "Reports", "duplicate-cleanup", {line()}, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename().string(), "duplicate-cleanup-" + local_stamp(now) + ".csv");
  EXPECT_EQ(test::read_file(*first), report_header() + report_record(line()));
  // An empty list still yields a report with just the header, so a replaced first file would show
  // in the comparison below.
  const auto second = write_cleanup_report(dir.path() / "Reports", "duplicate-cleanup", {}, now);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename().string(), "duplicate-cleanup-" + local_stamp(now) + " (1).csv");
  EXPECT_EQ(test::read_file(*first), report_header() + report_record(line()));

  test::write_file(dir.path() / "file", "x");  // a file where the folder should be
  EXPECT_EQ(write_cleanup_report(dir.path() / "file" / "sub", "p", {}, now), std::nullopt);
}

}  // namespace
}  // namespace pilvar::duplicates

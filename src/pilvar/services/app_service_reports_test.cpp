/*
 * Checks how saved reports are listed, cleared, pruned and opened, and how the retention limit
 * also trims the scan history. The fixture places files with chosen ages in the service's own
 * reports folder, and the tests read them back through list_reports(). Ages matter because both
 * the listing order and the choice of what to prune depend on modification time. Opening is tested
 * with a recording launcher in place of a real program.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "pilvar/services/app_service.h"
#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;
using test::ServiceTest;
using ::testing::ElementsAre;

class ReportsTest : public ServiceTest {
 protected:
  // Writes a report file whose modification time is `age` seconds in the past.
  fs::path saved(const std::string& name, int age) {
    const fs::path dir = service().reports_dir();
    fs::create_directories(dir);
    const fs::path p = dir / name;
    std::ofstream(p) << name;
    // Set after the temporary stream has closed, as a later write would replace the time. Explicit
    // ages also avoid ties between files created in quick succession.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return p;
  }

  // Keeps the listing order, so a comparison checks the sorting as well as the contents.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : service().list_reports()) out.push_back(r["name"].get<std::string>());
    return out;
  }
};

TEST_F(ReportsTest, ListsHtmlAndCsvNewestFirstWithTheirKinds) {
  saved("old.csv", 300);
  saved("new.html", 10);
  saved("mid.csv", 100);
  // This is the youngest file and would come first if the extension were ignored; the folder below
  // has a matching extension but is not a regular file.
  saved("notes.txt", 5);
  fs::create_directories(service().reports_dir() / "folder.html");

  const nlohmann::ordered_json reports = service().list_reports();
  EXPECT_THAT(names(), ElementsAre("new.html", "mid.csv", "old.csv"));
  EXPECT_EQ(reports[0]["kind"], "clutter");
  EXPECT_EQ(reports[1]["kind"], "cleanup");
  // saved() writes the file's own name as its content, and "new.html" has 8 characters.
  EXPECT_EQ(reports[0]["size_bytes"], 8);
  EXPECT_EQ(reports[0]["path"], (service().reports_dir() / "new.html").string());

  EXPECT_EQ(service().clear_reports(), 3);
  EXPECT_TRUE(service().list_reports().empty());
  EXPECT_TRUE(fs::exists(service().reports_dir() / "notes.txt"));
}

TEST_F(ReportsTest, ClutterReportPrunesTheOldestBeyondTheRetentionLimit) {
  service().settings().set_retention_limit(3);
  // Ages run from 1000 seconds for r0 down to 600 for r4, so a higher number means a newer file.
  for (int i = 0; i < 5; ++i) saved("r" + std::to_string(i) + ".csv", 1000 - i * 100);

  const fs::path written = service().generate_clutter_report();
  EXPECT_TRUE(fs::exists(written));
  EXPECT_EQ(written.parent_path(), service().reports_dir());
  // The new report and the two newest older ones stay.
  EXPECT_THAT(names(), ElementsAre(written.filename().string(), "r4.csv", "r3.csv"));
}

TEST_F(ReportsTest, RetentionLimitZeroKeepsEverythingAndNegativeIsStoredAsZero) {
  // Here the ages rise from 100 to 103 seconds, which makes r0 the newest and the one that
  // survives a limit of 1.
  for (int i = 0; i < 4; ++i) saved("r" + std::to_string(i) + ".html", 100 + i);
  service().set_retention_limit(-5);
  EXPECT_EQ(service().settings().retention_limit(), 0);
  EXPECT_EQ(service().list_reports().size(), 4u);

  service().set_retention_limit(1);
  EXPECT_THAT(names(), ElementsAre("r0.html"));
}

TEST_F(ReportsTest, RetentionPrunesScanHistoryToo) {
  write_file("tree/a.txt", 10);
  const std::int64_t drive = scan_folder("tree", "Tree");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(service().start_scan(drive, (data_ / "tree").string(), "Tree"));
    wait_for_job();
  }
  // One session comes from scan_folder and three from the loop.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions"), 4);
  service().set_retention_limit(2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions"), 2);
}

TEST_F(ReportsTest, ScanWritesTheAutomaticClutterReportOnlyWhenAskedTo) {
  write_file("tree/a.txt", 10);
  scan_folder("tree", "Tree");
  EXPECT_TRUE(service().list_reports().empty());

  // nullopt for the first option must leave the cleanup setting alone, which is checked below.
  service().set_report_options(std::nullopt, true);
  EXPECT_TRUE(service().settings().auto_clutter_report());
  EXPECT_TRUE(service().settings().auto_cleanup_report());  // untouched
  scan_folder("tree", "Tree");
  const nlohmann::ordered_json reports = service().list_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "clutter");
}

TEST_F(ReportsTest, OpenReportRunsTheOpenerOnlyForAnExistingFile) {
  std::vector<std::vector<std::string>> calls;
  ServiceEnvironment env;
  // Records each command line and reports success without starting anything; `calls` is captured
  // by reference and outlives the launches made here.
  env.launch = [&calls](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    return true;
  };
  service(env);
  const fs::path report = saved("r.html", 1);

  EXPECT_FALSE(service().open_report((service().reports_dir() / "missing.html").string()));
  EXPECT_FALSE(service().open_report(""));
  EXPECT_FALSE(service().open_report(service().reports_dir().string()));  // a folder
  EXPECT_TRUE(calls.empty());

  EXPECT_TRUE(service().open_report(report.string()));
  ASSERT_EQ(calls.size(), 1u);
  // Only the last argument is compared, because the program name before it differs between
  // platforms.
  EXPECT_EQ(calls[0].back(), report.string());

  // With the folder gone, opening it has to create it again first.
  fs::remove_all(service().reports_dir());
  EXPECT_TRUE(service().open_reports_folder());
  EXPECT_TRUE(fs::is_directory(service().reports_dir()));
}

}  // namespace
}  // namespace pilvar::services

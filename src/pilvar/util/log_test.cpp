/*
 * Tests the log in two layers. The format tests build records by hand and compare whole lines,
 * which needs no set-up. The fixture tests configure real logging into a temporary directory, then
 * read back the file and the captured standard error. As the configuration is process-wide and the
 * first one wins, the fixture resets it around each test.
 */
#include "pilvar/util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pilvar/util/log_internal.h"

namespace pilvar {
namespace {
namespace fs = std::filesystem;
using log_internal::Record;

// True when `line` is "HH:MM:SS" followed by `rest` (the clock part varies).
bool clock_then(const std::string& line, const std::string& rest) {
  // Checked first, as the positions up to 7 are indexed below.
  if (line.size() < 8) return false;
  for (int i : {0, 1, 3, 4, 6, 7}) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line[2] == ':' && line[5] == ':' && line.substr(8) == rest;
}

// The tick of the system clock depends on the implementation, so the microseconds are converted
// explicitly.
SystemTime at_micros(long long us) {
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::microseconds(us)));
}

TEST(LogFormatTest, JsonLineMembersComeInOrderWithFieldsLast) {
  Record r;
  r.time = at_micros(1700000000123456LL);
  r.level = LogLevel::WARNING;
  r.logger = "pilvar.inventory.scanner";
  // Here the compiler turns the escape into the character itself; in the raw strings below the
  // same escape stays as six plain characters, which is what the log must write. The emoji lies
  // beyond 16 bits and so comes out as two escapes.
  r.message = "skipped caf\u00e9";
  r.fields = {{"kind", "vanished"},
              {"_secret", "x"},
              {"count", 3},
              {"nested", {{"a", nlohmann::ordered_json::array({1, "\U0001F600"})}}}};
  EXPECT_EQ(log_internal::json_line(r),
            R"({"ts": "2023-11-14T22:13:20.123456+00:00", "level": "WARNING", )"
            R"("logger": "pilvar.inventory.scanner", "message": "skipped caf\u00e9", )"
            R"("kind": "vanished", "count": 3, "nested": {"a": [1, "\ud83d\ude00"]}})");
}

TEST(LogFormatTest, ExceptionFollowsMessageAndFixedMembersCannotBeReplaced) {
  Record r;
  // A whole second: the expected time then has no fraction at all, unlike the six digits in the
  // test above.
  r.time = at_micros(1700000000000000LL);
  r.level = LogLevel::ERROR;
  r.logger = "pilvar.services.tasks";
  r.message = "job failed";
  r.exception = "std::runtime_error: boom";
  // The false level must vanish, leaving "ERROR" as the only level in the line.
  r.fields = {{"job", "scan"}, {"level", "FAKE"}};
  EXPECT_EQ(log_internal::json_line(r),
            R"({"ts": "2023-11-14T22:13:20+00:00", "level": "ERROR", )"
            R"("logger": "pilvar.services.tasks", "message": "job failed", )"
            R"("exception": "std::runtime_error: boom", "job": "scan"})");
}

TEST(LogFormatTest, ConsoleLinePadsTheLevelToSeven) {
  Record r;
  r.time = std::chrono::system_clock::now();
  r.logger = "pilvar.database";
  r.message = "opened";
  const struct {
    LogLevel level;
    const char* shown;
  } cases[] = {{LogLevel::INFO, "INFO   "},
               {LogLevel::WARNING, "WARNING"},
               {LogLevel::CRITICAL, "CRITICAL"},
               {LogLevel::DEBUG, "DEBUG  "}};
  for (const auto& c : cases) {
    r.level = c.level;
    const std::string line = log_internal::console_line(r);
    EXPECT_TRUE(clock_then(line, " " + std::string(c.shown) + " pilvar.database: opened")) << line;
  }
  // The level is still DEBUG from the last row of the table.
  r.exception = "std::logic_error: bad";
  EXPECT_TRUE(clock_then(log_internal::console_line(r),
                         " DEBUG   pilvar.database: opened\nstd::logic_error: bad"));
}

TEST(LoggerTest, NamesAreRootedAtPilvar) {
  const Logger& a = get_logger("ui.launcher");
  // Equal addresses show that the short and the full name lead to one shared logger, not to two
  // equal ones.
  EXPECT_EQ(&a, &get_logger("pilvar.ui.launcher"));
  EXPECT_EQ(a.name(), "pilvar.ui.launcher");
  EXPECT_EQ(get_logger("pilvar").name(), "pilvar");
  EXPECT_EQ(get_logger("database").name(), "pilvar.database");
}

class ConfiguredLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_internal::reset_logging_for_testing();
    char tmpl[] = "/tmp/pilvar-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Closes the log file before its directory is removed, and leaves the next test unconfigured.
    log_internal::reset_logging_for_testing();
    fs::remove_all(dir_);
  }
  std::vector<std::string> lines(const fs::path& file) const {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
};

TEST_F(ConfiguredLogTest, OnlyTheFirstConfigurationCounts) {
  ::testing::internal::CaptureStderr();
  configure_logging(dir_ / "logs");
  // Must be ignored entirely: its DEBUG level would let the debug record below through, and its
  // directory must not even be created.
  configure_logging(dir_ / "other", LogLevel::DEBUG, true);
  get_logger("scanner").info("walked", {{"files", 2}});
  get_logger("scanner").debug("not shown");
  const std::string console = ::testing::internal::GetCapturedStderr();

  const auto written = lines(dir_ / "logs" / "pilvar.jsonl");
  ASSERT_EQ(written.size(), 1u);
  const auto obj = nlohmann::ordered_json::parse(written[0]);
  EXPECT_EQ(obj["message"], "walked");
  EXPECT_EQ(obj["files"], 2);
  EXPECT_FALSE(fs::exists(dir_ / "other"));
  // The comparison covers all captured text, so it also proves that just one line was printed.
  EXPECT_TRUE(clock_then(console, " INFO    pilvar.scanner: walked\n")) << console;
}

TEST_F(ConfiguredLogTest, LevelAndConsoleSwitch) {
  ::testing::internal::CaptureStderr();
  // WARNING is 30, so the info record at 20 is dropped, while the warning and the exception,
  // logged at ERROR, make the two lines expected below.
  configure_logging(dir_, LogLevel::WARNING, /*console=*/false);
  const Logger& log = get_logger("duplicates.actions");
  log.info("dropped");
  log.warning("kept");
  log.exception("failed", std::runtime_error("disk gone"), {{"path", "/x"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto written = lines(dir_ / "pilvar.jsonl");
  ASSERT_EQ(written.size(), 2u);
  const auto obj = nlohmann::ordered_json::parse(written[1]);
  EXPECT_EQ(obj["level"], "ERROR");
  EXPECT_EQ(obj["exception"], "std::runtime_error: disk gone");
  EXPECT_EQ(obj["path"], "/x");
}

TEST_F(ConfiguredLogTest, ConcurrentRecordsStayWholeLines) {
  configure_logging(dir_, LogLevel::INFO, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) {
        // The logger is looked up on each pass, so the registry is used concurrently too. The
        // padding makes the lines long, giving mixed output more chance to show.
        get_logger("services.tasks")
            .info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto written = lines(dir_ / "pilvar.jsonl");
  // Four threads with 250 records each. Lines run together would change this count, and damaged
  // ones would fail to parse.
  ASSERT_EQ(written.size(), 1000u);
  for (const auto& l : written)
    ASSERT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l;
}

TEST_F(ConfiguredLogTest, AppendsToAnExistingLog) {
  // The stream is closed at the end of the statement, so the old line is in the file before
  // logging opens it. It must survive, giving two lines.
  std::ofstream(dir_ / "pilvar.jsonl") << "{\"old\": 1}\n";
  configure_logging(dir_, LogLevel::INFO, false);
  get_logger("x").error("new");
  EXPECT_EQ(lines(dir_ / "pilvar.jsonl").size(), 2u);
}

TEST_F(ConfiguredLogTest, AnUnusableLogFallsBackToTheConsoleWithAWarning) {
  // A regular file where a parent directory is needed makes creating the log directory fail.
  std::ofstream(dir_ / "blocker") << "x";
  // A directory bearing the log file's own name lets the directory step succeed and makes the
  // opening fail instead.
  fs::create_directories(dir_ / "dirlog" / "pilvar.jsonl");
  struct Case {
    fs::path log_dir;
    std::string reason;
  } cases[] = {
      {dir_ / "blocker" / "logs", "cannot create " + (dir_ / "blocker" / "logs").string()},
      {dir_ / "dirlog", "cannot open " + (dir_ / "dirlog" / "pilvar.jsonl").string()},
  };
  for (const Case& c : cases) {
    // A failed set-up still counts as configured, so without this reset the second row would be
    // ignored.
    log_internal::reset_logging_for_testing();
    ::testing::internal::CaptureStderr();
    // The console is switched off here, yet the output below is expected: without a file the
    // setting is overruled.
    EXPECT_NO_THROW(configure_logging(c.log_dir, LogLevel::INFO, /*console=*/false));
    get_logger("scanner").info("still heard");
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("pilvar.log: log file unavailable (" + c.reason), std::string::npos)
        << console;
    EXPECT_NE(console.find("); logging to standard error only"), std::string::npos) << console;
    EXPECT_NE(console.find("pilvar.scanner: still heard"), std::string::npos) << console;
  }
}

}  // namespace
}  // namespace pilvar

/*
 * Checks settings as files on disk, as JSON in memory and as a record shared between threads. The
 * file tests put text or a saved record into config.json, load it again and mostly compare whole
 * SettingsData values, so a change to an unrelated key also fails them. The range and damaged-file
 * tests capture stderr, where the log lines go, to tell a silent fallback from a reported one. The
 * last tests drive Settings through its setters and update, which save while holding its lock.
 */
#include "pilvar/config/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

namespace pilvar {
namespace {
namespace fs = std::filesystem;

// The complete config.json of a fresh installation, byte for byte.
constexpr const char* kDefaultFile = R"({
  "batch_size": 2000,
  "follow_symlinks": false,
  "ignore_hidden": true,
  "ignore_patterns": [
    ".DS_Store",
    "Thumbs.db",
    ".Spotlight-V100",
    ".Trashes",
    ".fseventsd",
    "@eaDir",
    "~$*",
    "*.tmp"
  ],
  "hash_read_size": 1048576,
  "quick_hash_bytes": 262144,
  "perceptual_threshold": 10,
  "skip_cloud_files": true,
  "io_timeout_seconds": 30.0,
  "excluded_paths": [
    "/System",
    "/Library",
    "/private",
    "/Volumes",
    "/dev",
    "/net",
    "/cores",
    "/Network",
    "/.vol",
    "/.Spotlight-V100",
    "/.fseventsd",
    "/.DocumentRevisions-V100",
    "/.TemporaryItems",
    "/.PKInstallSandboxManager",
    "~/Library",
    "~/.Trash"
  ],
  "read_only": true,
  "require_approval_for_destructive": true,
  "auto_cleanup_report": true,
  "auto_clutter_report": false,
  "retention_limit": 50,
  "duplicate_scope_drive_ids": [],
  "duplicate_include_media": false,
  "library_folder_strategy": "smart",
  "library_use_sidecars": true,
  "library_dir_override": "",
  "library_built_strategy": "",
  "location_roles": {},
  "offsite_manifest_path": "",
  "offsite_sync_script": ""
})";

// Gives each test a new folder in which config.json does not exist yet. The set of damaged files
// in settings.cpp is keyed by path and lives as long as the process, so a fixed path could carry
// state from one test into the next.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pilvar-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text has been flushed before
  // the test loads the file.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SettingsFileTest, DefaultsAreWrittenByteForByte) {
  SettingsData{}.save(path_);
  // An exact comparison also catches a changed key order, indent or final line end, which a
  // comparison of parsed JSON would miss.
  EXPECT_EQ(read(), kDefaultFile);
  EXPECT_EQ(SettingsData::keys().size(), 24u);
}

TEST_F(SettingsFileTest, NonAsciiIsEscapedWithSurrogatePairsBeyondTheBmp) {
  SettingsData d;
  d.library_dir_override = "/Users/zo\u00eb/M\u00fcsik \U0001F4F7";
  d.location_roles = {{"3", "master"}, {"12", "offsite"}};
  d.duplicate_scope_drive_ids = {4, 7};
  d.io_timeout_seconds = 2.5;
  d.save(path_);
  const std::string text = read();
  EXPECT_NE(text.find(R"("library_dir_override": "/Users/zo\u00eb/M\u00fcsik \ud83d\udcf7",)"),
            std::string::npos)
      << text;
  // The roles are in a std::map with text keys, so "12" comes before "3" although the number is
  // larger.
  EXPECT_NE(
      text.find("\"location_roles\": {\n    \"12\": \"offsite\",\n    \"3\": \"master\"\n  },"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"duplicate_scope_drive_ids\": [\n    4,\n    7\n  ],"), std::string::npos);
  EXPECT_NE(text.find("\"io_timeout_seconds\": 2.5,"), std::string::npos);
  // The unsigned type matters: where char is signed, a byte above 0x7F would be negative and pass
  // this check.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(SettingsData::load(path_), d);
}

TEST_F(SettingsFileTest, KnownKeysMergeOverDefaultsAndForeignKeysAreDropped) {
  write(R"({"batch_size": 500, "colour": "red"})");
  SettingsData loaded = SettingsData::load(path_);
  SettingsData expected;
  expected.batch_size = 500;
  EXPECT_EQ(loaded, expected);

  // Saving writes just the listed fields, so the first save after a load drops a foreign key from
  // the file for good.
  loaded.save(path_);
  const std::string text = read();
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_NE(text.find("\"batch_size\": 500,"), std::string::npos);
  EXPECT_EQ(SettingsData::from_dict(nlohmann::ordered_json::parse(text)).to_dict().size(), 24u);
}

TEST_F(SettingsFileTest, UnusableFilesGiveDefaultsAndStayUntouched) {
  // The array, the string and 42 parse but are not objects; the others fail to parse. In the last
  // one a complete object precedes the stray text, yet its retention_limit of 5 must not be used:
  // a file is taken whole or not at all.
  const char* cases[] = {"[]",
                         "{\"batch_size\": ",
                         "",
                         "\"text\"",
                         "42",
                         "\xff\xfe{}",
                         "{\"retention_limit\": 5} trailing"};
  for (const char* content : cases) {
    write(content);
    EXPECT_EQ(SettingsData::load(path_), SettingsData{}) << content;
    EXPECT_EQ(read(), content);
  }
  fs::remove(path_);
  EXPECT_EQ(SettingsData::load(path_), SettingsData{});
  EXPECT_FALSE(fs::exists(path_)) << "loading must not create the file";
  // A directory exists but is not a regular file, so load returns the defaults before opening it
  // and does not mark it as damaged.
  fs::create_directory(path_);
  EXPECT_EQ(SettingsData::load(path_), SettingsData{});
}

TEST_F(SettingsFileTest, DamagedFilesAreReportedAndKeptAsideByTheFirstSave) {
  struct Case {
    std::string content;
    std::string problem;
  } cases[] = {
      {"{\"batch_size\": ", "is not valid JSON"},
      {"[1, 2]", "does not hold a JSON object"},
  };
  for (const Case& c : cases) {
    // The first round leaves both names behind. Without their removal the second round's copy
    // would go to .bad.2. Removing a missing file is no error, so the first round passes here too.
    fs::remove(dir_ / "config.json.bad");
    fs::remove(dir_ / "config.json.bad.1");
    write(c.content);
    ::testing::internal::CaptureStderr();
    std::shared_ptr<Settings> settings = Settings::load(path_);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings->snapshot(), SettingsData{});
    EXPECT_NE(warned.find("settings file " + path_.string() + " " + c.problem +
                          "; using the default settings"),
              std::string::npos)
        << warned;
    EXPECT_EQ(read(), c.content) << "loading leaves the file as it is";

    // An older kept copy is never replaced: the next name is taken.
    std::ofstream(dir_ / "config.json.bad") << "older";
    ::testing::internal::CaptureStderr();
    // The first save finds the path marked as damaged: linking to .bad fails because it exists,
    // .bad.1 succeeds and the mark is erased. The second save finds no mark and links nothing.
    settings->set_retention_limit(7);
    settings->set_retention_limit(8);
    ::testing::internal::GetCapturedStderr();
    // The kept name is a hard link to the damaged file. The save renames a new file over
    // config.json, so the old content stays reachable here; writing in place would have changed
    // both names.
    std::ifstream kept(dir_ / "config.json.bad.1", std::ios::binary);
    std::ostringstream text;
    text << kept.rdbuf();
    EXPECT_EQ(text.str(), c.content);
    std::ifstream older(dir_ / "config.json.bad");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "older");
    EXPECT_FALSE(fs::exists(dir_ / "config.json.bad.2")) << "kept once, not on every save";
    EXPECT_EQ(SettingsData::load(path_).retention_limit, 8);
  }
  // A good or missing file is not reported, and its saves keep nothing aside.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  ::testing::internal::CaptureStderr();
  // This load finds no file and the next one finds the valid file just saved, which covers both
  // silent cases.
  Settings::load(path_)->set_retention_limit(9);
  Settings::load(path_)->set_retention_limit(10);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir_ / "config.json.bad"));
}

TEST(SettingsDictTest, NumbersOutsideTheirRangeAreClampedWithAWarning) {
  // The warning is matched as a part of the log line. The quick_hash_bytes row uses 2^63 - 1, the
  // largest std::int64_t, so it is read and then clamped to 64 << 20 = 67108864.
  struct Case {
    const char* json;
    std::function<bool(const SettingsData&)> check;
    std::string warning;  // empty: none
  } cases[] = {
      {R"({"batch_size": 1000000000})",
       [](const SettingsData& d) { return d.batch_size == 100000; },
       "setting batch_size = 1000000000 is outside 1..100000; using 100000"},
      {R"({"batch_size": 0})", [](const SettingsData& d) { return d.batch_size == 1; },
       "setting batch_size = 0 is outside 1..100000; using 1"},
      {R"({"batch_size": 500})", [](const SettingsData& d) { return d.batch_size == 500; }, ""},
      {R"({"hash_read_size": -5})", [](const SettingsData& d) { return d.hash_read_size == 4096; },
       "setting hash_read_size = -5 is outside 4096..67108864; using 4096"},
      {R"({"quick_hash_bytes": 9223372036854775807})",
       [](const SettingsData& d) { return d.quick_hash_bytes == (64LL << 20); },
       "setting quick_hash_bytes = 9223372036854775807 is outside 4096..67108864"},
      {R"({"perceptual_threshold": 65})",
       [](const SettingsData& d) { return d.perceptual_threshold == 64; },
       "setting perceptual_threshold = 65 is outside 0..64; using 64"},
      {R"({"io_timeout_seconds": 1e300})",
       [](const SettingsData& d) { return d.io_timeout_seconds == 3600.0; },
       "setting io_timeout_seconds = 1e+300 is outside 1..3600; using 3600"},
      {R"({"io_timeout_seconds": 0.01})",
       [](const SettingsData& d) { return d.io_timeout_seconds == 1.0; },
       "setting io_timeout_seconds = 0.01 is outside 1..3600; using 1"},
      {R"({"retention_limit": -1})", [](const SettingsData& d) { return d.retention_limit == 1; },
       "setting retention_limit = -1 is outside 1..100000; using 1"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const SettingsData d = SettingsData::from_dict(nlohmann::ordered_json::parse(c.json));
    const std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.check(d)) << c.json;
    if (c.warning.empty()) {
      EXPECT_EQ(warned, "") << c.json;
    } else {
      EXPECT_NE(warned.find(c.warning), std::string::npos) << c.json << ": " << warned;
    }
  }
}

TEST(SettingsDictTest, MistypedValuesKeepTheirDefaults) {
  // Lists and maps are read whole or not at all: "a" is accepted, but the 3 after it rejects the
  // list and the default patterns stay. The retention_limit is 2^63, one too large for
  // std::int64_t, so reading fails and the default 50 stays; clamping follows a successful read
  // and is not reached.
  const auto dict = nlohmann::ordered_json::parse(R"({
    "batch_size": "many", "follow_symlinks": 1, "ignore_patterns": ["a", 3],
    "io_timeout_seconds": 7, "retention_limit": 9223372036854775808,
    "duplicate_scope_drive_ids": [1, 2.5], "location_roles": {"1": "master", "2": 3},
    "perceptual_threshold": 4, "offsite_sync_script": "/opt/s.sh", "read_only": false})");
  const SettingsData d = SettingsData::from_dict(dict);
  SettingsData expected;
  expected.io_timeout_seconds = 7.0;  // an integer is a valid real
  expected.perceptual_threshold = 4;
  expected.offsite_sync_script = "/opt/s.sh";
  expected.read_only = false;
  EXPECT_EQ(d, expected);
  EXPECT_EQ(d.to_dict()["io_timeout_seconds"].dump(), "7.0");
}

TEST(SettingsDictTest, ToDictListsEveryKeyInFileOrder) {
  const auto dict = SettingsData{}.to_dict();
  std::vector<std::string> names;
  for (const auto& [k, v] : dict.items()) names.push_back(k);
  EXPECT_EQ(names, SettingsData::keys());
  // Both lists come from for_each_field and would change together, so the first and last names are
  // also checked against fixed text.
  EXPECT_EQ(names.front(), "batch_size");
  EXPECT_EQ(names.back(), "offsite_sync_script");
}

TEST_F(SettingsFileTest, SettersSaveAtOnceAndSaveCreatesTheFolder) {
  const fs::path nested = dir_ / "a" / "b" / "config.json";
  // Built without a load, so it starts from the defaults; the first setter's save has to create
  // both folders.
  Settings s(nested);
  s.set_retention_limit(7);
  s.set_location_roles({{"5", "onsite_backup"}});
  const SettingsData on_disk = SettingsData::load(nested);
  EXPECT_EQ(on_disk.retention_limit, 7);
  EXPECT_EQ(on_disk.location_roles.at("5"), "onsite_backup");
  EXPECT_EQ(s.retention_limit(), 7);
  // Only the final file remains: the temporary file was renamed, not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(SettingsFileTest, FailedSaveKeepsTheValueInMemoryAndReports) {
  const fs::path blocked = dir_ / "file" / "config.json";
  std::ofstream(dir_ / "file") << "x";  // a file where the folder should be
  Settings s(blocked);
  // update changes the record before it saves, so the new value survives the throw. The lock is
  // released during unwinding, which lets the getter below run.
  EXPECT_THROW(s.set_auto_clutter_report(true), std::system_error);
  EXPECT_TRUE(s.auto_clutter_report());
}

TEST_F(SettingsFileTest, ReadersNeverSeeTornValuesWhileTheUiWrites) {
  Settings s(path_);
  const std::vector<std::int64_t> small{1};
  const std::vector<std::int64_t> big{1, 2, 3, 4, 5, 6, 7, 8};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const auto ids = s.duplicate_scope_drive_ids();
      // An empty list is the default the reader may see before the first update, so it does not
      // count as torn.
      if (ids != small && ids != big && !ids.empty()) ++bad;
      const SettingsData snap = s.snapshot();
      // Both values are written in one update, so a snapshot always sees them agree.
      if ((snap.duplicate_scope_drive_ids == big) != snap.duplicate_include_media) ++bad;
    }
  });
  for (int i = 0; i < 25; ++i) {
    const bool use_big = i % 2 == 0;
    // Two separate setter calls would release the lock in between, and a snapshot taken there
    // could hold the big list with the flag still false.
    s.update([&](SettingsData& d) {
      d.duplicate_scope_drive_ids = use_big ? big : small;
      d.duplicate_include_media = use_big;
    });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace pilvar

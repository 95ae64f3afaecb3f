// The flat clean-up's re-check: a ticked file edited or replaced since the scan is never
// acted on. Only the delete mode is used; the tests never touch the real Trash.
#include "pilvar/services/files_cleanup.h"

#include <gtest/gtest.h>

#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;
using test::ServiceTest;

class FilesCleanupTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char* name : {"same.txt", "grown.txt", "touched.txt"}) write_file(std::string("Box/") + name, 10);
    scan_folder("Box", "Box");
    mount_ = fs::canonical(data_ / "Box");
  }

  std::int64_t file_id(const std::string& name) {
    return service().with_repos([&name](db::RepositoryBundle& repos) {
      db::Statement st = repos.db.prepare("SELECT id FROM files WHERE name = ?");
      st.bind_all(name);
      return st.step() ? st.get_int(0) : -1;
    });
  }

  // status and reason of the audit rows, by source path's file name
  std::map<std::string, std::string> audit() {
    std::map<std::string, std::string> out;
    for (const auto& row : service().file_actions_recent(50)) {
      const std::string name = fs::path(row["src_path"].get<std::string>()).filename().string();
      out[name] = row["status"].get<std::string>() + ":" +
                  (row["reason"].is_string() ? row["reason"].get<std::string>() : "");
    }
    return out;
  }

  fs::path mount_;
};

TEST_F(FilesCleanupTest, SkipsFilesWhoseSizeOrModificationTimeChangedSinceTheScan) {
  std::ofstream(mount_ / "grown.txt", std::ios::app) << "more";
  fs::last_write_time(mount_ / "touched.txt",
                      fs::last_write_time(mount_ / "touched.txt") + std::chrono::seconds(90));

  ASSERT_TRUE(service().start_files_cleanup(
      {file_id("same.txt"), file_id("grown.txt"), file_id("touched.txt")}, "delete"));
  const JobState s = wait_for_job();
  EXPECT_FALSE(s.error.has_value()) << *s.error;
  EXPECT_EQ(s.message.rfind("1 deleted \u00b7 2 changed since the scan, skipped", 0), 0u) << s.message;
  EXPECT_FALSE(fs::exists(mount_ / "same.txt"));
  EXPECT_TRUE(fs::exists(mount_ / "grown.txt"));
  EXPECT_TRUE(fs::exists(mount_ / "touched.txt"));
  const auto rows = audit();
  EXPECT_EQ(rows.at("grown.txt"), "skipped:changed since the scan");
  EXPECT_EQ(rows.at("touched.txt"), "skipped:changed since the scan");
  EXPECT_EQ(rows.at("same.txt").rfind("done", 0), 0u) << rows.at("same.txt");
}

// A change between the first check and the action: the executor's own status read right
// before it acts goes through the re-checking file system and skips the file.
TEST_F(FilesCleanupTest, TheExecutorsLastStatusReadAlsoComparesWithTheInventory) {
  service().with_repos([this](db::RepositoryBundle& repos) {
    duplicates::DuplicateActionService plain(repos, service().settings().snapshot());
    std::vector<duplicates::PlannedFile> files =
        plain.files_from_rows(repos.files.for_action({file_id("same.txt"), file_id("grown.txt")}));
    ASSERT_EQ(files.size(), 2u);
    platform::FileSystem& real = platform::real_file_system();
    std::int64_t changed = -1;
    files = split_changed(files, "delete", real, repos, changed);
    EXPECT_EQ(changed, 0);
    std::ofstream(mount_ / "grown.txt", std::ios::app) << "more";  // after the first check

    RecheckingFileSystem rechecking(real, files);
    platform::FileStat st;
    EXPECT_EQ(rechecking.stat(mount_ / "grown.txt", st), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(rechecking.stat(mount_ / "same.txt", st));
    EXPECT_FALSE(rechecking.stat(mount_ / "touched.txt", st)) << "unwatched paths pass through";

    duplicates::DuplicateActionService actions(repos, service().settings().snapshot(), std::nullopt,
                                               std::nullopt, rechecking);
    const duplicates::ActionResult result = actions.apply_files(files, "delete");
    EXPECT_EQ(result.done, 1);
    EXPECT_EQ(result.skipped, 1);
  });
  EXPECT_FALSE(fs::exists(mount_ / "same.txt"));
  EXPECT_TRUE(fs::exists(mount_ / "grown.txt"));
}

}  // namespace
}  // namespace pilvar::services

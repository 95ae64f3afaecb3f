// The offsite script, run for real with rclone on local remotes (offline): a `local`
// remote and a `crypt` remote over a local folder.
#include <fstream>

#include <gtest/gtest.h>

#include "pilvar/backup/offsite_index.h"
#include "pilvar/backup/run_stream.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::backup {
namespace {

namespace fs = std::filesystem;

// An absolute script path taken from the build's source root, so the tests do not depend on the
// working directory.
const fs::path SCRIPT = fs::path(PILVAR_SOURCE_ROOT) / "scripts" / "backup_offsite.sh";

// Creates missing parent folders first, because opening a stream does not. An existing file is
// replaced.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class OffsiteScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test fails merely because the
    // tool is absent.
    if (!on_search_path("rclone")) GTEST_SKIP() << "skipped: rclone is not installed";
    // The tests look these files up by exact size: 11, 16 and 11 bytes in this order.
    write(root() / "photos" / "2020" / "a.jpg", "photo bytes");
    write(root() / "photos" / "b.jpg", "more photo bytes");
    write(root() / "docs" / "letter.txt", "dear reader");
    // rclone writes its own configuration, so the obscured password is stored as it reads it.
    RunOptions options;
    // Points rclone at a configuration inside the temporary folder, so the user's own remotes are
    // neither read nor changed.
    options.env = {"RCLONE_CONFIG=" + config().string()};
    ASSERT_EQ(run_stream({"rclone", "config", "create", "plocal", "local"}, {}, {}, options), 0);
    // The crypt remote sits on top of plocal and keeps its data in the vault folder, where a test
    // can look at what is really stored.
    ASSERT_EQ(run_stream({"rclone", "config", "create", "pcrypt", "crypt",
                          "remote=plocal:" + (root() / "vault").string(), "password=correct horse",
                          "--obscure"},
                         {}, {}, options),
              0);
  }
  fs::path root() const { return dir_.path(); }
  fs::path config() const { return root() / "rclone.conf"; }
  fs::path manifest() const { return root() / "staging" / "offsite-manifest.json"; }

  // Runs the script with settings passed through the environment and returns its exit code. Output
  // lines are collected when a list is given and dropped otherwise.
  int run(const std::string& remote, bool dry_run, std::vector<std::string>* lines = nullptr,
          const std::string& path_env = "") {
    std::vector<std::string> argv = {"/bin/bash", SCRIPT.string()};
    if (dry_run) argv.push_back("--dry-run");
    RunOptions options;
    // The master folders go in as one text, a line per folder with its name and path split by a
    // tab.
    options.env = {"RCLONE_CONFIG=" + config().string(), "PILVAR_OFFSITE_REMOTE=" + remote,
                   "PILVAR_OFFSITE_MANIFEST=" + manifest().string(),
                   "PILVAR_MASTER_FOLDERS=Photos\t" + (root() / "photos").string() + "\nDocs\t" +
                       (root() / "docs").string() + "\n"};
    // Replaces the whole search path for the script. Bash itself is started by its full path, so
    // it still runs when the new path leads nowhere.
    if (!path_env.empty()) options.env.push_back("PATH=" + path_env);
    return run_stream(
        argv, [&](const std::string& l) { if (lines) lines->push_back(l); }, {}, options);
  }
  static bool any_contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  test_support::TempDir dir_{"offsite"};
};

TEST_F(OffsiteScriptTest, LocalRemoteUploadsAndWritesAManifestCoverageReads) {
  std::vector<std::string> lines;
  ASSERT_EQ(run("plocal:" + (root() / "cloud").string(), false, &lines), 0);
  EXPECT_TRUE(any_contains(lines, "uploading"));
  EXPECT_TRUE(fs::exists(root() / "cloud" / "Photos" / "2020" / "a.jpg"));
  std::optional<OffsiteIndex> index = OffsiteIndex::from_manifest(manifest());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->file_count, 3);
  // The manifest paths begin with the master's name, such as "Photos/", so these lookups by
  // relative path depend on the suffix rule.
  EXPECT_TRUE(index->has("2020/a.jpg", 11));
  EXPECT_TRUE(index->has("b.jpg", 16));
  EXPECT_TRUE(index->has("letter.txt", 11));
  EXPECT_FALSE(index->has("b.jpg", 15));
  // No temporary manifest is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(manifest().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(OffsiteScriptTest, CryptRemoteStoresEncryptedNamesAndListsPlainOnes) {
  ASSERT_EQ(run("pcrypt:", false), 0);
  EXPECT_FALSE(fs::exists(root() / "vault" / "Photos"));  // names are encrypted there
  EXPECT_FALSE(fs::is_empty(root() / "vault"));
  std::optional<OffsiteIndex> index = OffsiteIndex::from_manifest(manifest());
  ASSERT_TRUE(index);
  // The listing goes through the crypt remote, so names and sizes are the plain ones: 11 bytes,
  // not the larger encrypted size.
  EXPECT_TRUE(index->has("2020/a.jpg", 11));
  EXPECT_TRUE(index->has("letter.txt", 11));
}

TEST_F(OffsiteScriptTest, DryRunWritesNothing) {
  std::vector<std::string> lines;
  ASSERT_EQ(run("plocal:" + (root() / "cloud").string(), true, &lines), 0);
  EXPECT_TRUE(any_contains(lines, "would upload"));
  EXPECT_FALSE(fs::exists(root() / "cloud"));
  // A manifest written by a dry run would make coverage count files that were never uploaded.
  EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(OffsiteScriptTest, MissingRemoteOrRcloneFailsClearlyAndKeepsTheManifest) {
  // Stands for the result of an earlier run; both failures below must leave it untouched.
  write(manifest(), "[]");
  std::vector<std::string> lines;
  EXPECT_EQ(run("nosuch:", false, &lines), 4);
  EXPECT_TRUE(any_contains(lines, "'nosuch:' is not configured"));
  // Cleared so that the next message can only come from the second run.
  lines.clear();
  // The folder empty-path is never created, so no rclone can be found there, and the script must
  // stop with its own exit code 3 before using the remote.
  EXPECT_EQ(run("plocal:/x", false, &lines, (root() / "empty-path").string()), 3);
  EXPECT_TRUE(any_contains(lines, "rclone is not installed"));
  std::ifstream in(manifest());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

}  // namespace
}  // namespace pilvar::backup

/*
 * Runs write_file_atomically on real files, in a folder that mkdtemp makes for each test and
 * TearDown deletes. Both tests end by counting directory entries: temporary files are created
 * beside the target, so a leftover would raise the count above 1.
 */
#include "pilvar/util/atomic_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace pilvar {
namespace {
namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pilvar-atomic-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesWholeFileWithTheRequestedMode) {
  // The folder "new" does not exist yet, so the first call must create it, while the second
  // replaces an existing file.
  const fs::path p = dir_ / "new" / "auth.json";
  write_file_atomically(p, "first", 0600);
  write_file_atomically(p, "second", 0600);
  EXPECT_EQ(read(p), "second");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, FailureLeavesTargetAndNoTemporaryBehind) {
  const fs::path target = dir_ / "config.json";
  fs::create_directory(target);  // rename over a directory fails
  fs::create_directory(target / "inside");
  // The content is already in the temporary file when the rename fails, so this covers the removal
  // after a late error.
  EXPECT_THROW(write_file_atomically(target, "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pilvar

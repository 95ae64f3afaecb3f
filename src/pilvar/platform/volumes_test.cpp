/*
 * Runs the volume queries against the real machine, so the checks state relations that should hold
 * on any host rather than fixed values.
 */
#include "pilvar/platform/volumes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pilvar/platform/mount_table.h"

namespace pilvar::platform {
namespace {

namespace fs = std::filesystem;

TEST(VolumesTest, SpaceOfAnExistingFolder) {
  auto s = statvfs_space(fs::temp_directory_path());
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->total_bytes, 0);
  EXPECT_GE(s->free_bytes, 0);
  // Free space leaves out blocks reserved for root, so it may be well below the total but not
  // above it.
  EXPECT_LE(s->free_bytes, s->total_bytes);
  EXPECT_FALSE(statvfs_space("/definitely/not/here/pilvar").has_value());
}

TEST(VolumesTest, SystemVolumesOfThisMachine) {
  const Volumes& v = system_volumes();
  EXPECT_FALSE(v.is_removable("/"));
  EXPECT_FALSE(v.is_removable(fs::temp_directory_path()));
  EXPECT_FALSE(v.boot_volume_label().empty());
  EXPECT_TRUE(v.space("/").has_value());
  // With no external volume mounted the loop body never runs and the test still passes.
  for (const fs::path& root : v.volume_roots()) {
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root, ec))) << root;
    EXPECT_TRUE(v.is_removable(root)) << root;
  }
}

}  // namespace
}  // namespace pilvar::platform

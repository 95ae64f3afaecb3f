/*
 * Exercises the order in which a root is chosen, using a temporary install prefix, then checks
 * that the path helpers agree with resource_root whatever root this process has.
 */
#include "pilvar/util/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace pilvar {
namespace {
namespace fs = std::filesystem;

TEST(ResourcesTest, RootChoice) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/pilvar-res-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path prefix = tmpl;
  fs::create_directories(prefix / "bin");
  const fs::path exe = prefix / "bin" / "pilvar";
  using resources_internal::find_resource_root;

  EXPECT_EQ(find_resource_root("/opt/res", exe), fs::path("/opt/res"));
  // Must run before share/pilvar is created below; the same arguments then give the installed
  // folder.
  EXPECT_EQ(find_resource_root("", exe), fs::path(PILVAR_SOURCE_ROOT)) << "not installed";
  fs::create_directories(prefix / "share" / "pilvar");
  EXPECT_EQ(find_resource_root("", exe), prefix / "share" / "pilvar");
  EXPECT_EQ(find_resource_root("", fs::path()), fs::path(PILVAR_SOURCE_ROOT));
  fs::remove_all(prefix);
}

TEST(ResourcesTest, PathsHangOffTheRoot) {
  EXPECT_EQ(asset_path("PilvarLogo.svg"), resource_root() / "assets" / "PilvarLogo.svg");
  EXPECT_EQ(bundled_path("scripts", "backup_offsite.sh"),
            resource_root() / "scripts" / "backup_offsite.sh");
  EXPECT_EQ(resource_assets_dir(), resource_root() / "assets");
}

}  // namespace
}  // namespace pilvar

#include "pilvar/platform/fs_kind.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pilvar/platform/fs.h"

namespace pilvar::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileSystemKinds, PlaceholdersLiveOnFuseAndNetworkFileSystems) {
  const std::vector<std::pair<std::uint64_t, PlaceholderFs>> cases = {
      {0x65735546, PlaceholderFs::possible},    // FUSE
      {0x6969, PlaceholderFs::possible},        // NFS
      {0xFE534D42, PlaceholderFs::possible},    // SMB2
      {0xFF534D42, PlaceholderFs::possible},    // CIFS
      {0x517B, PlaceholderFs::possible},        // SMB
      {0x01021997, PlaceholderFs::possible},    // 9P
      {0x00C36400, PlaceholderFs::possible},    // Ceph
      {0xEF53, PlaceholderFs::impossible},      // ext2/3/4
      {0x58465342, PlaceholderFs::impossible},  // xfs
      {0x9123683E, PlaceholderFs::impossible},  // btrfs
      {0x01021994, PlaceholderFs::impossible},  // tmpfs
      {0x794C7630, PlaceholderFs::impossible},  // overlay
      {0x4D44, PlaceholderFs::impossible},      // vfat
      {0x5346544E, PlaceholderFs::impossible},  // ntfs
      {0x2011BAB0, PlaceholderFs::impossible},  // exfat
      {0, PlaceholderFs::impossible},
  };
  for (const auto& [type, expected] : cases) {
    EXPECT_EQ(placeholders_of_fs_type(type), expected) << std::hex << type;
  }
}

// A fully sparse file on the disk the tests run on is a real file, not an online-only one.
TEST(FileSystemKinds, SparseFileOnTheLocalDiskIsNotAPlaceholder) {
  std::string tmpl = (fs::temp_directory_path() / "pilvar-kind-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path f = dir / "vm.img";
  std::ofstream(f).close();
  fs::resize_file(f, 5'000'000);
  FileStat st;
  ASSERT_FALSE(real_file_system().stat(f, st));
  const PlaceholderFs kind = real_file_system_kinds().placeholders(f);
  // What statfs cannot answer for is treated as a possible cloud mount.
  EXPECT_EQ(real_file_system_kinds().placeholders(dir / "missing"), PlaceholderFs::possible);
  fs::remove_all(dir);
  if (st.blocks && *st.blocks != 0) GTEST_SKIP() << "file system allocates sparse files";
  if (kind == PlaceholderFs::possible) GTEST_SKIP() << "the temporary folder is a network mount";
  EXPECT_TRUE(is_cloud_placeholder(st.status_record()));  // where the kind is unknown
  EXPECT_FALSE(is_cloud_placeholder(st.status_record(), kind));
}

}  // namespace
}  // namespace pilvar::platform

/*
 * Checks the mount table rules against one fixture text and a small tree of links in the temporary
 * folder. The parsing, volume and containment tests all start from MOUNTINFO, so a line added or
 * moved there shifts the indexes and counts they expect. The unescape, type and path tests work on
 * literals alone. Only the last test writes to disk, and it removes its tree at the end.
 */
#include "pilvar/platform/mount_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pilvar::platform {
namespace {

namespace fs = std::filesystem;

// A desktop Linux mount table: the system's own mounts, a stick whose label has a space,
// a stacked mount, a tmpfs and a snap below the removable roots, a share and an ISO.
const char* const MOUNTINFO = R"(22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw
23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw
24 22 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw
25 22 0:5 / /dev rw,nosuid shared:8 - devtmpfs udev rw,size=8G
26 24 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw
27 22 0:25 / /run rw,nosuid,nodev shared:5 - tmpfs tmpfs rw,size=1G
28 22 259:3 / /home rw,relatime shared:30 - ext4 /dev/nvme0n1p3 rw
29 22 7:1 / /snap/core22/1033 ro,nodev,relatime shared:40 - squashfs /dev/loop1 ro
30 22 8:17 / /media/alex/My\040Disk rw,nosuid,nodev,relatime shared:50 master:3 - exfat /dev/sdb1 rw,uid=1000
31 27 8:33 / /run/media/bob/USB rw,nosuid - vfat /dev/sdc1 rw
32 22 0:50 / /mnt/nas rw,relatime shared:60 - nfs4 server:/export rw,vers=4.2
33 22 0:51 / /media/alex/scratch rw shared:61 - tmpfs tmpfs rw
34 22 7:2 / /mnt/iso ro shared:62 - iso9660 /dev/loop2 ro
35 22 0:52 / /mnt rw shared:63 - ext4 /dev/sdd1 rw
36 22 0:53 / /mntdata rw shared:64 - ext4 /dev/sde1 rw
37 22 8:49 / /media/alex/My\040Disk rw shared:65 - ext4 /dev/sdf1 rw
38 30 8:18 /photos /media/alex/My\040Disk/Pho\134tos\011x rw shared:66 - ext4 /dev/sdb2 rw
garbage line without the separator
39 22 x:y / /bad rw - ext4 /dev/sdz rw
40 22 8:1 / /nofs rw -
)";

TEST(MountTableTest, ParsesFieldsAndUnescapes) {
  auto table = parse_mountinfo(MOUNTINFO);
  // Ids 22 to 38 give the 17 entries. The garbage line has five fields and no dash, "x:y" is not a
  // pair of numbers, and id 40 has nothing after its dash.
  ASSERT_EQ(table.size(), 17u);  // the three malformed lines are skipped

  // Entries keep the order of the text, so index 8 is id 30.
  const MountEntry& disk = table[8];
  EXPECT_EQ(disk.mount_id, 30);
  EXPECT_EQ(disk.parent_id, 22);
  EXPECT_EQ(disk.major, 8u);
  EXPECT_EQ(disk.minor, 17u);
  EXPECT_EQ(disk.root, "/");
  EXPECT_EQ(disk.mount_point, "/media/alex/My Disk");
  EXPECT_EQ(disk.options, "rw,nosuid,nodev,relatime");
  EXPECT_EQ(disk.fs_type, "exfat");  // after two optional fields
  EXPECT_EQ(disk.source, "/dev/sdb1");
  EXPECT_EQ(disk.super_options, "rw,uid=1000");

  // Here the dash is the seventh field, the first place where the parser looks for it.
  const MountEntry& usb = table[9];  // no optional fields
  EXPECT_EQ(usb.mount_point, "/run/media/bob/USB");
  EXPECT_EQ(usb.fs_type, "vfat");

  const MountEntry& nested = table.back();
  EXPECT_EQ(nested.root, "/photos");
  EXPECT_EQ(nested.mount_point, "/media/alex/My Disk/Pho\\tos\tx");
}

TEST(MountTableTest, Unescape) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The doubled backslashes are C++ escapes: the function receives one backslash followed by the
  // digits.
  const Case cases[] = {
      {"plain", "plain"},
      {"My\\040Disk", "My Disk"},
      {"a\\011b\\012c", "a\tb\nc"},
      {"back\\134slash", "back\\slash"},
      {"\\040lead and trail\\040", " lead and trail "},
      {"short\\04", "short\\04"},          // too few digits: kept
      {"notoctal\\089", "notoctal\\089"},  // 8 and 9 are not octal digits
      {"end\\", "end\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unescape_mount_field(c.in), c.out) << c.in;
  }
}

TEST(MountTableTest, PseudoFileSystems) {
  for (const char* t : {"proc", "sysfs", "tmpfs", "devtmpfs", "cgroup", "cgroup2", "overlay",
                        "squashfs", "fuse.gvfsd-fuse", "autofs"}) {
    EXPECT_TRUE(is_pseudo_filesystem(t)) << t;
  }
  // An unknown or empty type counts as real. "fuse.sshfs" shows that the "fuse." prefix alone does
  // not make a type pseudo.
  for (const char* t : {"ext4", "btrfs", "xfs", "vfat", "exfat", "ntfs3", "fuseblk", "nfs4", "cifs",
                        "fuse.sshfs", "iso9660", "apfs", ""}) {
    EXPECT_FALSE(is_pseudo_filesystem(t)) << t;
  }
}

TEST(MountTableTest, VolumesAreRealMountsBelowTheRemovableRoots) {
  // Ids 30 and 37 share a mount point and collapse to one entry, while id 38, nested below them,
  // stays as a volume of its own.
  auto points = volume_mount_points(parse_mountinfo(MOUNTINFO), removable_roots());
  // Sorted by text; the stacked /media/alex/My Disk once; not "/", /home, /proc, /snap
  // (squashfs), the tmpfs scratch, /mnt itself or /mntdata.
  std::vector<std::string> expected = {"/media/alex/My Disk", "/media/alex/My Disk/Pho\\tos\tx",
                                       "/mnt/iso", "/mnt/nas", "/run/media/bob/USB"};
  EXPECT_EQ(points, expected);
}

TEST(MountTableTest, ContainingMount) {
  auto table = parse_mountinfo(MOUNTINFO);
  struct Case {
    const char* path;
    const char* mount_point;
    const char* source;
  };
  // "/mnt/plain-folder" belongs to the mount on /mnt, although volume_mount_points leaves that
  // mount out: containment looks at every entry, whatever its type or root.
  const Case cases[] = {
      {"/", "/", "/dev/nvme0n1p2"},
      {"/etc/passwd", "/", "/dev/nvme0n1p2"},
      {"/home/alex", "/home", "/dev/nvme0n1p3"},
      {"/homes", "/", "/dev/nvme0n1p2"},                            // a prefix is not a parent
      {"/media/alex/My Disk", "/media/alex/My Disk", "/dev/sdf1"},  // the later, visible one
      {"/media/alex/My Disk/Docs", "/media/alex/My Disk", "/dev/sdf1"},
      {"/mnt/plain-folder", "/mnt", "/dev/sdd1"},
      {"/mntdata/x", "/mntdata", "/dev/sde1"},
  };
  for (const Case& c : cases) {
    const MountEntry* m = containing_mount(table, c.path);
    // The fatal form ends the test before a null pointer is dereferenced below.
    ASSERT_NE(m, nullptr) << c.path;
    EXPECT_EQ(m->mount_point, c.mount_point) << c.path;
    EXPECT_EQ(m->source, c.source) << c.path;
  }
  // The fixture mounts "/", which covers every absolute path, so null needs an empty table.
  EXPECT_EQ(containing_mount({}, "/x"), nullptr);
}

TEST(MountTableTest, StrictlyUnder) {
  EXPECT_TRUE(is_strictly_under("/mnt/a", "/mnt"));
  // A trailing slash on the folder is dropped before comparing, so both spellings give the same
  // answer.
  EXPECT_TRUE(is_strictly_under("/mnt/a", "/mnt/"));
  EXPECT_TRUE(is_strictly_under("/a", "/"));
  EXPECT_FALSE(is_strictly_under("/mnt", "/mnt"));
  EXPECT_FALSE(is_strictly_under("/mntx", "/mnt"));
  EXPECT_FALSE(is_strictly_under("/", "/"));
}

TEST(MountTableTest, UuidFromByUuidLinks) {
  // The process id keeps parallel runs apart, and the first remove_all clears what an earlier run
  // with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("pilvar-byuuid-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "dev" / "mapper");
  fs::create_directories(dir / "by-uuid");
  // Ordinary files act as the devices, since creating block device nodes takes special rights. The
  // tests therefore pass 0 as the device number and exercise only the comparison of resolved
  // paths.
  std::ofstream(dir / "dev" / "sdb1") << "";
  std::ofstream(dir / "dev" / "dm-0") << "";
  // Relative links resolve from the folder that holds them, so "../dm-0" in dev/mapper leads to
  // dev/dm-0.
  fs::create_symlink("../dm-0", dir / "dev" / "mapper" / "crypt");
  fs::create_symlink("../dev/sdb1", dir / "by-uuid" / "1234-ABCD");
  fs::create_symlink("../dev/dm-0", dir / "by-uuid" / "0a1b2c3d-0000-4000-8000-00000000beef");
  // This link has no target. Resolving it fails, and the search has to pass over it and still find
  // the others, in whatever order the folder is listed.
  fs::create_symlink("../dev/gone", dir / "by-uuid" / "dangling");

  fs::path by_uuid = dir / "by-uuid";
  EXPECT_EQ(uuid_from_by_uuid_dir(by_uuid, (dir / "dev" / "sdb1").string(), 0), "1234-ABCD");
  // A source given through a link resolves to the same device.
  EXPECT_EQ(uuid_from_by_uuid_dir(by_uuid, (dir / "dev" / "mapper" / "crypt").string(), 0),
            "0a1b2c3d-0000-4000-8000-00000000beef");
  // sdc1 was never created, so it cannot be resolved, and without a device number nothing is left
  // to match.
  EXPECT_EQ(uuid_from_by_uuid_dir(by_uuid, (dir / "dev" / "sdc1").string(), 0), std::nullopt);
  EXPECT_EQ(uuid_from_by_uuid_dir(by_uuid, "server:/export", 0), std::nullopt);
  EXPECT_EQ(uuid_from_by_uuid_dir(dir / "missing", (dir / "dev" / "sdb1").string(), 0),
            std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pilvar::platform

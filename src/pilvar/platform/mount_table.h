// The kernel's mount table (/proc/self/mountinfo on Linux) as plain records, and the rules
// that pick the mounts a person would call a drive. Pure text and path work, kept apart
// from the system calls so it can be tested on fixture text.
//
// Which mounts count as volumes: a mount whose mount point lies below one of the removable
// roots (/media, /run/media, /mnt: where desktops and people mount disks, sticks and shares,
// the counterpart of /Volumes on macOS) and whose file system is not a pseudo or system one.
// Pseudo file systems are the kernel's views (proc, sysfs, cgroup, ...), memory-backed ones
// (tmpfs, ramfs), container layers (overlay, aufs), read-only package images (squashfs:
// snaps, live images) and the desktop's FUSE helpers (gvfsd-fuse, portal, lxcfs). Network
// shares (nfs, cifs, sshfs) and optical media are real volumes and are kept.
//
// Thread-safety: pure functions.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pilvar::platform {

// One line of mountinfo. Text fields are unescaped (\040 is a space).
struct MountEntry {
  int mount_id = 0;
  int parent_id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the mounted part of the file system ("/" for the whole)
  std::string mount_point;  // where it is mounted
  std::string options;      // per-mount options
  std::string fs_type;      // e.g. "ext4", "fuse.sshfs"
  std::string source;       // e.g. "/dev/sdb1", "server:/export", "none"
  std::string super_options;
};

// Parses mountinfo text; lines that do not have the expected shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Undoes the kernel's octal escapes (\040 space, \011 tab, \012 newline, \134 backslash).
// A backslash not followed by three octal digits is kept as it is.
std::string unescape_mount_field(std::string_view field);

// True for the pseudo and system file system types described above.
bool is_pseudo_filesystem(std::string_view fs_type);

// Roots below which mounted file systems count as removable volumes.
const std::vector<std::string>& removable_roots();

// True when `path` is strictly below `dir`, comparing whole path components
// ("/mnt/a" is below "/mnt", "/mntx" is not, "/mnt" is not below itself).
bool is_strictly_under(std::string_view path, std::string_view dir);

// The mount whose mount point is the longest component-wise prefix of the absolute,
// normalised `path`; when a mount point is stacked, the later (visible) entry. Null when
// nothing matches (an empty table).
const MountEntry* containing_mount(const std::vector<MountEntry>& table, std::string_view path);

// Mount points of the volumes in `table`: not pseudo, strictly below one of `roots`, each
// point once, sorted by plain text order.
std::vector<std::string> volume_mount_points(const std::vector<MountEntry>& table,
                                             const std::vector<std::string>& roots);

// The name of the entry in a udev by-uuid folder (/dev/disk/by-uuid) that links to the
// device `source` (compared as resolved paths) or to the device number `dev` (compared with
// the link target's st_rdev; pass 0 to skip). Null when the folder cannot be read or has no
// such link.
std::optional<std::string> uuid_from_by_uuid_dir(const std::filesystem::path& by_uuid_dir,
                                                 const std::string& source, dev_t dev);

}  // namespace pilvar::platform

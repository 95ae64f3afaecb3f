// What kind of file system holds a path, as far as the scanner's cloud-placeholder test
// needs to know: whether online-only files can live there. Cloud drives on Linux are FUSE
// mounts (rclone, onedriver, google-drive-ocamlfuse, gvfs) or network shares; on local
// file systems (ext4, xfs, btrfs, tmpfs, overlay, vfat, ...) a size without allocated
// blocks is a real sparse file. Behind an interface so that a scan can be tested as if its
// files lay on a cloud mount.
//
// Thread-safety: the real implementation keeps no state; any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "pilvar/util/placeholder_fs.h"

namespace pilvar::platform {

class FileSystemKinds {
 public:
  virtual ~FileSystemKinds() = default;
  // Linux: statfs of `path` and the table below. Elsewhere, and when statfs fails,
  // PlaceholderFs::possible (the cautious answer: the content is not read).
  virtual PlaceholderFs placeholders(const std::filesystem::path& path) const;
};

// The running system's implementation.
const FileSystemKinds& real_file_system_kinds();

// Linux statfs f_type magic numbers: possible for FUSE and the network file systems (NFS,
// SMB/CIFS, AFS, Coda, 9P, Ceph, Lustre, OrangeFS, NCP), impossible for anything else.
PlaceholderFs placeholders_of_fs_type(std::uint64_t f_type);

}  // namespace pilvar::platform

// The operating system's view of mounted volumes: which volumes a person would call a drive,
// their capacity and free space, a stable volume UUID, and which paths lie on an external
// volume. Behind an interface so that discovery can be tested with a fake.
//
// macOS: volumes are the directories in /Volumes (the boot volume's alias there is a link
// and is skipped); UUIDs come from `diskutil info -plist`; the boot volume is "Macintosh HD".
// Linux: volumes are the real file systems mounted below /media, /run/media or /mnt
// (see mount_table.h); UUIDs come from /dev/disk/by-uuid, else libblkid; the boot volume
// is labelled "Computer".
//
// Nothing here fails: a query that cannot be answered returns null or an empty list.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pilvar::platform {

struct VolumeSpace {
  std::int64_t total_bytes = 0;
  std::int64_t free_bytes = 0;  // available to the user (not counting blocks kept for root)
};

class Volumes {
 public:
  virtual ~Volumes() = default;

  // Root paths of the mounted external volumes (never the boot volume), sorted by plain
  // path text. Entries that are not directories or are symbolic links are left out.
  virtual std::vector<std::filesystem::path> volume_roots() const = 0;

  // Capacity and free space of the file system holding `path`; null when it cannot be
  // queried.
  virtual std::optional<VolumeSpace> space(const std::filesystem::path& path) const = 0;

  // UUID of the volume holding `path` (the volume root or any path on it); null when the
  // platform reports none.
  virtual std::optional<std::string> volume_uuid(const std::filesystem::path& path) const = 0;

  // Whether the absolute, link-resolved `path` lies on an external volume (at or below one
  // of the volume roots' parents, e.g. /Volumes/Disk/Photos). Such paths take the volume's
  // identity; others are identified as plain folders.
  virtual bool is_removable(const std::filesystem::path& path) const = 0;

  // Display name of the boot volume "/".
  virtual std::string boot_volume_label() const = 0;
};

// The running system's implementation.
const Volumes& system_volumes();

// statvfs of `path`: total = blocks × fragment size, free = blocks available to unprivileged
// users × fragment size. Null on failure.
std::optional<VolumeSpace> statvfs_space(const std::filesystem::path& path);

}  // namespace pilvar::platform

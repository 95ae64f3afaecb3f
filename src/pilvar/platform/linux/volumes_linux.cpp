// Linux volumes: the kernel's mount table, udev's by-uuid links and libblkid.
#include <blkid/blkid.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pilvar/platform/mount_table.h"
#include "pilvar/platform/volumes.h"

namespace pilvar::platform {

namespace {

namespace fs = std::filesystem;

const char* const MOUNTINFO = "/proc/self/mountinfo";
const char* const BY_UUID_DIR = "/dev/disk/by-uuid";

// An unreadable table yields an empty list, so callers then find no volumes, no UUID and nothing
// removable.
std::vector<MountEntry> read_mount_table() {
  // procfs reports a size of 0, so read the stream to its end rather than by size.
  std::ifstream in(MOUNTINFO);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

// Follows symlinks in the part of the path that exists and keeps the rest as written. On an error
// the given path is only normalized.
std::string resolved(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return (ec ? path : p).lexically_normal().string();
}

// The mount must lie below a removable root; one mounted exactly at such a root does not count.
bool is_volume_mount(const MountEntry& m) {
  if (is_pseudo_filesystem(m.fs_type)) return false;
  for (const std::string& root : removable_roots()) {
    if (is_strictly_under(m.mount_point, root)) return true;
  }
  return false;
}

class LinuxVolumes final : public Volumes {
 public:
  std::vector<fs::path> volume_roots() const override {
    std::vector<fs::path> out;
    for (const std::string& point : volume_mount_points(read_mount_table(), removable_roots())) {
      std::error_code ec;
      fs::file_status st = fs::symlink_status(point, ec);
      // The status is taken without following links, so a symlink at the mount point is skipped,
      // as is a point that has vanished since the table was read.
      if (ec || fs::is_symlink(st) || !fs::is_directory(st)) continue;
      out.emplace_back(point);
    }
    return out;
  }

  std::optional<VolumeSpace> space(const fs::path& path) const override {
    return statvfs_space(path);
  }

  std::optional<std::string> volume_uuid(const fs::path& path) const override {
    // The table must stay alive as long as m, which points into it.
    std::vector<MountEntry> table = read_mount_table();
    const MountEntry* m = containing_mount(table, resolved(path));
    if (!m) return std::nullopt;
    if (auto id = uuid_from_by_uuid_dir(BY_UUID_DIR, m->source, makedev(m->major, m->minor))) {
      return id;
    }
    // Without udev (containers, minimal systems) ask libblkid, which reads its cache and
    // probes the device when it may read it.
    if (m->source.rfind("/dev/", 0) != 0) return std::nullopt;
    // The null cache selects libblkid's default one. The returned string is allocated with malloc,
    // so it is copied and then released with free.
    char* value = blkid_get_tag_value(nullptr, "UUID", m->source.c_str());
    if (!value) return std::nullopt;
    std::string id = value;
    std::free(value);
    if (id.empty()) return std::nullopt;
    return id;
  }

  bool is_removable(const fs::path& path) const override {
    std::vector<MountEntry> table = read_mount_table();
    // Only the text of the path is normalized here. Unlike in volume_uuid, symlinks are not
    // resolved, so a link counts as being where it lies.
    const MountEntry* m = containing_mount(table, path.lexically_normal().string());
    return m && is_volume_mount(*m);
  }

  std::string boot_volume_label() const override { return "Computer"; }
};

}  // namespace

const Volumes& system_volumes() {
  static const LinuxVolumes volumes;
  return volumes;
}

}  // namespace pilvar::platform

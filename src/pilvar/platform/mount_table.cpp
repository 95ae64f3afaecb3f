/*
 * Turns mountinfo text into records and answers questions about them by comparing paths as text.
 * parse_mountinfo builds the table, which volume_mount_points and containing_mount then read, both
 * relying on is_strictly_under for what "below" means. The order of the table carries meaning,
 * since a later entry hides an earlier one on the same point. Only uuid_from_by_uuid_dir touches
 * the file system, to resolve links and read device numbers.
 */
#include "pilvar/platform/mount_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace pilvar::platform {

namespace {

// Runs of spaces produce no empty fields. The views point into `line`, so whatever must outlive
// the text has to be copied. Splitting comes before unescaping, which is why an escaped space does
// not break a field in two.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
bool to_number(std::string_view s, T& out) {
  // The second condition demands that the whole field is used: "8x" stops early and fails. Empty
  // and out-of-range fields fail through `ec`.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      // For \134 this gives 1*64 + 3*8 + 4 = 92, the backslash. Three digits can reach 511, so the
      // mask keeps the low byte. Skipping the digits means that a decoded backslash is never read
      // as the start of another escape.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(v & 0xFF));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    // The search for "-" begins after the six fixed fields, so a dash among those is not mistaken
    // for the separator. The min keeps the start within range on short lines.
    auto f = split_spaces(line);
    // id parent maj:min root mount-point options [optional...] - fstype source [super]
    auto sep = std::find(f.begin() + std::min<std::size_t>(f.size(), 6), f.end(), "-");
    // At least three items must remain from the separator on: the dash itself, the type and the
    // source. The super options may be missing.
    if (f.size() < 6 || sep == f.end() || f.end() - sep < 3) continue;
    MountEntry e;
    std::string_view devno = f[2];
    std::size_t colon = devno.find(':');
    // The numbers are written straight into `e`. When one fails, the whole entry is dropped, so no
    // half-filled record reaches the table.
    if (!to_number(f[0], e.mount_id) || !to_number(f[1], e.parent_id) ||
        colon == std::string_view::npos || !to_number(devno.substr(0, colon), e.major) ||
        !to_number(devno.substr(colon + 1), e.minor)) {
      continue;
    }
    e.root = unescape_mount_field(f[3]);
    e.mount_point = unescape_mount_field(f[4]);
    e.options = std::string(f[5]);
    e.fs_type = unescape_mount_field(sep[1]);
    e.source = unescape_mount_field(sep[2]);
    if (f.end() - sep > 3) e.super_options = std::string(sep[3]);
    out.push_back(std::move(e));
  }
  return out;
}

bool is_pseudo_filesystem(std::string_view fs_type) {
  static const std::set<std::string_view, std::less<>> kPseudo = {
      // kernel views and interfaces
      "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "pstore", "bpf",
      "debugfs", "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs", "binfmt_misc",
      "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs", "nfsd", "devfs",
      // memory-backed
      "tmpfs", "ramfs",
      // container layers and read-only package images
      "overlay", "aufs", "squashfs",
      // desktop and container FUSE helpers
      "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs", "fuse.snapfuse"};
  // The whole name must match, so "fuse.sshfs" is not caught by the listed "fuse." types.
  return kPseudo.count(fs_type) > 0;
}

const std::vector<std::string>& removable_roots() {
  static const std::vector<std::string> kRoots = {"/media", "/run/media", "/mnt"};
  return kRoots;
}

bool is_strictly_under(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // The root needs its own case, because the general test below would look for a second slash
  // right after it. In that test "/mnt/a" against "/mnt" has 6 > 5 characters, an equal prefix and
  // a slash at index 4.
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir &&
         path[dir.size()] == '/';
}

// All covering mount points are prefixes of the same path, so the longest is the innermost. The
// result points into `table` and is valid only as long as the table is unchanged.
const MountEntry* containing_mount(const std::vector<MountEntry>& table, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& e : table) {
    bool covers = e.mount_point == path || is_strictly_under(path, e.mount_point);
    // `>=`: of two mounts on one point the later one is the visible one.
    if (covers && (!best || e.mount_point.size() >= best->mount_point.size())) best = &e;
  }
  return best;
}

std::vector<std::string> volume_mount_points(const std::vector<MountEntry>& table,
                                             const std::vector<std::string>& roots) {
  std::set<std::string> points;
  for (const MountEntry& e : table) {
    if (is_pseudo_filesystem(e.fs_type)) continue;
    bool below = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
      return is_strictly_under(e.mount_point, r);
    });
    if (below) points.insert(e.mount_point);
  }
  return {points.begin(), points.end()};  // std::set orders by plain byte order
}

std::optional<std::string> uuid_from_by_uuid_dir(const std::filesystem::path& by_uuid_dir,
                                                 const std::string& source, dev_t dev) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path wanted;
  // Sources such as "server:/export" or "none" are not paths. They leave `wanted` empty, and then
  // only the device number can match.
  if (!source.empty() && source.front() == '/') {
    wanted = fs::canonical(source, ec);
    if (ec) wanted.clear();
  }
  fs::directory_iterator it(by_uuid_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code ec2;
    fs::path target = fs::canonical(it->path(), ec2);
    if (ec2) continue;
    // The link's own name is the UUID; the target's name is just the device.
    if (!wanted.empty() && target == wanted) return it->path().filename().string();
    struct stat st {};
    // st_rdev identifies a device only for device nodes, hence the block device check before
    // comparing.
    if (dev != 0 && ::stat(target.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
      return it->path().filename().string();
    }
  }
  return std::nullopt;
}

}  // namespace pilvar::platform

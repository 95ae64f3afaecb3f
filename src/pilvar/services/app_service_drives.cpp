// Drives: discovery, registration, the boot-volume and home-folder tests, and the volume
// figures of the device list.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "pilvar/platform/volumes.h"
#include "pilvar/services/app_service.h"
#include "pilvar/util/ascii.h"
#include "pilvar/util/user_paths.h"

namespace pilvar::services {

namespace fs = std::filesystem;

namespace {

// Folders whose direct children are users' home folders. Linux keeps them under /home.
#ifdef __APPLE__
constexpr std::array<std::string_view, 1> HOME_ROOTS = {"/Users"};
#else
constexpr std::array<std::string_view, 2> HOME_ROOTS = {"/Users", "/home"};
#endif

// used / total × 100 rounded to the nearest whole number, halves to the even neighbour.
std::int64_t percent_used(std::int64_t used, std::int64_t total) {
  // A volume of unknown or zero size reports 0 instead of dividing by zero. For ties, 1 of 8 is
  // 12.5 and gives 12, while 3 of 8 is 37.5 and gives 38.
  if (total <= 0) return 0;
  const double pct = static_cast<double>(used) / static_cast<double>(total) * 100.0;
  return static_cast<std::int64_t>(std::nearbyint(pct));  // default mode: to nearest, even
}

}  // namespace

std::vector<inventory::DiscoveredDrive> PilvarService::discover() const {
  return inventory::discover_drives(true, volumes());
}

// Relies on the upsert returning a row with an id; value() throws if there is none.
std::int64_t PilvarService::register_drive(const inventory::DiscoveredDrive& drive) {
  return with_repos([&drive](db::RepositoryBundle& repos) {
    return repos.drives.upsert(drive.to_model()).id.value();
  });
}

// Gives nullopt when the path cannot be described as a drive, and registers nothing in that case.
std::optional<std::int64_t> PilvarService::register_path(std::string_view path) {
  std::optional<inventory::DiscoveredDrive> drive = inventory::describe_path(path, volumes());
  if (!drive) return std::nullopt;
  return register_drive(*drive);
}

// Adds only drives whose mount path is not yet registered and returns how many were added. Rows
// already known are left as they are, not refreshed.
std::int64_t PilvarService::discover_and_register(bool include_boot_volume) {
  const std::vector<inventory::DiscoveredDrive> found =
      inventory::discover_drives(include_boot_volume, volumes());
  return _read([&found](db::RepositoryBundle& repos) {
    std::set<std::string> known;
    for (const db::Drive& d : repos.drives.list_all()) {
      if (d.mount_path) known.insert(*d.mount_path);
    }
    std::int64_t added = 0;
    for (const inventory::DiscoveredDrive& d : found) {
      // The insert tests and records in one step, so a mount path that discovery lists twice is
      // also added once.
      if (!known.insert(d.mount_path.string()).second) continue;
      repos.drives.upsert(d.to_model());
      ++added;
    }
    repos.db.commit();
    return added;
  });
}

std::vector<db::Drive> PilvarService::list_drives() {
  return with_repos([](db::RepositoryBundle& repos) { return repos.drives.list_all(); });
}

std::optional<db::Drive> PilvarService::get_drive(std::int64_t drive_id) {
  return with_repos([drive_id](db::RepositoryBundle& repos) { return repos.drives.get(drive_id); });
}

// Compares the text exactly, with no normalising, so a trailing slash or an unexpanded "~"
// prevents a match.
bool PilvarService::is_boot_volume(std::string_view mount_path) {
  return std::find(BOOT_VOLUME_PATHS.begin(), BOOT_VOLUME_PATHS.end(), mount_path) !=
         BOOT_VOLUME_PATHS.end();
}

// True for a home root itself, for its direct children and for the current user's home. "/Users"
// and "/Users/alex" match; "/Users/alex/Photos" does not, unless it is the user's home.
bool PilvarService::is_home_dir(std::string_view mount_path) {
  if (mount_path.empty()) return false;
  // Normalising works on the text alone: "/Users/x/../alex" becomes "/Users/alex", but symbolic
  // links are not resolved and the folder need not exist.
  fs::path p = fs::path(expand_user(mount_path)).lexically_normal();
  // "/Users/alex/" names the same folder as "/Users/alex".
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  for (std::string_view root : HOME_ROOTS) {
    if (p == fs::path(root) || p.parent_path() == fs::path(root)) return true;
  }
  // The user's own home folder wherever it lives (root's /root, a home under /var/lib).
  fs::path home = fs::path(home_dir()).lexically_normal();
  if (!home.has_filename() && home.has_relative_path()) home = home.parent_path();
  // A home of "/" or an empty one has no relative part and is rejected, so the file system root
  // never counts as a home folder through this test.
  return home.has_relative_path() && p == home;
}

nlohmann::ordered_json PilvarService::connected_devices() const {
  struct Device {
    inventory::DiscoveredDrive drive;
    std::string key;
  };
  std::vector<Device> devices;
  for (inventory::DiscoveredDrive& d : inventory::discover_drives(true, volumes())) {
    // The sort key is made before the drive is moved into the list, and only once per drive
    // instead of in each comparison.
    std::string key = ascii_lower(d.label);
    devices.push_back({std::move(d), std::move(key)});
  }
  std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    // Fixed drives come before removable ones, then labels sort without regard to ASCII case. The
    // stable sort keeps discovery order for equal labels.
    if (a.drive.is_removable != b.drive.is_removable) return !a.drive.is_removable;
    return a.key < b.key;
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Device& dev : devices) {
    const auto& d = dev.drive;
    // Free space reported above the total would make the difference negative, so it is held at 0,
    // and the percentage with it.
    const std::int64_t used = std::max<std::int64_t>(0, d.total_bytes - d.free_bytes);
    out.push_back({{"name", d.label},
                   {"mount_path", d.mount_path.string()},
                   {"used", used},
                   {"total", d.total_bytes},
                   {"percent", percent_used(used, d.total_bytes)},
                   {"removable", d.is_removable}});
  }
  return out;
}

}  // namespace pilvar::services

/*
 * Decides whether a registered folder can be used, and offers path helpers that work on text
 * alone. The state check runs from cheap to specific: existence, type, permission, an actual
 * attempt to open the folder, and last the volume's identity. The first test that fails determines
 * the state, so a missing folder is never reported as the wrong volume.
 */
#include "pilvar/platform/location_check.h"

#include <dirent.h>
#include <unistd.h>

#include <system_error>

namespace pilvar::platform {

namespace fs = std::filesystem;

LocationState location_state(std::string_view mount_path,
                             const std::optional<std::string>& volume_uuid,
                             const Volumes& volumes) {
  if (mount_path.empty()) return LocationState::missing;
  const fs::path root{std::string(mount_path)};
  std::error_code ec;
  // This follows symlinks, so a link to a folder counts as a folder and a dangling link as
  // missing.
  const fs::file_status st = fs::status(root, ec);
  if (ec || !fs::exists(st)) return LocationState::missing;
  if (!fs::is_directory(st)) return LocationState::not_folder;
  if (::access(root.c_str(), R_OK | X_OK) != 0) return LocationState::unreadable;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return LocationState::unreadable;
  ::closedir(dir);
  if (volume_uuid && !volume_uuid->empty()) {
    const std::optional<std::string> here = volumes.volume_uuid(root);
    // A volume whose UUID cannot be found counts as wrong too, since its identity is unconfirmed.
    if (!here || *here != *volume_uuid) return LocationState::wrong_volume;
  }
  return LocationState::online;
}

std::string_view describe_location_state(LocationState state) {
  switch (state) {
    case LocationState::online:
      return "is there";
    case LocationState::missing:
      return "is not there";
    case LocationState::not_folder:
      return "is not a folder";
    case LocationState::unreadable:
      return "cannot be read";
    case LocationState::wrong_volume:
      return "is not on its own drive (is the drive plugged in?)";
  }
  return "is not there";
}

bool folder_is_empty(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(d);
  return empty;
}

std::string normal_path(std::string_view path) {
  std::string out = fs::path(std::string(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool path_within(std::string_view inner, std::string_view outer) {
  const std::string in = normal_path(inner), out = normal_path(outer);
  if (in == out) return true;
  // The root needs its own case: for "/a" the general test below would expect a second slash at
  // index 1 and find "a".
  if (out == "/") return !in.empty() && in.front() == '/';
  // The slash check keeps siblings apart: "/media/disk2" starts with "/media/disk", but its
  // character at index 11 is "2".
  return in.size() > out.size() && in.compare(0, out.size(), out) == 0 && in[out.size()] == '/';
}

}  // namespace pilvar::platform

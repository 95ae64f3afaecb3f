// Files that ship with the application: the artwork under assets/, the offsite backup
// script under scripts/ and the built web app. They are found under the resource root:
//   1. $PILVAR_RESOURCE_ROOT when set and not empty;
//   2. <prefix>/share/pilvar when the running executable is <prefix>/bin/... (installed);
//   3. the top of the development tree this program was built from.
// Consumers treat a missing resource as absent; nothing here checks that files exist.
//
// Thread-safety: thread-safe; the root is computed once per process.
#pragma once

#include <filesystem>
#include <string_view>

namespace pilvar {

// The resource root (see above).
const std::filesystem::path& resource_root();

// resource_root()/assets.
std::filesystem::path resource_assets_dir();

// resource_assets_dir()/name; the file need not exist.
std::filesystem::path asset_path(std::string_view name);

// resource_root() joined with `parts`, e.g. bundled_path("scripts", "backup_offsite.sh").
template <class... Parts>
std::filesystem::path bundled_path(const Parts&... parts) {
  std::filesystem::path p = resource_root();
  ((p /= std::filesystem::path(parts)), ...);
  return p;
}

namespace resources_internal {
// The root for a given override value and executable path (pure; for tests).
std::filesystem::path find_resource_root(std::string_view override_root,
                                         const std::filesystem::path& executable);
}  // namespace resources_internal

}  // namespace pilvar

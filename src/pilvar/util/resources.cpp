/*
 * Chooses one root folder for the process and builds asset paths beneath it. The environment and
 * the executable link are read once, on first use, so later changes to the variable have no
 * effect.
 */
#include "pilvar/util/resources.h"

#include <cstdlib>
#include <string>
#include <system_error>

#ifndef PILVAR_SOURCE_ROOT
#error "PILVAR_SOURCE_ROOT must name the top of the source tree"
#endif

namespace pilvar {
namespace fs = std::filesystem;

namespace resources_internal {

fs::path find_resource_root(std::string_view override_root, const fs::path& executable) {
  if (!override_root.empty()) return fs::path(override_root);
  if (!executable.empty()) {
    // Dropping two components turns /usr/bin/pilvar into /usr, giving /usr/share/pilvar.
    const fs::path installed = executable.parent_path().parent_path() / "share" / "pilvar";
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
  }
  return fs::path(PILVAR_SOURCE_ROOT);
}

}  // namespace resources_internal

const fs::path& resource_root() {
  static const fs::path root = [] {
    const char* env = std::getenv("PILVAR_RESOURCE_ROOT");
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // An unset variable becomes an empty string because a string_view cannot be built from null; a
    // failed link read becomes an empty path, which skips the installed check.
    return resources_internal::find_resource_root(env != nullptr ? env : "", ec ? fs::path() : exe);
  }();
  return root;
}

fs::path resource_assets_dir() {
  return resource_root() / "assets";
}

fs::path asset_path(std::string_view name) {
  return resource_assets_dir() / fs::path(name);
}

}  // namespace pilvar

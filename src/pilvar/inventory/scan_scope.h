// Where a scan walks: the resolved root, the walk roots with their drive-relative scope
// prefixes, the stored form of a partial scope, and the set of excluded directories.
//
// Thread-safety: pure functions (they read the working directory and $HOME only).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "pilvar/platform/fs.h"

namespace pilvar::inventory {

// One folder a scan walks, and its path relative to the drive root ("." for the root).
struct WalkRoot {
  std::string path;
  std::string prefix;
  bool operator==(const WalkRoot&) const = default;
};

// `~` expanded, made absolute against the working directory, links resolved as far as the
// path exists, normalised, without a trailing '/' (except "/" itself).
std::string resolve_scan_path(const std::string& path);

// The walk roots of a scan of `root` (already resolved): the root itself when `include` is
// empty; otherwise each include path that lies inside the root and is a directory, in the
// given order (others are logged and skipped). Throws std::invalid_argument with "no valid
// folders to scan within the drive" when include paths were given and none survives.
std::vector<WalkRoot> resolve_scope(const std::string& root,
                                    const std::vector<std::string>& include,
                                    platform::FileSystem& fs);

// The scope prefixes as stored in scope_json: a JSON array of strings separated by ", ",
// characters outside ASCII escaped.
std::string scope_json(const std::vector<WalkRoot>& roots);

// The excluded directories: each entry with `~` expanded and normalised lexically (no
// links resolved, no trailing '/').
std::unordered_set<std::string> exclusion_set(const std::vector<std::string>& excluded);

}  // namespace pilvar::inventory

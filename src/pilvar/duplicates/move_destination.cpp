/*
 * Decides whether planned moves would put a copy back into its own folder or into a scanned
 * location. Both sides of a comparison are first resolved to one normal form, then compared
 * component by component. The moves are tried in order and the first conflict ends the check with
 * a message for the user.
 */
#include "pilvar/duplicates/move_destination.h"

#include <fmt/format.h>

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

// The path as the system would reach it: symbolic links of its existing part resolved, no
// "." or "..", no trailing separator.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  // If links cannot be resolved, the comparison goes on with the path as given, only normalised as
  // text.
  if (ec) out = p;
  out = out.lexically_normal();
  // "/a/b/" ends in an empty component and becomes "/a/b"; the root "/" has nothing to strip and
  // stays.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

bool within_resolved(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last part of "dir/"
    // Whole components must match, so "/a/bc" is not in "/a/b", and "/a" runs out before "/a/b"
    // does.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

bool is_within(const fs::path& path, const fs::path& folder) {
  return within_resolved(resolved(path), resolved(folder));
}

std::optional<std::string> move_destination_problem(const fs::path& dest_root,
                                                    const std::vector<std::string>& scanned_roots,
                                                    const std::vector<MoveTarget>& moves) {
  std::vector<fs::path> roots;
  for (const std::string& r : scanned_roots) {
    // An empty folder has no components to mismatch, so it would seem to contain every target.
    if (!r.empty()) roots.push_back(resolved(r));
  }
  for (const MoveTarget& m : moves) {
    const fs::path target = resolved(m.target);
    const fs::path own_folder = resolved(m.source.parent_path());
    if (!m.source.parent_path().empty() && within_resolved(target, own_folder)) {
      return fmt::format(
          "cannot move copies to {}: {} would land in its own folder ({}); choose a folder "
          "outside every scanned location",
          dest_root.string(), m.source.string(), own_folder.string());
    }
    for (const fs::path& root : roots) {
      if (within_resolved(target, root)) {
        return fmt::format(
            "cannot move copies to {}: they would land inside the scanned location {} (for "
            "example {}); choose a folder outside every scanned location",
            dest_root.string(), root.string(), target.string());
      }
    }
  }
  return std::nullopt;
}

}  // namespace pilvar::duplicates

/*
 * Brings scan paths into one textual form so that containment can be decided by comparing strings.
 * resolve_scope expects a root that has already been through resolve_scan_path, puts the include
 * paths through the same function, and keeps the part below the root as the prefix that scope_json
 * writes out. Exclusions are only normalised lexically, so one given through a link keeps that
 * spelling.
 */
#include "pilvar/inventory/scan_scope.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "pilvar/util/log.h"
#include "pilvar/util/user_paths.h"

namespace pilvar::inventory {

namespace fs = std::filesystem;

namespace {

// lexically_normal keeps a final slash, which would make equal folders compare as different.
std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The path of `p` relative to `root`, "." for the root itself, or nothing when outside.
std::optional<std::string> relative_to(const std::string& p, const std::string& root) {
  if (p == root) return std::string(".");
  // The general test below would look for a second '/' right after the root "/"; here "/data"
  // gives "data".
  if (root == "/") return p.size() > 1 && p[0] == '/' ? std::optional(p.substr(1)) : std::nullopt;
  // The character after the root must be a slash: "/mnt/disk2" starts with "/mnt/disk", but its
  // character at index 9 is '2', so it is outside.
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
    return p.substr(root.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string resolve_scan_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::path(expand_user(path));
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  return without_trailing_slash(resolved.lexically_normal().string());
}

std::vector<WalkRoot> resolve_scope(const std::string& root,
                                    const std::vector<std::string>& include,
                                    platform::FileSystem& fs) {
  if (include.empty()) return {WalkRoot{root, "."}};
  const Logger& log = get_logger("inventory.scanner");
  std::vector<WalkRoot> roots;
  for (const std::string& raw : include) {
    std::string p = resolve_scan_path(raw);
    std::optional<std::string> prefix = relative_to(p, root);
    if (!prefix) {
      log.warning("include path outside drive root; skipping", {{"path", p}, {"root", root}});
      continue;
    }
    platform::FileStat st;
    if (fs.stat(p, st) || !st.is_directory()) {
      log.warning("include path is not a directory; skipping", {{"path", p}});
      continue;
    }
    roots.push_back(WalkRoot{std::move(p), std::move(*prefix)});
  }
  if (roots.empty()) throw std::invalid_argument("no valid folders to scan within the drive");
  return roots;
}

std::string scope_json(const std::vector<WalkRoot>& roots) {
  std::string out = "[";
  for (const WalkRoot& r : roots) {
    if (out.size() > 1) out += ", ";
    // File names need not be valid UTF-8; the default strict handler would throw on such bytes,
    // while replace substitutes U+FFFD.
    out += nlohmann::json(r.prefix).dump(-1, ' ', /*ensure_ascii=*/true,
                                         nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

std::unordered_set<std::string> exclusion_set(const std::vector<std::string>& excluded) {
  std::unordered_set<std::string> out;
  for (const std::string& e : excluded) {
    if (e.empty()) continue;
    out.insert(without_trailing_slash(fs::path(expand_user(e)).lexically_normal().string()));
  }
  return out;
}

}  // namespace pilvar::inventory

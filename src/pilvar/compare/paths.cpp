/*
 * Works on text alone and never asks the disk: inventory paths are split at "/" and rebuilt under
 * a root, and numbered() goes through tagged(), which goes through tagged_name().
 */
#include "pilvar/compare/paths.h"

#include <fmt/format.h>

namespace pilvar::compare {

namespace fs = std::filesystem;

std::optional<fs::path> join_under(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  fs::path out = root;
  std::size_t start = 0;
  // The last part has end equal to the text's size, so start becomes size + 1 and the loop ends.
  // "a/" gives one more, empty part at start == size, which is skipped.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

std::string tagged_name(std::string_view name, std::string_view tag) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::string(name) + std::string(tag);
  }
  return fmt::format("{}{}{}", name.substr(0, dot), tag, name.substr(dot));
}

fs::path tagged(const fs::path& path, std::string_view tag) {
  return path.parent_path() / tagged_name(path.filename().string(), tag);
}

fs::path numbered(const fs::path& path, std::string_view tag, int n) {
  const std::string base = tag.empty() ? std::string("~copy") : std::string(tag);
  return tagged(path, fmt::format("{}-{}", base, n));
}

}  // namespace pilvar::compare

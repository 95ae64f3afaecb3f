#include "pilvar/util/classify.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <cstdio>

#include "pilvar/util/ascii.h"

namespace pilvar {
namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

bool glob_matches(const std::string& pattern, const std::string& name) {
  // Flags 0: shell rules on the whole name ('*' also matches '/' and a leading '.').
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

bool is_glob(std::string_view pattern) {
  return pattern.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace

StatusRecord status_record(const struct stat& st) {
  StatusRecord r;
  r.size = static_cast<std::int64_t>(st.st_size);
  r.blocks = static_cast<std::int64_t>(st.st_blocks);
#if defined(__APPLE__) || defined(__FreeBSD__)
  r.flags = static_cast<std::uint32_t>(st.st_flags);
#endif
  return r;
}

std::string_view final_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string file_extension(std::string_view path) {
  std::string_view name = final_component(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot));
  // ASCII lower-casing only: the extension sets are ASCII, and bytes of other
  // encodings must pass through unchanged.
  ascii_lower_in_place(ext);
  return ext;
}

std::string_view category_of_extension(std::string_view ext) {
  if (ext.empty()) return CATEGORY_OTHER;
  if (contains(IMAGE_EXTENSIONS, ext)) return CATEGORY_IMAGE;
  if (contains(VIDEO_EXTENSIONS, ext)) return CATEGORY_VIDEO;
  if (contains(AUDIO_EXTENSIONS, ext)) return CATEGORY_AUDIO;
  if (contains(DOCUMENT_EXTENSIONS, ext)) return CATEGORY_DOCUMENT;
  if (contains(ARCHIVE_EXTENSIONS, ext)) return CATEGORY_ARCHIVE;
  return CATEGORY_OTHER;
}

std::string_view classify(std::string_view path) {
  return category_of_extension(file_extension(path));
}

bool is_media(std::string_view path) {
  auto c = classify(path);
  return c == CATEGORY_IMAGE || c == CATEGORY_VIDEO || c == CATEGORY_AUDIO;
}

bool is_cloud_placeholder(const StatusRecord& st) {
  if (st.blocks && *st.blocks == 0 && st.size > 0) return true;
  return (st.flags & SF_DATALESS) != 0;
}

std::string human_size(std::int64_t bytes) {
  static constexpr std::array<std::string_view, 6> UNITS = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  for (std::size_t i = 0; i < UNITS.size(); ++i) {
    // The test against 1024 comes before rounding, so 1048575 bytes read "1024.0 KB".
    if (value < 1024.0 || i + 1 == UNITS.size()) {
      if (i == 0) return fmt::format("{} B", bytes);  // value still equals bytes here
      // printf rounds the exact binary value to nearest, as the stored double holds it.
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f %s", value, UNITS[i].data());
      return buf;
    }
    value /= 1024.0;
  }
  return {};  // unreachable: the last unit always returns
}

bool should_ignore(std::string_view name, const std::vector<std::string>& patterns,
                   bool ignore_hidden) {
  if (ignore_hidden && !name.empty() && name.front() == '.') return true;
  const std::string n(name);
  for (std::string_view g : ALWAYS_IGNORED_GLOBS) {
    if (glob_matches(std::string(g), n)) return true;
  }
  for (const std::string& p : patterns) {
    if (is_glob(p) ? glob_matches(p, n) : p == name) return true;
  }
  return false;
}

}  // namespace pilvar

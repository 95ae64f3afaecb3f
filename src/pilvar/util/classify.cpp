#include "pilvar/util/classify.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <cstdio>

#include "pilvar/util/ascii.h"
#include "pilvar/util/placeholder_fs.h"

namespace pilvar {
namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

bool glob_matches(const char* pattern, std::string_view name) {
  // Flags 0: shell rules on the whole name ('*' also matches '/' and a leading '.').
  char buf[512];
  if (name.size() < sizeof buf) {  // names are at most 255 bytes on the usual file systems
    name.copy(buf, name.size());
    buf[name.size()] = '\0';
    return ::fnmatch(pattern, buf, 0) == 0;
  }
  return ::fnmatch(pattern, std::string(name).c_str(), 0) == 0;
}

constexpr std::string_view GLOB_SPECIALS = "*?[]\\";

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
  return is_cloud_placeholder(st, PlaceholderFs::possible);
}

bool is_cloud_placeholder(const StatusRecord& st, PlaceholderFs fs) {
  if (fs == PlaceholderFs::possible && st.blocks && *st.blocks == 0 && st.size > 0) return true;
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
  return IgnoreRules(patterns, ignore_hidden).matches(name);
}

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns, bool ignore_hidden)
    : ignore_hidden_(ignore_hidden) {
  auto add_glob = [&](std::string_view pattern) {
    Glob g{std::string(pattern), {}, {}};
    // With flags 0 the only wildcards are '*', '?' and bracket expressions (and '\\'
    // quotes), so the text before the first of them must begin every match, and text
    // after the last '*' that holds none of them must end every match.
    g.head = std::string(pattern.substr(0, pattern.find_first_of(GLOB_SPECIALS)));
    if (const std::size_t star = pattern.rfind('*'); star != std::string_view::npos) {
      const std::string_view after = pattern.substr(star + 1);
      if (after.find_first_of(GLOB_SPECIALS) == std::string_view::npos) g.tail = after;
    }
    globs_.push_back(std::move(g));
  };
  for (std::string_view g : ALWAYS_IGNORED_GLOBS) add_glob(g);
  for (const std::string& p : patterns) {
    if (is_glob(p)) {
      add_glob(p);
    } else {
      names_.push_back(p);
    }
  }
}

bool IgnoreRules::matches(std::string_view name) const {
  if (ignore_hidden_ && !name.empty() && name.front() == '.') return true;
  for (const std::string& n : names_) {
    if (n == name) return true;
  }
  for (const Glob& g : globs_) {
    if (!name.starts_with(g.head) || !name.ends_with(g.tail)) continue;
    if (glob_matches(g.pattern.c_str(), name)) return true;
  }
  return false;
}

}  // namespace pilvar

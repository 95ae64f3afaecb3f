// Readers of repository rows (JSON maps whose values may be null) shared by the service's
// files, so every screen row derives its absolute path and optional numbers the same way.
// Thread-safety: pure functions over values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pilvar/database/sqlite.h"

namespace pilvar::services::detail {

// One page of a listing: the page size (at least 1), the number of pages (at least 1) and
// the requested page clamped into range, with its first row.
struct PageWindow {
  std::int64_t size = 1;
  std::int64_t pages = 1;
  std::int64_t page = 0;
  std::int64_t offset() const { return page * size; }
};

inline PageWindow page_window(std::int64_t total, std::int64_t page, std::int64_t page_size) {
  PageWindow w;
  w.size = page_size < 1 ? 1 : page_size;
  w.pages = total > 0 ? (total + w.size - 1) / w.size : 1;
  w.page = page < 0 ? 0 : page > w.pages - 1 ? w.pages - 1 : page;
  return w;
}

inline std::string text_of(const db::Row& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::optional<double> opt_double(const db::Row& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

inline std::optional<std::int64_t> opt_int(const db::Row& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Mount path joined with the relative path, or the relative path alone without a mount.
inline std::string abs_path_of(const db::Row& row) {
  const std::string rel = text_of(row, "relative_path");
  const std::string mount = text_of(row, "mount_path");
  if (mount.empty()) return rel;
  return (std::filesystem::path(mount) / rel).string();
}

}  // namespace pilvar::services::detail

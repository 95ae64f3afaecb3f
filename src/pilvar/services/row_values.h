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

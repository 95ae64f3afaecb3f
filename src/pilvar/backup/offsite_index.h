// The offsite leg of backup coverage: the files known to exist in the encrypted cloud copy,
// read from the manifest the offsite backup script writes (the JSON array that
// `rclone lsjson -R` prints). Cloud bytes cannot be hashed, so a master file counts as
// offsite when some manifest file of exactly its size has a path equal to its relative
// path or ending with "/" followed by it (the suffix rule).
//
// Failures: from_manifest gives nullopt for a file that cannot be read or is not JSON, and
// throws std::runtime_error for JSON that is not an array; single entries that are not
// file objects with a whole-number "Size" and a text "Path" are skipped and counted.
// Thread-safety: an index is immutable after from_manifest; share it freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pilvar::backup {

struct OffsiteIndex {
  std::unordered_map<std::int64_t, std::vector<std::string>> by_size;
  std::int64_t file_count = 0;
  std::int64_t malformed = 0;  // entries skipped because they were not file records
  std::optional<std::string> generated_at;  // the manifest's modification time, local ISO

  static std::optional<OffsiteIndex> from_manifest(const std::filesystem::path& path);
  // Builds an index from manifest text (generated_at left empty); nullopt when not JSON.
  static std::optional<OffsiteIndex> from_text(std::string_view text);

  bool has(std::string_view relative_path, std::int64_t size) const;
};

}  // namespace pilvar::backup

// Queries over `media_metadata`: one row of image facts per file, written by the media
// extractor and read by the similar-image tier of duplicate detection.
//
// Commits: none of these operations commits; upsert leaves its write to the caller.
// Failures: database errors (locked after the busy wait, constraint violations) propagate.
// Thread-safety: use on the thread that owns the Database, like the connection itself.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

// The eleven value columns of a media row; absent values are stored as null.
struct MediaValues {
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  std::optional<std::string> format{};
  std::optional<std::string> camera_make{};
  std::optional<std::string> camera_model{};
  std::optional<std::string> taken_at{};
  std::optional<double> gps_lat{};
  std::optional<double> gps_lon{};
  std::optional<std::int64_t> orientation{};
  std::optional<double> duration_seconds{};
  std::optional<std::string> perceptual_hash{};
};

// Keys `file_id`, `perceptual_hash`, `size_bytes` (perceptual_hashes). `fingerprint` holds
// the grey picture stored beside the hash (`media_fingerprints.grey`, luma bytes of a small
// square reduction, row by row; see media/fingerprint.h), empty when the image has none.
struct PerceptualHashRow {
  std::int64_t file_id = 0;
  std::string perceptual_hash{};
  std::int64_t size_bytes = 0;
  std::string fingerprint{};
  bool operator==(const PerceptualHashRow&) const = default;
};
void to_json(nlohmann::ordered_json& j, const PerceptualHashRow& v);

class MediaRepository {
 public:
  explicit MediaRepository(Database& db) : db_(db) {}

  // Inserts the file's media row, or replaces all eleven values of the existing one (nulls
  // included). No commit.
  void upsert(std::int64_t file_id, const MediaValues& values);
  // Stores the file's grey picture (bytes as they are), replacing an earlier one; the file
  // must have a media row. No commit.
  void upsert_fingerprint(std::int64_t file_id, std::string_view grey);
  // Every media row with a perceptual hash whose file is present (of those drives when the
  // list is not empty), with its grey picture where one is stored, ascending file id.
  std::vector<PerceptualHashRow> perceptual_hashes(const std::vector<std::int64_t>& drive_ids = {});
  // Number of media rows.
  std::int64_t count();

 private:
  Database& db_;
};

}  // namespace pilvar::db

// Plain records mirroring rows of the five tables that engines pass around typed: drives,
// scan sessions, files, duplicate groups and recommendations. Every other query returns a
// Row (a map from column name or alias to value).
//
// from_row reads each field by column name from the statement's current row, so a row with
// extra (joined) columns still builds the record; a missing column throws DatabaseError.
// Stored 0/1 columns become bool. to_json gives an object keyed by the column names, in
// column order, for the HTTP API (booleans as JSON true/false).
//
// Every field has a default, so designated initialisers may name only what they set.
//
// Thread-safety: plain values; nothing refers back to the database.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pilvar/database/sqlite.h"

namespace pilvar::db {

struct Drive {
  std::optional<std::int64_t> id{};  // null until inserted
  std::string identity_hash{};
  std::string label{};
  std::optional<std::string> mount_path{};
  std::optional<std::string> volume_uuid{};
  std::optional<std::string> fs_type{};
  std::int64_t total_bytes = 0;
  std::int64_t free_bytes = 0;
  bool is_removable = false;
  std::string first_seen{};  // filled by the drive repository on insert
  std::string last_seen{};
  std::optional<std::int64_t> last_scan_id{};

  static Drive from_row(const Statement& st);
  bool operator==(const Drive&) const = default;
};

// A row of scan_sessions; scope_json is not carried.
struct ScanSession {
  std::optional<std::int64_t> id{};
  std::int64_t drive_id = 0;
  std::string root_path{};
  std::string scan_type = "full";
  std::string status = "running";
  std::string started_at{};
  std::optional<std::string> completed_at{};
  std::int64_t files_seen = 0;
  std::int64_t folders_seen = 0;
  std::int64_t bytes_seen = 0;
  std::optional<std::string> error{};

  static ScanSession from_row(const Statement& st);
  bool operator==(const ScanSession&) const = default;
};

// A row of files; hash_verified_at is not carried.
struct FileRecord {
  std::optional<std::int64_t> id{};
  std::int64_t drive_id = 0;
  std::optional<std::int64_t> folder_id{};
  std::string relative_path{};  // relative to the drive's mount_path
  std::string name{};
  std::optional<std::string> extension{};
  std::optional<std::string> category{};
  std::int64_t size_bytes = 0;
  std::optional<double> mtime{};
  std::optional<double> ctime{};
  std::optional<std::int64_t> inode{};
  std::optional<std::string> quick_hash{};
  std::optional<std::string> full_hash{};
  std::optional<std::int64_t> first_seen_scan_id{};
  std::optional<std::int64_t> last_seen_scan_id{};
  bool is_present = true;

  static FileRecord from_row(const Statement& st);
  bool operator==(const FileRecord&) const = default;
};

// The stored group row (totals as detected, not live).
struct DuplicateGroup {
  std::optional<std::int64_t> id{};
  std::string match_level{};
  std::optional<std::string> hash_value{};
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::int64_t reclaimable_bytes = 0;
  std::string created_at{};

  static DuplicateGroup from_row(const Statement& st);
  bool operator==(const DuplicateGroup&) const = default;
};

struct Recommendation {
  std::optional<std::int64_t> id{};  // null until inserted
  std::string kind{};
  std::string severity = "info";
  std::string title{};
  std::optional<std::string> detail{};
  std::optional<std::string> evidence_json{};
  std::string status = "open";
  bool requires_approval = false;
  std::optional<std::int64_t> related_drive_id{};
  std::optional<std::int64_t> related_file_id{};
  std::string created_at{};
  std::optional<std::string> dedupe_key{};

  static Recommendation from_row(const Statement& st);
  bool operator==(const Recommendation&) const = default;
};

// The statement's current row as a map of every column to its value, in column order.
inline Row as_dict(const Statement& st) {
  return st.row();
}

// Objects keyed by column name; nlohmann's `json j = model;` uses these too.
void to_json(nlohmann::ordered_json& j, const Drive& v);
void to_json(nlohmann::ordered_json& j, const ScanSession& v);
void to_json(nlohmann::ordered_json& j, const FileRecord& v);
void to_json(nlohmann::ordered_json& j, const DuplicateGroup& v);
void to_json(nlohmann::ordered_json& j, const Recommendation& v);
void to_json(nlohmann::json& j, const Drive& v);
void to_json(nlohmann::json& j, const ScanSession& v);
void to_json(nlohmann::json& j, const FileRecord& v);
void to_json(nlohmann::json& j, const DuplicateGroup& v);
void to_json(nlohmann::json& j, const Recommendation& v);

template <class Model>
Row to_json(const Model& v) {
  Row j;
  to_json(j, v);
  return j;
}

}  // namespace pilvar::db

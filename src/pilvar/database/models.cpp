/*
 * Converts statement rows into typed records, and records into JSON objects keyed by the same
 * column names. Reading goes through from_row, which looks values up by name, so the order of
 * columns in a query does not matter. Writing goes through the ordered to_json overloads, which
 * hold the field lists; the plain json overloads build on them. A new column therefore needs its
 * field in the struct, a line in from_row and a line in the ordered to_json.
 */
#include "pilvar/database/models.h"

namespace pilvar::db {

namespace {

// An empty optional becomes JSON null, so its key still appears in the object. A value that is
// present is kept even when it is 0 or an empty string. Both branches are wrapped because the
// conditional operator needs a common type.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Any nonzero integer counts as true, not only 1.
bool get_bool(const Statement& st, std::string_view col) {
  return st.get_int(col) != 0;
}

}  // namespace

// Nullable columns use the get_opt_ readers, which keep NULL apart from 0 or an empty string; the
// choice of reader must match the type of the field.
Drive Drive::from_row(const Statement& st) {
  Drive d;
  d.id = st.get_opt_int("id");
  d.identity_hash = st.get_text("identity_hash");
  d.label = st.get_text("label");
  d.mount_path = st.get_opt_text("mount_path");
  d.volume_uuid = st.get_opt_text("volume_uuid");
  d.fs_type = st.get_opt_text("fs_type");
  d.total_bytes = st.get_int("total_bytes");
  d.free_bytes = st.get_int("free_bytes");
  d.is_removable = get_bool(st, "is_removable");
  d.first_seen = st.get_text("first_seen");
  d.last_seen = st.get_text("last_seen");
  d.last_scan_id = st.get_opt_int("last_scan_id");
  return d;
}

ScanSession ScanSession::from_row(const Statement& st) {
  ScanSession s;
  s.id = st.get_opt_int("id");
  s.drive_id = st.get_int("drive_id");
  s.root_path = st.get_text("root_path");
  // The stored type and status replace the struct's defaults "full" and "running", which matter
  // only for records built in code.
  s.scan_type = st.get_text("scan_type");
  s.status = st.get_text("status");
  s.started_at = st.get_text("started_at");
  s.completed_at = st.get_opt_text("completed_at");
  s.files_seen = st.get_int("files_seen");
  s.folders_seen = st.get_int("folders_seen");
  s.bytes_seen = st.get_int("bytes_seen");
  s.error = st.get_opt_text("error");
  return s;
}

FileRecord FileRecord::from_row(const Statement& st) {
  FileRecord f;
  f.id = st.get_opt_int("id");
  f.drive_id = st.get_int("drive_id");
  f.folder_id = st.get_opt_int("folder_id");
  f.relative_path = st.get_text("relative_path");
  f.name = st.get_text("name");
  f.extension = st.get_opt_text("extension");
  f.category = st.get_opt_text("category");
  f.size_bytes = st.get_int("size_bytes");
  // Optional, so that an unknown time is not mistaken for time 0.
  f.mtime = st.get_opt_double("mtime");
  f.ctime = st.get_opt_double("ctime");
  f.inode = st.get_opt_int("inode");
  f.quick_hash = st.get_opt_text("quick_hash");
  f.full_hash = st.get_opt_text("full_hash");
  f.first_seen_scan_id = st.get_opt_int("first_seen_scan_id");
  f.last_seen_scan_id = st.get_opt_int("last_seen_scan_id");
  // The struct's default is true, so without this line a row stored with 0 would come back as
  // present.
  f.is_present = get_bool(st, "is_present");
  return f;
}

DuplicateGroup DuplicateGroup::from_row(const Statement& st) {
  DuplicateGroup g;
  g.id = st.get_opt_int("id");
  g.match_level = st.get_text("match_level");
  g.hash_value = st.get_opt_text("hash_value");
  // Copied as stored; nothing here recomputes the totals from the group's files.
  g.file_count = st.get_int("file_count");
  g.total_bytes = st.get_int("total_bytes");
  g.reclaimable_bytes = st.get_int("reclaimable_bytes");
  g.created_at = st.get_text("created_at");
  return g;
}

Recommendation Recommendation::from_row(const Statement& st) {
  Recommendation r;
  r.id = st.get_opt_int("id");
  r.kind = st.get_text("kind");
  r.severity = st.get_text("severity");
  r.title = st.get_text("title");
  r.detail = st.get_opt_text("detail");
  // Kept as raw text and not parsed, so malformed JSON does not make reading the row fail.
  r.evidence_json = st.get_opt_text("evidence_json");
  r.status = st.get_text("status");
  r.requires_approval = get_bool(st, "requires_approval");
  r.related_drive_id = st.get_opt_int("related_drive_id");
  r.related_file_id = st.get_opt_int("related_file_id");
  r.created_at = st.get_text("created_at");
  r.dedupe_key = st.get_opt_text("dedupe_key");
  return r;
}

// Starting from a fresh object discards whatever j held before. The ordered type keeps insertion
// order, so the order of these assignments is the order of keys in the output.
void to_json(nlohmann::ordered_json& j, const Drive& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = opt(v.id);
  j["identity_hash"] = v.identity_hash;
  j["label"] = v.label;
  j["mount_path"] = opt(v.mount_path);
  j["volume_uuid"] = opt(v.volume_uuid);
  j["fs_type"] = opt(v.fs_type);
  j["total_bytes"] = v.total_bytes;
  j["free_bytes"] = v.free_bytes;
  j["is_removable"] = v.is_removable;
  j["first_seen"] = v.first_seen;
  j["last_seen"] = v.last_seen;
  j["last_scan_id"] = opt(v.last_scan_id);
}

void to_json(nlohmann::ordered_json& j, const ScanSession& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = opt(v.id);
  j["drive_id"] = v.drive_id;
  j["root_path"] = v.root_path;
  j["scan_type"] = v.scan_type;
  j["status"] = v.status;
  j["started_at"] = v.started_at;
  j["completed_at"] = opt(v.completed_at);
  j["files_seen"] = v.files_seen;
  j["folders_seen"] = v.folders_seen;
  j["bytes_seen"] = v.bytes_seen;
  // A session without an error carries null here, not an empty string.
  j["error"] = opt(v.error);
}

void to_json(nlohmann::ordered_json& j, const FileRecord& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = opt(v.id);
  j["drive_id"] = v.drive_id;
  j["folder_id"] = opt(v.folder_id);
  j["relative_path"] = v.relative_path;
  j["name"] = v.name;
  j["extension"] = opt(v.extension);
  j["category"] = opt(v.category);
  j["size_bytes"] = v.size_bytes;
  // Goes out as a JSON number, or null when the row had no time.
  j["mtime"] = opt(v.mtime);
  j["ctime"] = opt(v.ctime);
  j["inode"] = opt(v.inode);
  j["quick_hash"] = opt(v.quick_hash);
  j["full_hash"] = opt(v.full_hash);
  j["first_seen_scan_id"] = opt(v.first_seen_scan_id);
  j["last_seen_scan_id"] = opt(v.last_seen_scan_id);
  j["is_present"] = v.is_present;
}

void to_json(nlohmann::ordered_json& j, const DuplicateGroup& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = opt(v.id);
  j["match_level"] = v.match_level;
  j["hash_value"] = opt(v.hash_value);
  j["file_count"] = v.file_count;
  j["total_bytes"] = v.total_bytes;
  j["reclaimable_bytes"] = v.reclaimable_bytes;
  j["created_at"] = v.created_at;
}

void to_json(nlohmann::ordered_json& j, const Recommendation& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = opt(v.id);
  j["kind"] = v.kind;
  j["severity"] = v.severity;
  j["title"] = v.title;
  j["detail"] = opt(v.detail);
  // Sent as a JSON string, not a nested object: the stored text {"a":1} goes out as "{\"a\":1}",
  // and a client has to parse it a second time.
  j["evidence_json"] = opt(v.evidence_json);
  j["status"] = v.status;
  j["requires_approval"] = v.requires_approval;
  j["related_drive_id"] = opt(v.related_drive_id);
  j["related_file_id"] = opt(v.related_file_id);
  j["created_at"] = v.created_at;
  j["dedupe_key"] = opt(v.dedupe_key);
}

// The one-argument call picks the template in the header, which fills a Row through the ordered
// overload above; that keeps this function from calling itself. Plain json sorts its keys, so
// column order is lost in the assignment: "first_seen" then comes before "id".
void to_json(nlohmann::json& j, const Drive& v) {
  j = to_json(v);
}
// Same route as for Drive; here "bytes_seen" moves to the front.
void to_json(nlohmann::json& j, const ScanSession& v) {
  j = to_json(v);
}
void to_json(nlohmann::json& j, const FileRecord& v) {
  j = to_json(v);
}
// "created_at", last in column order, comes first here.
void to_json(nlohmann::json& j, const DuplicateGroup& v) {
  j = to_json(v);
}
// The evidence text stays a string through this conversion too.
void to_json(nlohmann::json& j, const Recommendation& v) {
  j = to_json(v);
}

}  // namespace pilvar::db

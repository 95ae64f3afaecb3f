/*
 * Stores image facts and grey pictures per file and reads them back joined with the inventory.
 * Both writes are upserts keyed by file_id, so extracting a file again updates its row instead of
 * adding another. The two tables meet in perceptual_hashes(), which returns one record per usable
 * image.
 */
#include "pilvar/database/repositories/media_repository.h"

#include "pilvar/database/repositories/files_sql.h"

namespace pilvar::db {

// The fingerprint is left out: JSON strings are UTF-8 text, which raw picture bytes need not be.
void to_json(nlohmann::ordered_json& j, const PerceptualHashRow& v) {
  j = nlohmann::ordered_json{
      {"file_id", v.file_id}, {"perceptual_hash", v.perceptual_hash}, {"size_bytes", v.size_bytes}};
}

// The update is unconditional, so an absent value erases the stored one: a row with width 4000
// gets null when the new values have no width.
void MediaRepository::upsert(std::int64_t file_id, const MediaValues& v) {
  Statement& st = db_.cached(
      "INSERT INTO media_metadata (file_id, width, height, format, camera_make, camera_model,"
      " taken_at, gps_lat, gps_lon, orientation, duration_seconds, perceptual_hash)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT (file_id) DO UPDATE SET"
      " width = excluded.width, height = excluded.height, format = excluded.format,"
      " camera_make = excluded.camera_make, camera_model = excluded.camera_model,"
      " taken_at = excluded.taken_at, gps_lat = excluded.gps_lat, gps_lon = excluded.gps_lon,"
      " orientation = excluded.orientation, duration_seconds = excluded.duration_seconds,"
      " perceptual_hash = excluded.perceptual_hash");
  detail::ResetOnExit guard(st);
  // The twelve values follow the column list of the insert; a new column needs its place in the
  // list, the placeholders, the update part and here.
  st.bind_all(file_id, v.width, v.height, v.format, v.camera_make, v.camera_model, v.taken_at,
              v.gps_lat, v.gps_lon, v.orientation, v.duration_seconds, v.perceptual_hash);
  st.run();
}

void MediaRepository::upsert_fingerprint(std::int64_t file_id, std::string_view grey) {
  // Bound as text of the exact length and stored as the bytes they are.
  Statement& st = db_.cached(
      "INSERT INTO media_fingerprints (file_id, grey) VALUES (?, CAST(? AS BLOB))"
      " ON CONFLICT (file_id) DO UPDATE SET grey = excluded.grey");
  detail::ResetOnExit guard(st);
  st.bind_all(file_id, grey);
  st.run();
}

std::vector<PerceptualHashRow> MediaRepository::perceptual_hashes(
    const std::vector<std::int64_t>& drive_ids) {
  detail::Params params;
  // In SQLite, CROSS JOIN fixes the loop order: media rows are read first and the file is looked
  // up for each. The fingerprint join is an outer one, so an image without a picture is still
  // returned.
  const std::string sql =
      "SELECT m.file_id, m.perceptual_hash, f.size_bytes, p.grey"
      " FROM media_metadata m CROSS JOIN files f ON f.id = m.file_id"
      " LEFT JOIN media_fingerprints p ON p.file_id = m.file_id"
      " WHERE m.perceptual_hash IS NOT NULL AND f.is_present = 1" +
      detail::drive_filter(drive_ids, params) + " ORDER BY m.file_id";
  Statement& st = db_.cached(sql);
  detail::ResetOnExit guard(st);
  params.bind(st);
  std::vector<PerceptualHashRow> out;
  while (st.step()) {
    // Column positions follow the SELECT list and the field order of the struct, so all three must
    // change together.
    out.push_back(PerceptualHashRow{st.get_int(0), st.get_text(1), st.get_int(2), st.get_text(3)});
  }
  return out;
}

// Also counts rows without a hash or with an absent file, so it can exceed the size of the list
// above.
std::int64_t MediaRepository::count() {
  Statement& st = db_.cached("SELECT COUNT(*) FROM media_metadata");
  return detail::single_int(st);
}

}  // namespace pilvar::db

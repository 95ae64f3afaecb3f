/*
 * Reduces the tables duplicate detection depends on to one hash, and keeps the outcome of a
 * finished run as a JSON text under a single settings key. The digest comes from a fixed list of
 * queries whose rows are streamed into one Xxh3 state. The record is written and read with the
 * same field names, so the two sides must change together. A caller can then compare a stored
 * digest with a newly computed one, and drop the record before it replaces the groups.
 */
#include "pilvar/database/repositories/detection_run_repository.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "pilvar/util/digest.h"

namespace pilvar::db {

namespace {

constexpr const char* RECORD_KEY = "duplicate_detection_last_run";
// Written into each record and compared on reading. Raising it makes records of the former layout
// count as absent, which costs one full run instead of a misread.
constexpr int RECORD_VERSION = 1;

// Feeds every row of the statement's result into the digest, each value with its type and,
// for text, its length, so that no two different results feed the same bytes. Rows are
// gathered in a buffer and fed a block at a time.
void feed_rows(Statement& st, Xxh3& digest) {
  sqlite3_stmt* h = st.handle();
  const int columns = sqlite3_column_count(h);
  std::string buf;
  buf.reserve(1 << 16);
  auto put = [&buf](const void* p, std::size_t n) { buf.append(static_cast<const char*>(p), n); };
  while (st.step()) {
    for (int c = 0; c < columns; ++c) {
      // Read before the value itself, because SQLite leaves the type undefined once a column
      // access has converted the value.
      const auto type = static_cast<char>(sqlite3_column_type(h, c));
      buf.push_back(type);
      switch (type) {
        case SQLITE_INTEGER: {
          const sqlite3_int64 v = sqlite3_column_int64(h, c);
          put(&v, sizeof v);
          break;
        }
        // The raw bits are hashed, without rounding, so even the smallest change of a modification
        // time counts.
        case SQLITE_FLOAT: {
          const double v = sqlite3_column_double(h, c);
          put(&v, sizeof v);
          break;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(h, c))
                                              : sqlite3_column_blob(h, c);
          const auto n = static_cast<std::int64_t>(sqlite3_column_bytes(h, c));
          // Without the length, the neighbouring texts 'ab', 'c' and 'a', 'bc' would differ only
          // in where the type byte falls, and a text may hold that byte itself.
          put(&n, sizeof n);
          // SQLite returns a null pointer for an empty blob, so the length alone stands for it.
          if (n > 0) put(p, static_cast<std::size_t>(n));
          break;
        }
        default:
          break;  // NULL: the type says it all
      }
    }
    // Checked once per row, at 65536 - 4096 = 61440 bytes: a following row of up to about 4 KB
    // still fits the reserved space, and a longer one just grows the buffer. Where the blocks are
    // cut does not affect the digest.
    if (buf.size() >= (1 << 16) - 4096) {
      digest.update(buf.data(), buf.size());
      buf.clear();
    }
  }
  digest.update(buf.data(), buf.size());
}

}  // namespace

// Reads whole tables, so its cost grows with the inventory. A column that detection starts to read
// has to be added to these queries, or a change to it would leave an outdated record matching.
std::string DetectionRunRepository::inputs_digest() {
  // Tables in a fixed order, rows in id order; a marker between tables keeps rows of one
  // from passing for rows of the next.
  static const char* const kQueries[] = {
      "SELECT id, drive_id, relative_path, name, extension, category, size_bytes, mtime,"
      " inode, quick_hash, full_hash, is_present FROM files ORDER BY id",
      "SELECT id, mount_path, volume_uuid FROM drives ORDER BY id",
      "SELECT file_id, perceptual_hash FROM media_metadata ORDER BY id",
      "SELECT file_id, grey FROM media_fingerprints ORDER BY file_id",
      "SELECT id, match_level, hash_value, file_count, total_bytes, reclaimable_bytes"
      " FROM duplicate_groups ORDER BY id",
      "SELECT id, group_id, file_id, is_primary FROM duplicate_members ORDER BY id",
  };
  Xxh3 digest;
  for (const char* sql : kQueries) {
    Statement st = db_.prepare(sql);
    feed_rows(st, digest);
    // SQLite's type codes run from 1 to 5, so this byte cannot be taken for the start of another
    // value.
    const unsigned char marker = 0xff;
    digest.update(&marker, 1);
  }
  return digest.hex_digest();
}

// A record that is absent, malformed, of another version or with a field missing or of the wrong
// type gives an empty result. The settings read stays outside the try block, and only JSON
// exceptions are caught, so database errors still reach the caller.
std::optional<DetectionRun> DetectionRunRepository::last() {
  const std::optional<std::string> text = db_.get_meta(RECORD_KEY);
  if (!text) return std::nullopt;
  try {
    const auto j = nlohmann::json::parse(*text);
    // Compared before the other fields are touched, so a record of another layout is never read by
    // this one's rules.
    if (j.at("version").get<int>() != RECORD_VERSION) return std::nullopt;
    DetectionRun run;
    run.key = j.at("key").get<std::string>();
    run.digest = j.at("digest").get<std::string>();
    run.exact_groups = j.at("exact_groups").get<std::int64_t>();
    run.similar_groups = j.at("similar_groups").get<std::int64_t>();
    run.similar_asset_groups = j.at("similar_asset_groups").get<std::int64_t>();
    run.files_hashed = j.at("files_hashed").get<std::int64_t>();
    run.size_groups = j.at("size_groups").get<std::int64_t>();
    return run;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Each call replaces the previous record, since there is one key for all runs, whatever their
// scope.
void DetectionRunRepository::remember(const DetectionRun& run) {
  const nlohmann::json j = {{"version", RECORD_VERSION},
                            {"key", run.key},
                            {"digest", run.digest},
                            {"exact_groups", run.exact_groups},
                            {"similar_groups", run.similar_groups},
                            {"similar_asset_groups", run.similar_asset_groups},
                            {"files_hashed", run.files_hashed},
                            {"size_groups", run.size_groups}};
  db_.set_meta(RECORD_KEY, j.dump());
}

// Sharing the caller's transaction ties the removal to the new groups: both are committed or both
// rolled back, so an old record never stands beside replaced groups.
void DetectionRunRepository::forget() {
  db_.execute("DELETE FROM settings WHERE key = ?", std::string(RECORD_KEY));
}

std::vector<MemberLocation> DetectionRunRepository::member_locations(
    const std::string& match_level) {
  // The LEFT JOIN keeps a member whose drive row is gone, with an empty mount path. The rows come
  // in no set order, and a file in two groups of the level appears twice.
  Statement st = db_.prepare(
      "SELECT d.mount_path, f.relative_path FROM duplicate_members m"
      " JOIN duplicate_groups g ON g.id = m.group_id JOIN files f ON f.id = m.file_id"
      " LEFT JOIN drives d ON d.id = f.drive_id WHERE g.match_level = ?");
  st.bind(1, match_level);
  std::vector<MemberLocation> out;
  while (st.step()) out.push_back({st.get_opt_text(0), st.get_text(1)});
  return out;
}

}  // namespace pilvar::db

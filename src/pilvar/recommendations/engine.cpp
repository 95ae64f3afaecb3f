/*
 * Builds the list of recommendations from what the repositories and database hold. generate calls
 * clear_open, then runs four independent checks in turn: duplicates, old scans, folders on a
 * single volume and unmatched cloud assets. Each check fills in a record, hands it to write, which
 * adds evidence, status and time, and returns how many it wrote. All of them share one timestamp
 * taken at the start.
 */
#include "pilvar/recommendations/engine.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "pilvar/recommendations/iso_time.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/log.h"

namespace pilvar::recommendations {
namespace {

using Json = nlohmann::ordered_json;

// A counting column; a null or missing one reads as 0.
std::int64_t int_field(const Json& row, const char* key) {
  // A fractional number is accepted too and loses its fraction.
  const auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string dump_ascii(const Json& v) {
  return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// A drive's volume: its UUID, else its capacity (drives of equal capacity without UUIDs
// count as one volume); empty when it has neither. Prefixes keep a UUID from ever equalling
// a capacity.
std::string volume_key(const db::Drive& d) {
  if (d.volume_uuid && !d.volume_uuid->empty()) return "uuid:" + *d.volume_uuid;
  if (d.total_bytes != 0) return fmt::format("bytes:{}", d.total_bytes);
  return {};
}

}  // namespace

std::string evidence_text(const Json& evidence) {
  std::string out = "{";
  bool first = true;
  // Members are joined by hand because the compact dump puts no space after commas and colons; the
  // result reads {"groups": 3, "files": 9}. ordered_json keeps the keys in the order the caller
  // listed them. Only the top level is spaced this way, and an empty object gives "{}".
  for (const auto& [key, value] : evidence.items()) {
    if (!first) out += ", ";
    first = false;
    out += dump_ascii(Json(key));
    out += ": ";
    out += dump_ascii(value);
  }
  return out + "}";
}

RecommendationReport RecommendationEngine::generate() {
  // The clock is read once, so every record of a run has the same created_at and the age of a scan
  // is measured from that same moment.
  const SystemTime now = std::chrono::system_clock::now();
  const std::string now_iso = iso_utc(now);
  repos_.recommendations.clear_open();
  RecommendationReport report;
  report.generated += duplicate_waste(now_iso);
  report.generated += stale_scans(now, now_iso);
  report.generated += single_volume_folders(now_iso);
  report.generated += cloud_mismatch(now_iso);
  get_logger("recommendations.engine")
      .info("recommendations generated", {{"count", report.generated}});
  return report;
}

void RecommendationEngine::write(db::Recommendation rec, const Json& evidence,
                                 const std::string& now_iso) {
  // These three fields are overwritten whatever the caller set. Everything else, the dedupe_key
  // included, must be filled in before the call.
  rec.evidence_json = evidence_text(evidence);
  rec.status = "open";
  rec.created_at = now_iso;
  repos_.recommendations.upsert(rec);
}

std::int64_t RecommendationEngine::duplicate_waste(const std::string& now_iso) {
  // Live figures over every tier, although the kind is named after exact duplicates.
  const db::Row summary = repos_.duplicates.summary();
  const std::int64_t groups = int_field(summary, "groups");
  const std::int64_t reclaimable = int_field(summary, "reclaimable");
  const std::int64_t files = int_field(summary, "files");
  if (groups <= 0 || reclaimable <= 0) return 0;
  const std::string size = human_size(reclaimable);
  db::Recommendation rec;
  rec.kind = "exact_duplicate";
  // A total exactly at the threshold is still "info".
  rec.severity = reclaimable > DUPLICATE_WARNING_BYTES ? "warning" : "info";
  rec.title = fmt::format("Reclaim {} from duplicate files", size);
  rec.detail = fmt::format(
      "{} duplicate groups containing {} files were found. Keeping one copy of each would "
      "free about {}.",
      groups, files, size);
  rec.requires_approval = true;
  // The key holds no figures, so it stays the same from run to run while the numbers in the title
  // change.
  rec.dedupe_key = "exact_duplicate:global";
  write(rec, {{"groups", groups}, {"reclaimable", reclaimable}, {"files", files}}, now_iso);
  return 1;
}

std::int64_t RecommendationEngine::stale_scans(SystemTime now, const std::string& now_iso) {
  using namespace std::chrono;
  const SystemTime cutoff = now - days{STALE_SCAN_DAYS};
  std::int64_t made = 0;
  for (const db::Drive& drive : repos_.drives.list_all()) {
    if (!drive.id) continue;
    db::Recommendation rec;
    rec.kind = "stale_scan";
    rec.severity = "info";
    rec.related_drive_id = drive.id;
    rec.dedupe_key = fmt::format("stale_scan:{}", *drive.id);
    const std::optional<db::ScanSession> scan = repos_.scans.latest_for_drive(*drive.id);
    if (!scan) {
      rec.title = fmt::format("'{}' has never been scanned", drive.label);
      rec.detail = "Run a scan to add this drive to your inventory.";
      write(rec, {{"drive", drive.label}}, now_iso);
      ++made;
      continue;
    }
    // A scan that never finished (failed at start, interrupted) still dates the drive.
    const std::string& stamp = scan->completed_at ? *scan->completed_at : scan->started_at;
    const std::optional<SystemTime> when = parse_iso_time(stamp);
    // A stamp that cannot be parsed yields no recommendation, and a scan exactly at the cutoff is
    // not yet stale.
    if (!when || *when >= cutoff) continue;
    // Only whole days count: 40 days and 23 hours gives 40. As the scan is older than the cutoff,
    // the result is at least STALE_SCAN_DAYS.
    const std::int64_t age = floor<days>(now - *when).count();
    rec.title = fmt::format("'{}' hasn't been scanned in {} days", drive.label, age);
    rec.detail = "A rescan keeps the inventory current and catches new files.";
    write(rec, {{"drive", drive.label}, {"days", age}}, now_iso);
    ++made;
  }
  return made;
}

std::int64_t RecommendationEngine::single_volume_folders(const std::string& now_iso) {
  std::map<std::int64_t, std::string> volume_of;
  std::set<std::string> volumes;
  for (const db::Drive& drive : repos_.drives.list_all()) {
    if (!drive.id) continue;
    const std::string key = volume_key(drive);
    // Drives without a key are recorded too, but the empty key is kept out of `volumes`, so they
    // do not help to reach the two volumes required below.
    volume_of[*drive.id] = key;
    if (!key.empty()) volumes.insert(key);
  }
  if (volumes.size() < 2) return 0;  // nothing to compare with

  // The comparison is by path relative to each location's root, not by folder contents.
  db::Statement st = repos_.db.prepare(
      "SELECT path, GROUP_CONCAT(DISTINCT drive_id) AS drive_ids, SUM(total_bytes) AS bytes"
      " FROM folders WHERE file_count > 0 AND depth <= 2"
      " GROUP BY path ORDER BY bytes DESC, path");
  struct Candidate {
    std::string path;
    std::int64_t bytes;
  };
  std::vector<Candidate> found;
  // The limit counts folders that qualify, not rows read. Rows arrive largest first, with the path
  // breaking ties, so the biggest candidates are the ones kept.
  while (static_cast<int>(found.size()) < MAX_MISSING_BACKUP && st.step()) {
    // SUM gives null when no row of the group has a size.
    const std::optional<std::int64_t> bytes = st.get_opt_int(2);
    if (!bytes || *bytes <= 0) continue;
    std::set<std::string> keys;
    const std::string ids = st.get_text(1);
    // For "3,7" the first pass reads 3 and moves to position 2; the second finds no comma, reads 7
    // up to the end and moves past it, which ends the loop.
    for (std::size_t pos = 0; pos <= ids.size();) {
      std::size_t comma = ids.find(',', pos);
      if (comma == std::string::npos) comma = ids.size();
      keys.insert(volume_of[std::stoll(ids.substr(pos, comma - pos))]);
      pos = comma + 1;
    }
    // Volumes are compared, not drive ids: if drives 3 and 7 have the same key, a folder present
    // on both still counts as being in one place. Drives without a key share the empty one and
    // count together.
    if (keys.size() == 1) found.push_back({st.get_text(0), *bytes});
  }
  st.reset();  // release the read before the upserts write

  for (const Candidate& c : found) {
    const std::string size = human_size(c.bytes);
    db::Recommendation rec;
    rec.kind = "missing_backup";
    rec.severity = "warning";
    rec.title = fmt::format("Folder '{}' exists on only one drive", c.path);
    rec.detail = fmt::format(
        "About {} in '{}' has no copy on any other scanned drive. Consider backing it up.", size,
        c.path);
    rec.dedupe_key = "missing_backup:" + c.path;
    write(rec, {{"path", c.path}, {"bytes", c.bytes}}, now_iso);
  }
  return static_cast<std::int64_t>(found.size());
}

std::int64_t RecommendationEngine::cloud_mismatch(const std::string& now_iso) {
  db::Statement st = repos_.db.prepare(
      "SELECT COUNT(*), COALESCE(SUM(matched_file_id IS NULL), 0) FROM cloud_assets");
  // An aggregate without GROUP BY always yields one row, even for an empty table. SUM would be
  // null there, which COALESCE turns into 0. The IS NULL test adds 1 per unmatched asset, so 10
  // assets with 4 matched give 6.
  st.step();
  const std::int64_t total = st.get_int(0);
  const std::int64_t unmatched = st.get_int(1);
  st.reset();
  if (total == 0 || unmatched == 0) return 0;
  db::Recommendation rec;
  rec.kind = "cloud_mismatch";
  rec.severity = "info";
  rec.title = fmt::format("{} cloud assets have no local match", unmatched);
  rec.detail = "These items exist in the cloud but were not found in your local inventory.";
  rec.dedupe_key = "cloud_mismatch:global";
  write(rec, {{"unmatched", unmatched}}, now_iso);
  return 1;
}

}  // namespace pilvar::recommendations

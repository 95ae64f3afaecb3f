// Turns the current state of the inventory into a short list of evidence-backed
// recommendations: space wasted by duplicates, locations never or not recently scanned,
// top folders that exist on one volume only, and cloud items without a local copy.
// Recommendations never act by themselves; the duplicate one is marked as needing the
// user's approval.
//
// Each run deletes the open recommendations and upserts the new ones by dedupe_key, so a
// recommendation the user dismissed stays dismissed and only its texts and evidence are
// refreshed. Every upsert commits, so what was written before a failure remains.
//
// Failures: database errors propagate. A drive whose latest scan time cannot be read is
// skipped.
// Thread-safety: use on the thread that owns the bundle's Database.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "pilvar/database/models.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/util/clock.h"

namespace pilvar::recommendations {

inline constexpr int STALE_SCAN_DAYS = 30;
// Single-volume folders reported per run, largest first.
inline constexpr int MAX_MISSING_BACKUP = 20;
// Reclaimable bytes above which the duplicate recommendation is a warning.
inline constexpr std::int64_t DUPLICATE_WARNING_BYTES = 1000000000;

struct RecommendationReport {
  std::int64_t generated = 0;  // recommendations written by the run
};

// The stored evidence form: members in order, ", " and ": " as separators, non-ASCII
// characters as \u escapes (invalid UTF-8 replaced rather than rejected).
std::string evidence_text(const nlohmann::ordered_json& evidence);

class RecommendationEngine {
 public:
  explicit RecommendationEngine(db::RepositoryBundle& repos) : repos_(repos) {}

  // Replaces the open recommendations with freshly computed ones; returns how many were
  // written (dismissed ones that were refreshed included).
  RecommendationReport generate();

 private:
  std::int64_t duplicate_waste(const std::string& now_iso);
  std::int64_t stale_scans(SystemTime now, const std::string& now_iso);
  std::int64_t single_volume_folders(const std::string& now_iso);
  std::int64_t cloud_mismatch(const std::string& now_iso);
  void write(db::Recommendation rec, const nlohmann::ordered_json& evidence,
             const std::string& now_iso);

  db::RepositoryBundle& repos_;
};

}  // namespace pilvar::recommendations

// Read-only summary of the whole inventory for the overview screen and the `report`
// command: file totals, duplicate waste, categories, the largest folders and files.
// Every call queries afresh (no caching); nothing is written.
//
// Failures: database errors propagate.
// Thread-safety: use on the thread that owns the bundle's Database; the service runs it
// on a fresh connection so that it can be called off the UI's event loop.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "pilvar/database/repositories/bundle.h"

namespace pilvar::analysis {

// Entries of largest_folders and largest_files.
inline constexpr std::int64_t DASHBOARD_TOP_LIMIT = 15;

class AnalysisEngine {
 public:
  explicit AnalysisEngine(db::RepositoryBundle& repos) : repos_(repos) {}

  // An object with, in this order (integers default 0, lists default empty):
  //   drive_count, total_files, total_bytes, media_files (present image/video/audio files),
  //   duplicate_groups, reclaimable_bytes (live groups of every tier with at least two
  //   present members), open_recommendations,
  //   category_breakdown [{category (may be null), n, bytes}] largest bytes first,
  //   largest_folders [{path, file_count, total_bytes, drive_label, mount_path}],
  //   largest_files [{name, relative_path, size_bytes, category, drive_label, mount_path}].
  // Only present files count anywhere.
  nlohmann::ordered_json dashboard();

 private:
  db::RepositoryBundle& repos_;
};

}  // namespace pilvar::analysis

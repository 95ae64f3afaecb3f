#include "pilvar/analysis/dashboard.h"

#include <string>
#include <vector>

namespace pilvar::analysis {
namespace {

using Json = nlohmann::ordered_json;

// A counting column; a null (SUM over no rows) or missing one reads as 0.
std::int64_t int_field(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

Json as_array(const std::vector<db::Row>& rows) {
  Json out = Json::array();
  for (const db::Row& r : rows) out.push_back(r);
  return out;
}

bool is_media(const Json& row) {
  const auto it = row.find("category");
  if (it == row.end() || !it->is_string()) return false;
  const std::string& c = it->get_ref<const std::string&>();
  return c == "image" || c == "video" || c == "audio";
}

}  // namespace

Json AnalysisEngine::dashboard() {
  const db::Row dupes = repos_.duplicates.summary();
  // The categories (the uncategorised group included) add up to the totals, so the present
  // files are read once: on a million-file inventory each pass costs a tenth of a second.
  const std::vector<db::Row> categories = repos_.files.category_breakdown();
  std::int64_t total_files = 0, total_bytes = 0, media_files = 0;
  for (const db::Row& r : categories) {
    total_files += int_field(r, "n");
    total_bytes += int_field(r, "bytes");
    if (is_media(r)) media_files += int_field(r, "n");
  }
  const auto drive_count = static_cast<std::int64_t>(repos_.drives.list_all().size());
  const std::int64_t open_recommendations = repos_.recommendations.count_open();
  const std::vector<db::Row> folders =
      repos_.folders.top_folders(std::nullopt, DASHBOARD_TOP_LIMIT);
  const std::vector<db::Row> files = repos_.files.top_files(std::nullopt, DASHBOARD_TOP_LIMIT);

  Json out;
  out["drive_count"] = drive_count;
  out["total_files"] = total_files;
  out["total_bytes"] = total_bytes;
  out["media_files"] = media_files;
  out["duplicate_groups"] = int_field(dupes, "groups");
  out["reclaimable_bytes"] = int_field(dupes, "reclaimable");
  out["open_recommendations"] = open_recommendations;
  out["category_breakdown"] = as_array(categories);
  out["largest_folders"] = as_array(folders);
  out["largest_files"] = as_array(files);
  return out;
}

}  // namespace pilvar::analysis

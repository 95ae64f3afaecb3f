// Starting scans. The folder to scan and its label always come from the inventory (the
// drive row), never from the request: a request names a drive by id and may narrow the
// scan to folders inside it.
#include <filesystem>

#include "pilvar/ui/api/api_detail.h"

namespace pilvar::ui::api_detail {

namespace {

namespace fs = std::filesystem;

std::string scan_root(const db::Drive& drive) {
  if (!drive.mount_path || drive.mount_path->empty()) {
    throw ApiError(400, "'" + drive.label + "' has no folder to scan.");
  }
  return *drive.mount_path;
}

// True when `inner` is `outer` or lies below it, comparing the normalised paths component
// by component (so "/a/bc" is not inside "/a/b", and ".." cannot climb out).
bool lies_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = inner.lexically_normal(), b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

std::vector<std::string> include_paths(const ApiRequest& req, const std::string& root) {
  if (!req.has("include_paths")) return {};
  std::vector<std::string> paths = req.texts("include_paths");
  for (const std::string& p : paths) {
    const fs::path path(p);
    if (p.empty() || !path.is_absolute() || !lies_within(path, root)) {
      throw ApiError(400, "'include_paths' must name folders inside " + root + ".");
    }
  }
  return paths;
}

}  // namespace

void add_scan_routes(ApiRouter& router, PilvarService& service) {
  PilvarService* s = &service;

  // {"drive_id": 3, "incremental": true, "include_paths": ["/abs/inside/the/drive"]}
  router.post("/api/scan/start", [s](const ApiRequest& req) -> ApiResponse {
    const db::Drive drive = require_drive(*s, req.integer("drive_id"));
    const std::string root = scan_root(drive);
    const bool incremental = req.opt_flag("incremental").value_or(true);
    std::vector<std::string> include = include_paths(req, root);
    return started(s->start_scan(*drive.id, root, drive.label, incremental, std::move(include)));
  });

  // {"targets": [{"drive_id": 3, "incremental": true}, ...]}
  router.post("/api/scan/start_many", [s](const ApiRequest& req) -> ApiResponse {
    if (!req.body.is_object() || !req.body.contains("targets") || !req.body["targets"].is_array()) {
      throw ApiError(400, "'targets' must be a list.");
    }
    std::vector<services::ScanTarget> targets;
    for (const nlohmann::json& t : req.body["targets"]) {
      ApiRequest item;
      item.body = t;
      const db::Drive drive = require_drive(*s, item.integer("drive_id"));
      targets.push_back(
          {*drive.id, scan_root(drive), drive.label, item.opt_flag("incremental").value_or(true)});
    }
    return started(s->start_scan_many(std::move(targets)));
  });
}

}  // namespace pilvar::ui::api_detail

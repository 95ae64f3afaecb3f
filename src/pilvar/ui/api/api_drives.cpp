// Drives and devices: the inventoried folders, the mounted volumes, automatic discovery,
// registering a folder, removing folders, the folder picker and revealing a path.
#include <atomic>
#include <memory>

#include "pilvar/ui/api/api_detail.h"

namespace pilvar::ui::api_detail {

namespace {

nlohmann::json drive_json(const db::Drive& drive) {
  return nlohmann::json(drive);
}

}  // namespace

void add_drive_routes(ApiRouter& router, PilvarService& service) {
  PilvarService* s = &service;

  router.get("/api/drives", [s](const ApiRequest&) -> ApiResponse {
    return nlohmann::json{{"drives", rows_json(s->list_drives())}};
  });

  // One drive with its latest scan session (null when never scanned).
  router.get("/api/drives/{id}", [s](const ApiRequest& req) -> ApiResponse {
    const db::Drive drive = require_drive(*s, req.param_int("id"));
    const std::optional<db::ScanSession> latest = s->with_repos(
        [&drive](db::RepositoryBundle& repos) { return repos.scans.latest_for_drive(*drive.id); });
    return nlohmann::json{{"drive", drive_json(drive)},
                          {"latest_scan", latest ? nlohmann::json(*latest) : nlohmann::json()}};
  });

  // The folder picker: immediate subfolders of `parent` (relative to the drive's folder).
  router.get("/api/drives/{id}/subfolders", [s](const ApiRequest& req) -> ApiResponse {
    const db::Drive drive = require_drive(*s, req.param_int("id"));
    const std::string parent = req.query_text("parent").value_or(".");
    return nlohmann::json{{"folders", plain(s->list_subfolders(*drive.id, parent))}};
  });

  router.post("/api/drives/register", [s](const ApiRequest& req) -> ApiResponse {
    const std::string path = host_path(req, "path");
    const std::optional<std::int64_t> id = s->register_path(path);
    if (!id) return nlohmann::json{{"drive", nullptr}};
    const std::optional<db::Drive> drive = s->get_drive(*id);
    return nlohmann::json{{"drive", drive ? drive_json(*drive) : nlohmann::json()}};
  });

  router.post("/api/drives/delete", [s](const ApiRequest& req) -> ApiResponse {
    const db::Drive drive = require_drive(*s, req.integer("drive_id"));
    return started(s->start_delete_drive(*drive.id, drive.label));
  });

  router.post("/api/drives/delete_all", [s](const ApiRequest&) -> ApiResponse {
    return started(s->start_delete_all_drives());
  });

  router.get("/api/devices", [s](const ApiRequest&) -> ApiResponse {
    return nlohmann::json{{"devices", plain(s->connected_devices())}};
  });

  // {"auto": true} runs on the first such call of the process only, so reloading the page
  // does not repeat it; other calls always run.
  auto auto_done = std::make_shared<std::atomic<bool>>(false);
  router.post("/api/discover", [s, auto_done](const ApiRequest& req) -> ApiResponse {
    const bool automatic = req.opt_flag("auto").value_or(false);
    if (automatic && auto_done->exchange(true)) {
      return nlohmann::json{{"registered", 0}, {"skipped", true}};
    }
    return nlohmann::json{{"registered", s->discover_and_register(false)}, {"skipped", false}};
  });

  // Shows the folder (or a file's folder) in the file manager; never opens the file itself.
  router.post("/api/reveal", [s](const ApiRequest& req) -> ApiResponse {
    return nlohmann::json{{"ok", s->reveal_in_finder(host_path(req, "path"))}};
  });
}

}  // namespace pilvar::ui::api_detail

// Routes of the Scan & Sort screen, its Files browser and the Help / Settings screens: the
// folder list with its facts, the Add folder dialog's folder browser, the files clean-up,
// the "Detect Dupes" start, the About facts, and opening a storage location or a web link.
#include <algorithm>
#include <filesystem>

#include "pilvar/config/constants.h"
#include "pilvar/services/folder_browser.h"
#include "pilvar/ui/api/api_detail.h"
#include "pilvar/ui/launcher/external_open.h"

namespace pilvar::ui::api_detail {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_CLEANUP_IDS = 1'000'000;

// A web link the system's browser may open: http or https, nothing a shell or the opener
// could read as something else.
bool is_web_link(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return url.size() <= 2048;
}

bool online(const db::Drive& drive) {
  if (!drive.mount_path || drive.mount_path->empty()) return false;
  std::error_code ec;
  return fs::exists(*drive.mount_path, ec);
}

std::vector<std::int64_t> file_ids_of(const ApiRequest& req) {
  std::vector<std::int64_t> ids = req.integers("file_ids");
  if (ids.size() > MAX_CLEANUP_IDS) throw ApiError(400, "'file_ids' holds too many ids.");
  for (std::int64_t id : ids) {
    if (id <= 0) throw ApiError(400, "'file_ids' must hold positive ids.");
  }
  return ids;
}

std::string cleanup_mode(const ApiRequest& req) {
  const std::string mode = req.text("mode");
  if (mode != "trash" && mode != "quarantine" && mode != "delete") {
    throw ApiError(400, "'mode' must be one of: trash, quarantine, delete.");
  }
  return mode;
}

// The Files browser's filters as the clean-up dialog sends them ({"category", "drive_ids",
// "search"}), to count the ticked files the current view hides.
services::BrowseRequest view_filters(const ApiRequest& req) {
  services::BrowseRequest b;
  if (!req.has("view") || req.body["view"].is_null()) return b;
  ApiRequest view;
  view.body = req.body["view"];
  if (!view.body.is_object()) throw ApiError(400, "'view' must be an object.");
  if (std::optional<std::string> category = view.opt_text("category"); category) {
    if (!is_browse_category(*category)) {
      throw ApiError(400, "'view.category' is not a known file category.");
    }
    b.category = std::move(category);
  }
  if (view.has("drive_ids")) b.drive_ids = view.integers("drive_ids");
  if (std::optional<std::string> search = view.opt_text("search"); search && !search->empty()) {
    b.search = std::move(search);
  }
  return b;
}

nlohmann::json folder_listing_json(const services::FolderListing& listing) {
  nlohmann::json folders = nlohmann::json::array();
  for (const services::HostFolder& f : listing.folders) {
    folders.push_back({{"name", f.name}, {"path", f.path}});
  }
  return {{"path", listing.path},
          {"parent", listing.parent.empty() ? nlohmann::json() : nlohmann::json(listing.parent)},
          {"folders", std::move(folders)},
          {"truncated", listing.truncated},
          {"is_boot_volume", PilvarService::is_boot_volume(listing.path)},
          {"is_home_dir", PilvarService::is_home_dir(listing.path)}};
}

// The storage locations of the Settings screen, in the order it lists them.
nlohmann::json locations_json(const AppPaths& paths) {
  return nlohmann::json::array({
      {{"key", "support"}, {"title", "Application Support"}, {"path", paths.support_dir.string()},
       {"description", "The inventory database, settings and logs"}},
      {{"key", "assets"}, {"title", "Assets Folder"}, {"path", paths.assets_dir.string()},
       {"description", "Root folder for reports and assets"}},
      {{"key", "reports"}, {"title", "Reports"}, {"path", paths.reports_dir.string()},
       {"description", "Clutter Reports (HTML) and CSV audit logs"}},
      {{"key", "library"}, {"title", "Master Library"}, {"path", paths.library_dir.string()},
       {"description", "Organized library copies"}},
  });
}

}  // namespace

void add_screen_routes(ApiRouter& router, PilvarService& service) {
  PilvarService* s = &service;

  // The Scan screen's folder list: every drive with its newest scan and location facts.
  router.get("/api/scan/folders", [s](const ApiRequest&) -> ApiResponse {
    const std::vector<db::Drive> drives = s->list_drives();
    nlohmann::json out = nlohmann::json::array();
    for (const db::Drive& drive : drives) {
      const std::optional<db::ScanSession> latest = s->with_repos(
          [&drive](db::RepositoryBundle& repos) { return repos.scans.latest_for_drive(*drive.id); });
      const std::string mount = drive.mount_path.value_or("");
      out.push_back({{"drive", nlohmann::json(drive)},
                     {"latest_scan", latest ? nlohmann::json(*latest) : nlohmann::json()},
                     {"online", online(drive)},
                     {"is_boot_volume", PilvarService::is_boot_volume(mount)},
                     {"is_home_dir", PilvarService::is_home_dir(mount)}});
    }
    return nlohmann::json{{"folders", std::move(out)}};
  });

  // The Add folder dialog's browser: subfolders of an absolute path (names only).
  router.get("/api/folders/browse", [](const ApiRequest& req) -> ApiResponse {
    const std::string path = req.query_text("path").value_or("");
    const services::FolderListing listing = services::list_host_folders(path);
    switch (listing.error) {
      case services::FolderListError::none:
        return folder_listing_json(listing);
      case services::FolderListError::not_absolute:
        throw ApiError(400, "'path' must be an absolute path.");
      case services::FolderListError::climbs:
        throw ApiError(400, "'path' must not contain '..'.");
      case services::FolderListError::missing:
        throw ApiError(404, "That folder does not exist.");
      case services::FolderListError::not_folder:
        throw ApiError(400, "That path is not a folder.");
      case services::FolderListError::unreadable:
        throw ApiError(403, "That folder cannot be read.");
    }
    throw ApiError(500, "internal error");
  });

  // {"file_ids": [...], "view": {"category", "drive_ids", "search"}}: count and size of the
  // ticked files still on record, and how many of them the current view does not show.
  router.post("/api/files/cleanup_summary", [s](const ApiRequest& req) -> ApiResponse {
    const std::vector<std::int64_t> ids = file_ids_of(req);
    services::BrowseRequest view = view_filters(req);
    const nlohmann::ordered_json summary = s->files_cleanup_summary(ids);
    const std::int64_t count = summary.value("count", std::int64_t{0});
    std::int64_t visible = 0;
    if (!ids.empty()) {
      view.file_ids = ids;
      view.page_size = 1;
      visible = s->browse_files(view).value("total", std::int64_t{0});
    }
    return nlohmann::json{{"count", count},
                          {"total_bytes", summary.value("total_bytes", std::int64_t{0})},
                          {"hidden", std::max<std::int64_t>(0, count - visible)}};
  });

  // {"file_ids": [...], "mode": "trash" | "quarantine" | "delete"}
  router.post("/api/files/cleanup", [s](const ApiRequest& req) -> ApiResponse {
    std::vector<std::int64_t> ids = file_ids_of(req);
    const std::string mode = cleanup_mode(req);
    if (ids.empty()) throw ApiError(400, "'file_ids' must not be empty.");
    return started(s->start_files_cleanup(std::move(ids), mode));
  });

  // {"drive_ids": [...]} (empty: every folder): rescan, then detect duplicates.
  router.post("/api/dupes/detect", [s](const ApiRequest& req) -> ApiResponse {
    std::vector<std::int64_t> ids = req.has("drive_ids") ? req.integers("drive_ids")
                                                         : std::vector<std::int64_t>{};
    for (std::int64_t id : ids) require_drive(*s, id);
    return started(s->start_detect_dupes(std::move(ids)));
  });

  router.get("/api/about", [s](const ApiRequest&) -> ApiResponse {
    const AppPaths& paths = s->ctx().paths;
    return nlohmann::json{{"name", std::string(APP_NAME)},
                          {"version", std::string(APP_VERSION)},
                          {"tagline", std::string(TAGLINE)},
                          {"support_dir", paths.support_dir.string()},
                          {"locations", locations_json(paths)}};
  });

  // {"key": "support" | "assets" | "reports" | "library"}: shows that folder in the file
  // manager, creating it first when it is missing (it is the application's own).
  router.post("/api/locations/open", [s](const ApiRequest& req) -> ApiResponse {
    const std::string key = req.text("key");
    const AppPaths& paths = s->ctx().paths;
    fs::path dir;
    if (key == "support") dir = paths.support_dir;
    else if (key == "assets") dir = paths.assets_dir;
    else if (key == "reports") dir = paths.reports_dir;
    else if (key == "library") dir = paths.library_dir;
    else throw ApiError(400, "'key' must be one of: support, assets, reports, library.");
    std::error_code ec;
    fs::create_directories(dir, ec);
    return nlohmann::json{{"ok", s->reveal_in_finder(dir.string())}};
  });

  // {"url": "https://..."}: hands a web link to the system's browser; anything but http(s)
  // is refused.
  router.post("/api/open_url", [](const ApiRequest& req) -> ApiResponse {
    const std::string url = req.text("url");
    if (!is_web_link(url)) throw ApiError(400, "'url' must be an http or https link.");
    return nlohmann::json{{"ok", open_in_browser(url)}};
  });
}

}  // namespace pilvar::ui::api_detail

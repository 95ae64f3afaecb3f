// Routes of the Activity screen: quarantine batches (list, restore, purge), the audit trail
// with its summary, saved reports (list, delete all, open on this machine, download by name),
// the retention choice and the report options, regenerating and dismissing recommendations,
// and the on-demand Clutter Report. Reports are only ever named by the client: the file is
// looked up in the reports folder, never at a path the request sends.
#include <algorithm>
#include <filesystem>
#include <string_view>

#include "pilvar/ui/api/api_detail.h"
#include "pilvar/ui/api/api_routes.h"

namespace pilvar::ui::api_detail {

namespace {

namespace fs = std::filesystem;

// Above any count a person keeps, below anything that could overflow on the way.
constexpr std::int64_t MAX_RETENTION = 1'000'000;
constexpr std::int64_t MAX_FILE_ACTIONS = 1000;
constexpr std::size_t MAX_NAME_BYTES = 255;

// A plain file name of the reports folder: no folder part, no way up, no hidden name, nothing
// an opener could read as an option, and one of the two report kinds.
bool is_report_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_BYTES) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  if (name.find("..") != std::string_view::npos) return false;
  return name.ends_with(".html") || name.ends_with(".csv");
}

// The saved report of that name (as list_reports gives it), or ApiError 400 / 404. A name
// is only accepted when it is one the reports folder lists, and the file must still be a
// regular file there, not a link to elsewhere.
fs::path saved_report(const PilvarService& service, const std::string& name) {
  if (!is_report_name(name)) throw ApiError(400, "'name' must be the file name of a saved report.");
  const nlohmann::ordered_json reports = service.list_reports();
  const bool listed = std::any_of(reports.begin(), reports.end(), [&name](const auto& r) {
    return r.value("name", std::string()) == name;
  });
  const fs::path path = service.reports_dir() / name;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!listed || ec || !fs::is_regular_file(status)) {
    throw ApiError(404, "That report is no longer in the reports folder.");
  }
  return path;
}

std::string batch_name(const ApiRequest& req) {
  const std::string batch = req.text("batch");
  if (batch.empty() || batch.size() > MAX_NAME_BYTES || batch.find('/') != std::string::npos ||
      batch == "." || batch == "..") {
    throw ApiError(400, "'batch' must be the name of a quarantine batch.");
  }
  return batch;
}

// The open batch of that name; ApiError 404 when nothing of it is left to restore or purge.
void require_batch(const PilvarService& service, const std::string& batch) {
  const nlohmann::ordered_json batches = service.quarantine_batches();
  const bool open = std::any_of(batches.begin(), batches.end(), [&batch](const auto& b) {
    return b.value("batch", std::string()) == batch;
  });
  if (!open) throw ApiError(404, "That quarantine batch has nothing left to restore or delete.");
}

std::int64_t retention_value(std::int64_t limit) {
  if (limit < 0 || limit > MAX_RETENTION) {
    throw ApiError(400, "'limit' must be from 0 to " + std::to_string(MAX_RETENTION) + ".");
  }
  return limit;
}

// How many saved reports a limit of `limit` would delete (0 keeps everything).
std::int64_t reports_beyond(const PilvarService& service, std::int64_t limit) {
  if (limit <= 0) return 0;
  const auto count = static_cast<std::int64_t>(service.list_reports().size());
  return std::max<std::int64_t>(0, count - limit);
}

nlohmann::json activity_settings(const PilvarService& service) {
  const AppPaths& paths = service.ctx().paths;
  const Settings& settings = service.settings();
  return {{"assets_dir", paths.assets_dir.string()},
          {"database_path", paths.database_path.string()},
          {"reports_dir", paths.reports_dir.string()},
          {"retention_limit", settings.retention_limit()},
          {"auto_cleanup_report", settings.auto_cleanup_report()},
          {"auto_clutter_report", settings.auto_clutter_report()}};
}

nlohmann::json recommendations_json(PilvarService& service) {
  return {{"recommendations", rows_json(service.recommendations())}};
}

}  // namespace

void add_activity_routes(ApiRouter& router, PilvarService& service) {
  PilvarService* s = &service;

  // --- quarantine -------------------------------------------------------------------------

  router.get("/api/quarantine/batches", [s](const ApiRequest&) -> ApiResponse {
    return nlohmann::json{{"batches", plain(s->quarantine_batches())}};
  });

  // {"batch": "20240501-143005"}: moves every file of the batch back to where it came from.
  router.post("/api/quarantine/restore", [s](const ApiRequest& req) -> ApiResponse {
    const std::string batch = batch_name(req);
    require_batch(*s, batch);
    return started(s->start_restore_quarantine(batch));
  });

  // {"batch": "…"} or {"batch": null} / {} for every batch: deletes quarantined files for good.
  router.post("/api/quarantine/purge", [s](const ApiRequest& req) -> ApiResponse {
    std::optional<std::string> batch;
    if (req.has("batch") && !req.body["batch"].is_null()) {
      batch = batch_name(req);
      require_batch(*s, *batch);
    }
    return started(s->start_purge_quarantine(std::move(batch)));
  });

  // --- audit trail --------------------------------------------------------------------------

  router.get("/api/file_actions", [s](const ApiRequest& req) -> ApiResponse {
    const std::int64_t limit = query_int_in(req, "limit", 10, 1, MAX_FILE_ACTIONS);
    return nlohmann::json{{"actions", plain(s->file_actions_recent(limit))},
                          {"summary", plain(s->file_actions_summary())}};
  });

  // --- reports and retention ----------------------------------------------------------------

  router.get("/api/reports", [s](const ApiRequest&) -> ApiResponse {
    return nlohmann::json{{"reports", plain(s->list_reports())}};
  });

  router.post("/api/reports/clear", [s](const ApiRequest&) -> ApiResponse {
    return nlohmann::json{{"deleted", s->clear_reports()}};
  });

  // {"name": "clutter-….html"}: opens the report in its default application on this machine.
  // The server form refuses: the person at the browser is not at this machine's screen, and
  // nobody there should start programs on it.
  const bool desktop = router.form() == ServedForm::desktop;
  router.post("/api/reports/open", [s, desktop](const ApiRequest& req) -> ApiResponse {
    if (!desktop) {
      throw ApiError(403,
                     "Reports open on the computer running Pilvar only in the desktop app; "
                     "download the report instead.");
    }
    const fs::path path = saved_report(*s, req.text("name"));
    return nlohmann::json{{"ok", s->open_report(path.string())}};
  });

  // ?name=clutter-….html: the report itself, as a download.
  router.get("/api/reports/download", [s](const ApiRequest& req) -> ApiResponse {
    const fs::path path = saved_report(*s, req.query_text("name").value_or(""));
    const std::string name = path.filename().string();
    ApiFile file;
    file.path = path;
    file.content_type = name.ends_with(".html") ? "text/html; charset=utf-8" : "text/csv; charset=utf-8";
    file.download_name = name;
    return ApiResponse::download(std::move(file));
  });

  // Writes a new Clutter Report (and keeps the saved reports to the retention limit).
  router.post("/api/reports/clutter", [s](const ApiRequest&) -> ApiResponse {
    fs::path written;
    try {
      written = s->generate_clutter_report();
    } catch (const std::exception& e) {
      if (std::optional<ApiResponse> busy = database_busy_answer(e)) return *busy;
      throw ApiError(500, e.what());
    }
    return nlohmann::json{{"name", written.filename().string()}, {"path", written.string()}};
  });

  router.get("/api/activity/settings",
             [s](const ApiRequest&) -> ApiResponse { return activity_settings(*s); });

  // ?limit=20: what choosing that limit would delete now, so the screen can ask first.
  router.get("/api/retention/preview", [s](const ApiRequest& req) -> ApiResponse {
    const std::optional<std::int64_t> limit = req.query_int("limit");
    if (!limit) throw ApiError(400, "'limit' is required.");
    retention_value(*limit);
    return nlohmann::json{{"limit", *limit},
                          {"reports", static_cast<std::int64_t>(s->list_reports().size())},
                          {"reports_to_delete", reports_beyond(*s, *limit)}};
  });

  // {"limit": 20}: stores the limit and prunes at once.
  router.post("/api/retention", [s](const ApiRequest& req) -> ApiResponse {
    const std::int64_t limit = retention_value(req.integer("limit"));
    const auto before = static_cast<std::int64_t>(s->list_reports().size());
    s->set_retention_limit(limit);
    const auto after = static_cast<std::int64_t>(s->list_reports().size());
    return nlohmann::json{{"limit", s->settings().retention_limit()},
                          {"reports_deleted", std::max<std::int64_t>(0, before - after)}};
  });

  // {"auto_cleanup_report": bool, "auto_clutter_report": bool}, either may be left out.
  router.post("/api/reports/options", [s](const ApiRequest& req) -> ApiResponse {
    const std::optional<bool> cleanup = req.opt_flag("auto_cleanup_report");
    const std::optional<bool> clutter = req.opt_flag("auto_clutter_report");
    if (!cleanup && !clutter) {
      throw ApiError(400, "Send 'auto_cleanup_report' or 'auto_clutter_report'.");
    }
    s->set_report_options(cleanup, clutter);
    return activity_settings(*s);
  });

  // --- recommendations ----------------------------------------------------------------------

  router.post("/api/recommendations/regenerate", [s](const ApiRequest&) -> ApiResponse {
    s->generate_recommendations();
    return recommendations_json(*s);
  });

  // {"id": 4}: marks one open recommendation dismissed.
  router.post("/api/recommendations/dismiss", [s](const ApiRequest& req) -> ApiResponse {
    const std::int64_t id = req.integer("id");
    if (id <= 0) throw ApiError(400, "'id' must be a positive id.");
    const std::vector<db::Recommendation> open = s->recommendations();
    if (std::none_of(open.begin(), open.end(), [id](const db::Recommendation& r) { return r.id == id; })) {
      throw ApiError(404, "That recommendation is no longer open.");
    }
    s->dismiss_recommendation(id);
    return recommendations_json(*s);
  });
}

}  // namespace pilvar::ui::api_detail

// Backups screen and integrity: location roles, the coverage job and its last report with
// the gap list, the synchronisation plan and job, and integrity verification.
#include <algorithm>

#include "pilvar/ui/api/api_detail.h"

namespace pilvar::ui::api_detail {

namespace {

// Largest page_size the gaps route takes; the range starts at 1 and the default is 10.
constexpr std::int64_t MAX_GAP_PAGE_SIZE = 100;

// Turns a report into the JSON the Backups screen reads. Optional values become null instead of
// being dropped, so the keys are the same for every report.
nlohmann::json coverage_json(const backup::CoverageReport& r) {
  nlohmann::json gaps = nlohmann::json::array();
  for (const backup::GapRecord& g : r.gaps) {
    gaps.push_back({{"file_id", g.file_id},
                    {"name", g.name},
                    {"size_bytes", g.size_bytes},
                    {"category", g.category ? nlohmann::json(*g.category) : nlohmann::json()},
                    {"drive_label", g.drive_label},
                    {"relative_path", g.relative_path},
                    {"onsite", g.onsite},
                    {"offsite", g.offsite}});
  }
  // The gaps array comes from r.gaps but gap_count from r.gap_file_ids, so a client should take
  // the total from gap_count and not from the array's length.
  return {{"master_files", r.master_files},
          {"backed_up", r.backed_up},
          {"offsite", r.offsite},
          {"fully_protected", r.fully_protected},
          {"offsite_tracked", r.offsite_tracked},
          {"offsite_generated_at",
           r.offsite_generated_at ? nlohmann::json(*r.offsite_generated_at) : nlohmann::json()},
          {"not_backed_up", r.not_backed_up()},
          {"percent", r.percent()},
          {"protected_percent", r.protected_percent()},
          {"gaps", std::move(gaps)},
          {"gap_count", static_cast<std::int64_t>(r.gap_file_ids.size())},
          {"cancelled", r.cancelled},
          {"offsite_malformed", r.offsite_malformed},
          {"warnings", r.warnings}};
}

// Pairs that may run and pairs that were refused stay in separate lists, and each refused one
// carries its reason. The script is null when the plan has none.
nlohmann::json plan_json(const backup::SyncPlan& p) {
  nlohmann::json pairs = nlohmann::json::array(), refused = nlohmann::json::array();
  for (const backup::RsyncPair& pair : p.onsite) {
    pairs.push_back({{"label", pair.label}, {"src", pair.src}, {"dest", pair.dest}});
  }
  for (const backup::RefusedPair& r : p.refused) {
    refused.push_back({{"label", r.label}, {"src", r.src}, {"dest", r.dest}, {"reason", r.reason}});
  }
  return {{"onsite", std::move(pairs)},
          {"refused", std::move(refused)},
          {"offsite_script", p.offsite_script ? nlohmann::json(*p.offsite_script) : nlohmann::json()},
          {"warnings", p.warnings},
          {"actionable", p.actionable()}};
}

}  // namespace

void add_backup_routes(ApiRouter& router, PilvarService& service) {
  // The handlers copy this pointer and run long after this function has returned, so the service
  // must outlive the router.
  PilvarService* s = &service;

  // Every folder with its role.
  router.get("/api/backup/roles", [s](const ApiRequest&) -> ApiResponse {
    nlohmann::json out = nlohmann::json::array();
    for (const db::Drive& d : s->list_drives()) {
      // A folder without an id has no role to look up, and the lines below dereference the id.
      if (!d.id) continue;
      out.push_back({{"drive_id", *d.id},
                     {"label", d.label},
                     {"mount_path", d.mount_path ? nlohmann::json(*d.mount_path) : nlohmann::json()},
                     {"role", std::string(backup::to_string(s->location_role(*d.id)))}});
    }
    return nlohmann::json{{"folders", std::move(out)}};
  });

  router.post("/api/backup/role", [s](const ApiRequest& req) -> ApiResponse {
    // The folder is resolved before the role is looked at, and nothing is stored until both have
    // passed.
    const db::Drive drive = require_drive(*s, req.integer("drive_id"));
    const std::string role = req.text("role");
    // The parsed value serves only as a check; the text itself is what gets stored and echoed.
    if (!backup::parse_location_role(role)) {
      throw ApiError(400, "'role' must be one of: master, onsite_backup, offsite.");
    }
    s->set_location_role(*drive.id, role);
    return nlohmann::json{{"drive_id", *drive.id}, {"role", role}};
  });

  router.get("/api/backup/coverage", [s](const ApiRequest&) -> ApiResponse {
    // Until a report exists, coverage is null while the manifest path is still given.
    const auto report = s->last_coverage();
    return nlohmann::json{{"coverage", report ? coverage_json(*report) : nlohmann::json()},
                          {"manifest_path", s->offsite_manifest_path().string()}};
  });

  router.post("/api/backup/coverage", [s](const ApiRequest&) -> ApiResponse {
    // Only starts the job. The result is fetched later with GET on the same path, which reads
    // last_coverage().
    return started(s->start_backup_coverage());
  });

  // One page of the last report's uncovered files, as Files-browser rows.
  router.get("/api/backup/gaps", [s](const ApiRequest& req) -> ApiResponse {
    const auto report = s->last_coverage();
    // With no report yet, the answer is an empty page and not an error, so the screen can draw it
    // like any other.
    if (!report) return nlohmann::json{{"rows", nlohmann::json::array()}, {"total", 0}, {"page", 0}, {"pages", 0}, {"offset", 0}};
    services::BrowseRequest b;
    // Limits the browse to the uncovered files. A report without gaps still sets this to an empty
    // list, which is not the same as leaving it unset.
    b.file_ids = report->gap_file_ids;
    // An empty category counts as no filter; a name that is not known is refused before the browse
    // runs.
    if (std::optional<std::string> category = req.query_text("category");
        category && !category->empty()) {
      if (!is_browse_category(*category)) {
        throw ApiError(400, "'category' is not a known file category.");
      }
      b.category = std::move(category);
    }
    if (std::optional<std::string> search = req.query_text("search"); search && !search->empty()) {
      b.search = std::move(search);
    }
    // Pages count from 0.
    b.page = query_int_in(req, "page", 0, 0, 1'000'000'000);
    b.page_size = query_int_in(req, "page_size", 10, 1, MAX_GAP_PAGE_SIZE);
    return plain(s->browse_files(b));
  });

  router.get("/api/backup/plan", [s](const ApiRequest&) -> ApiResponse {
    return plan_json(s->sync_plan());
  });

  router.post("/api/backup/sync", [s](const ApiRequest& req) -> ApiResponse {
    // Leaving out dry_run starts a real synchronisation; a trial run has to be asked for.
    return started(s->start_synchronize(req.opt_flag("dry_run").value_or(false)));
  });

  router.post("/api/integrity/verify", [s](const ApiRequest& req) -> ApiResponse {
    // A missing drive_ids and an empty array both reach the job as an empty list.
    std::vector<std::int64_t> ids = req.has("drive_ids") ? req.integers("drive_ids")
                                                         : std::vector<std::int64_t>{};
    // Called for its check alone. All ids are looked up before the job starts, so one unknown id
    // refuses the whole request instead of leaving it half done.
    for (std::int64_t id : ids) require_drive(*s, id);
    return started(s->start_verify_integrity(std::move(ids)));
  });

  router.get("/api/integrity/summary", [s](const ApiRequest&) -> ApiResponse {
    return plain(s->integrity_summary());
  });

  router.get("/api/integrity/issues", [s](const ApiRequest& req) -> ApiResponse {
    // Drift is the default kind. Any value outside the three is refused here, before it reaches
    // the query.
    const std::string kind = req.query_text("kind").value_or("drift");
    if (kind != "drift" && kind != "unreadable" && kind != "baseline") {
      throw ApiError(400, "'kind' must be one of: drift, unreadable, baseline.");
    }
    // Up to 10,000 issues can be asked for, 200 when no limit is given. There is no paging on this
    // route.
    const std::int64_t limit = query_int_in(req, "limit", 200, 1, 10'000);
    nlohmann::json rows = nlohmann::json::array();
    for (const db::Row& row : s->integrity_issues(kind, limit)) rows.push_back(plain(row));
    return nlohmann::json{{"issues", std::move(rows)}};
  });
}

}  // namespace pilvar::ui::api_detail

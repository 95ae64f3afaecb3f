// Reads of the inventory (dashboard, Files browser, scan history, recommendations,
// database figures) and the database maintenance jobs. Every read that scans many rows
// runs on a fresh connection of its own (the service's fresh-connection operations).
#include <algorithm>
#include <charconv>

#include "pilvar/ui/api/api_detail.h"
#include "pilvar/util/classify.h"

namespace pilvar::ui::api_detail {

namespace {

constexpr std::int64_t MAX_PAGE_SIZE = 1000;
constexpr std::int64_t MAX_RECENT_SCANS = 1000;
// Caps the page so that page times page size stays within half the int64 range: at most
// 4611686018427387 pages of 1000 rows. It is derived from MAX_PAGE_SIZE, so raising that limit
// lowers this one by itself.
constexpr std::int64_t MAX_PAGE = INT64_MAX / 2 / MAX_PAGE_SIZE;

// Reads each value given for `name` as a signed 64-bit id, keeping order and duplicates. One bad
// value refuses the whole request, so a filter is never applied with part of its ids dropped.
std::vector<std::int64_t> id_list(const ApiRequest& req, const std::string& name) {
  std::vector<std::int64_t> ids;
  for (const std::string& text : req.query_list(name)) {
    std::int64_t id = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars stops at the first character it cannot use and still reports success, so "12x"
    // would pass as 12 without the end check. A number too large for int64 is caught through `ec`.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
      throw ApiError(400, "'" + name + "' must hold whole numbers.");
    }
    ids.push_back(id);
  }
  return ids;
}

// Matching is exact and case-sensitive. `fallback` is returned without being checked against
// `allowed`, so callers must pass a value the service accepts.
std::string one_of(const ApiRequest& req, const std::string& name, std::string fallback,
                   std::initializer_list<std::string_view> allowed) {
  const std::optional<std::string> value = req.query_text(name);
  if (!value) return fallback;
  if (std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
    std::string names;
    for (std::string_view a : allowed) names += (names.empty() ? "" : ", ") + std::string(a);
    throw ApiError(400, "'" + name + "' must be one of: " + names + ".");
  }
  return *value;
}

services::BrowseRequest browse_request(const ApiRequest& req) {
  services::BrowseRequest b;
  if (std::optional<std::string> category = req.query_text("category")) {
    if (!is_browse_category(*category)) throw ApiError(400, "'category' is not a known file category.");
    b.category = std::move(category);
  }
  b.drive_id = req.query_int("drive_id");
  b.drive_ids = id_list(req, "drive_ids");
  // Set only when at least one value came; otherwise the field keeps its default instead of being
  // assigned an empty list.
  if (!req.query_list("file_ids").empty()) b.file_ids = id_list(req, "file_ids");
  if (std::optional<std::string> search = req.query_text("search"); search && !search->empty()) {
    b.search = std::move(search);
  }
  b.scan_scope = one_of(req, "scan_scope", "all", {"all", "last"});
  b.sort = one_of(req, "sort", "size", {"size", "modified"});
  // A page past the last is clamped by the service; a huge one is clamped here first so the
  // offset cannot overflow. A negative page is a mistake of the caller.
  const std::optional<std::int64_t> page = req.query_int("page");
  // This check has to come before the clamp, since std::min limits only the upper end and would
  // let -1 through.
  if (page && *page < 0) throw ApiError(400, "'page' must not be negative.");
  b.page = std::min(page.value_or(0), MAX_PAGE);
  b.page_size = query_int_in(req, "page_size", 100, 1, MAX_PAGE_SIZE);
  return b;
}

}  // namespace

// Outside the unnamed namespace because the Dedupe routes check their category with it too.
bool is_browse_category(const std::string& category) {
  return category == "media" || category == "assets" ||
         std::find(CATEGORIES.begin(), CATEGORIES.end(), category) != CATEGORIES.end();
}

void add_inventory_routes(ApiRouter& router, PilvarService& service) {
  // The handlers copy this pointer and run later, so the service must outlive the router that
  // holds them.
  PilvarService* s = &service;

  router.get("/api/dashboard",
             [s](const ApiRequest&) -> ApiResponse { return plain(s->dashboard()); });

  router.get("/api/files", [s](const ApiRequest& req) -> ApiResponse {
    return plain(s->browse_files(browse_request(req)));
  });

  router.get("/api/scans/recent", [s](const ApiRequest& req) -> ApiResponse {
    const std::int64_t limit = query_int_in(req, "limit", 25, 1, MAX_RECENT_SCANS);
    return nlohmann::json{{"scans", rows_json(s->recent_scans(limit))}};
  });

  router.get("/api/recommendations", [s](const ApiRequest&) -> ApiResponse {
    return nlohmann::json{{"recommendations", rows_json(s->recommendations())}};
  });

  router.get("/api/database/stats",
             [s](const ApiRequest&) -> ApiResponse { return plain(s->database_stats()); });

  // The answer tells only whether the job started, not that the history is already cleared.
  router.post("/api/database/clear_history", [s](const ApiRequest&) -> ApiResponse {
    return started(s->start_clear_scan_history());
  });

  router.post("/api/database/wipe",
              [s](const ApiRequest&) -> ApiResponse { return started(s->start_wipe_inventory()); });
}

}  // namespace pilvar::ui::api_detail

// Routes of the Dedupe screen: the tier figures, the detection options and scope, one page
// of groups, and the clean-up of the ticked copies (its dry-run plan first). The clean-up
// selection is built here, on the server, from the view and the ticks the screen holds, so
// groups on pages the user never opened need not travel to the browser.
#include <charconv>

#include "pilvar/ui/api/api_detail.h"

namespace pilvar::ui::api_detail {

namespace {

using services::PilvarService;

constexpr std::int64_t MAX_PER_PAGE = 100;
constexpr std::size_t MAX_TICKED_GROUPS = 1'000'000;

struct DupeView {
  std::string tier;  // "exact" or "similar"
  std::vector<std::string> categories;
  std::optional<std::string> search;
};

std::string tier_of(const std::string& tier) {
  if (tier != "exact" && tier != "similar") {
    throw ApiError(400, "'tier' must be one of: exact, similar.");
  }
  return tier;
}

DupeView view_of(const std::string& tier, const std::optional<std::string>& category,
                 const std::optional<std::string>& search) {
  DupeView v;
  v.tier = tier_of(tier);
  if (category && !category->empty()) {
    if (!is_browse_category(*category)) throw ApiError(400, "'category' is not a file type.");
    v.categories = {*category};
  }
  if (search && !search->empty()) v.search = *search;
  return v;
}

DupeView body_view(const ApiRequest& req) {
  return view_of(req.opt_text("tier").value_or("exact"), req.opt_text("category"),
                 req.opt_text("search"));
}

// {"<group id>": [file ids], ...}: the groups the user had on screen and their ticks.
PilvarService::Ticks ticks_of(const ApiRequest& req) {
  PilvarService::Ticks ticks;
  if (!req.has("ticks") || req.body["ticks"].is_null()) return ticks;
  const nlohmann::json& raw = req.body["ticks"];
  if (!raw.is_object() || raw.size() > MAX_TICKED_GROUPS) {
    throw ApiError(400, "'ticks' must map group ids to lists of file ids.");
  }
  for (const auto& [key, ids] : raw.items()) {
    std::int64_t group = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), group);
    if (ec != std::errc() || end != key.data() + key.size() || group <= 0 || !ids.is_array()) {
      throw ApiError(400, "'ticks' must map group ids to lists of file ids.");
    }
    std::vector<std::int64_t>& out = ticks[group];
    for (const auto& id : ids) {
      if (!id.is_number_integer()) {
        throw ApiError(400, "'ticks' must map group ids to lists of file ids.");
      }
      out.push_back(id.get<std::int64_t>());
    }
  }
  return ticks;
}

// The modes each tier offers: exact copies may go to the Trash, the quarantine or be
// deleted; similar files are quarantined or moved to the Similar folder for review.
std::string mode_for(const std::string& tier, const std::string& mode) {
  const bool ok = tier == "exact" ? (mode == "trash" || mode == "quarantine" || mode == "delete")
                                  : (mode == "quarantine" || mode == "similar");
  if (!ok) {
    throw ApiError(400, tier == "exact"
                            ? "'mode' must be one of: trash, quarantine, delete."
                            : "'mode' must be one of: quarantine, similar.");
  }
  return mode;
}

PilvarService::Selection selection_for(const PilvarService& s, const ApiRequest& req) {
  const DupeView v = body_view(req);
  // Similar groups are judged by eye: a group the user never had on screen is not acted on
  // with its default ticks. Exact copies are byte-identical, so their defaults stand.
  return s.dedupe_selection(v.tier, v.categories, v.search, ticks_of(req), v.tier == "exact");
}

}  // namespace

void add_dupes_routes(ApiRouter& router, PilvarService& service) {
  PilvarService* s = &service;

  router.get("/api/dupes/summary", [s](const ApiRequest&) -> ApiResponse {
    return plain(s->duplicate_tier_summary());
  });

  router.get("/api/dupes/options", [s](const ApiRequest&) -> ApiResponse {
    const nlohmann::ordered_json deps = s->media_dependencies();
    return nlohmann::json{{"include_media", s->settings().duplicate_include_media()},
                          {"decoder", deps.value("decoder", false)},
                          {"phash", deps.value("phash", false)}};
  });

  // {"value": true|false}
  router.post("/api/dupes/include_media", [s](const ApiRequest& req) -> ApiResponse {
    s->set_duplicate_include_media(req.flag("value"));
    return nlohmann::json{{"include_media", s->settings().duplicate_include_media()}};
  });

  // {"drive_ids": [...]}: the folders detection and the clean-ups' re-detection cover.
  router.post("/api/dupes/scope", [s](const ApiRequest& req) -> ApiResponse {
    std::vector<std::int64_t> ids = req.integers("drive_ids");
    for (std::int64_t id : ids) require_drive(*s, id);
    s->set_duplicate_scope(ids);
    return nlohmann::json{{"drive_ids", ids}};
  });

  // ?tier=exact|similar&category=&search=&page=0&per_page=10&thumbs=1
  router.get("/api/dupes/page", [s](const ApiRequest& req) -> ApiResponse {
    const DupeView v = view_of(req.query_text("tier").value_or("exact"), req.query_text("category"),
                               req.query_text("search"));
    const std::int64_t page = query_int_in(req, "page", 0, 0, 1'000'000'000);
    const std::int64_t per_page = query_int_in(req, "per_page", 10, 1, MAX_PER_PAGE);
    const bool thumbs = query_int_in(req, "thumbs", 0, 0, 1) == 1;
    return plain(s->dedupe_page({v.tier}, v.categories, v.search, page, per_page, thumbs));
  });

  // {"tier", "category", "search", "ticks"}: the dry-run plan of the clean-up; nothing is
  // touched. Answers the counts the dialog shows and the plan's warnings.
  router.post("/api/dupes/plan", [s](const ApiRequest& req) -> ApiResponse {
    const PilvarService::Selection selection = selection_for(*s, req);
    const nlohmann::ordered_json plan = s->plan_cleanup("selected", "oldest", "modified", selection);
    return nlohmann::json{{"victims", plan.value("total_victims", std::int64_t{0})},
                          {"groups", plan.value("group_count", std::int64_t{0})},
                          {"bytes", plan.value("total_bytes", std::int64_t{0})},
                          {"warnings", plain(plan.value("warnings", nlohmann::ordered_json::array()))}};
  });

  // {"tier", "category", "search", "ticks", "mode"}: starts the clean-up job of that
  // selection; the job plans again and re-verifies every file before acting.
  router.post("/api/dupes/cleanup", [s](const ApiRequest& req) -> ApiResponse {
    const std::string mode = mode_for(body_view(req).tier, req.text("mode"));
    PilvarService::Selection selection = selection_for(*s, req);
    if (selection.empty()) throw ApiError(400, "Nothing ticked to clean up.");
    return started(s->start_cleanup("selected", mode, "oldest", "modified", std::move(selection)));
  });
}

}  // namespace pilvar::ui::api_detail

// Routes of the Dedupe screen: the tier figures, the detection options and scope, one page
// of groups, and the clean-up of the ticked copies (its dry-run plan first). The clean-up
// selection is built here, on the server, from the view and the ticks the screen holds, so
// groups on pages the user never opened need not travel to the browser.
#include <cctype>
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

// The keeper rule the screen chose: either text (the other takes its default), or neither
// (then exact groups keep their primary copy). `on_drive` needs a drive the screen does not offer,
// so it is refused.
std::optional<PilvarService::KeeperRule> keeper_of(const std::optional<std::string>& strategy,
                                                   const std::optional<std::string>& basis) {
  if (!strategy && !basis) return std::nullopt;
  PilvarService::KeeperRule rule;
  if (strategy) rule.strategy = *strategy;
  if (basis) rule.basis = *basis;
  if (rule.strategy != "newest" && rule.strategy != "oldest" && rule.strategy != "shortest_path") {
    throw ApiError(400, "'strategy' must be one of: newest, oldest, shortest_path.");
  }
  if (rule.basis != "modified" && rule.basis != "capture") {
    throw ApiError(400, "'basis' must be one of: modified, capture.");
  }
  return rule;
}

std::optional<PilvarService::KeeperRule> body_keeper(const ApiRequest& req) {
  return keeper_of(req.opt_text("strategy"), req.opt_text("basis"));
}

// The modes each tier offers: exact copies may go to the Trash, the quarantine or be
// deleted; similar files are quarantined or moved to the Similar folder for review. Both
// may be moved to a folder the user chooses.
std::string mode_for(const std::string& tier, const std::string& mode) {
  const bool ok = mode == "move" ||
                  (tier == "exact" ? (mode == "trash" || mode == "quarantine" || mode == "delete")
                                   : (mode == "quarantine" || mode == "similar"));
  if (!ok) {
    throw ApiError(400, tier == "exact" ? "'mode' must be one of: trash, quarantine, delete, move."
                                        : "'mode' must be one of: quarantine, similar, move.");
  }
  return mode;
}

PilvarService::Selection selection_for(const PilvarService& s, const ApiRequest& req) {
  const DupeView v = body_view(req);
  const std::optional<PilvarService::KeeperRule> keeper = body_keeper(req);
  // "seen": groups the user had on screen and left as they were; they take the default
  // ticks of the keeper rule as it is now.
  const std::vector<std::int64_t> seen =
      req.has("seen") ? req.integers("seen") : std::vector<std::int64_t>{};
  // Similar groups are judged by eye: a group the user never had on screen is not acted on
  // with its default ticks. Exact copies are byte-identical, so their defaults stand.
  return s.dedupe_selection(v.tier, v.categories, v.search, ticks_of(req), v.tier == "exact", seen,
                            keeper);
}

std::string strategy_text(const std::optional<PilvarService::KeeperRule>& k) {
  return k ? k->strategy : std::string("oldest");
}

std::string basis_text(const std::optional<PilvarService::KeeperRule>& k) {
  return k ? k->basis : std::string("modified");
}

}  // namespace

void add_dupes_routes(ApiRouter& router, PilvarService& service) {
  PilvarService* s = &service;

  router.get("/api/dupes/summary",
             [s](const ApiRequest&) -> ApiResponse { return plain(s->duplicate_tier_summary()); });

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

  // ?tier=exact|similar&category=&search=&page=0&per_page=10&thumbs=1&strategy=&basis=
  router.get("/api/dupes/page", [s](const ApiRequest& req) -> ApiResponse {
    const DupeView v = view_of(req.query_text("tier").value_or("exact"), req.query_text("category"),
                               req.query_text("search"));
    const std::int64_t page = query_int_in(req, "page", 0, 0, 1'000'000'000);
    const std::int64_t per_page = query_int_in(req, "per_page", 10, 1, MAX_PER_PAGE);
    const bool thumbs = query_int_in(req, "thumbs", 0, 0, 1) == 1;
    const auto keeper = keeper_of(req.query_text("strategy"), req.query_text("basis"));
    return plain(s->dedupe_page({v.tier}, v.categories, v.search, page, per_page, thumbs, keeper));
  });

  // {"tier", "category", "search", "strategy", "basis", "ticks", "seen"}: the dry-run plan of
  // the clean-up; nothing is touched. Answers the counts the dialog shows and the warnings.
  router.post("/api/dupes/plan", [s](const ApiRequest& req) -> ApiResponse {
    const PilvarService::Selection selection = selection_for(*s, req);
    const auto keeper = body_keeper(req);
    const nlohmann::ordered_json plan =
        s->plan_cleanup("selected", strategy_text(keeper), basis_text(keeper), selection);
    return nlohmann::json{
        {"victims", plan.value("total_victims", std::int64_t{0})},
        {"groups", plan.value("group_count", std::int64_t{0})},
        {"bytes", plan.value("total_bytes", std::int64_t{0})},
        {"warnings", plain(plan.value("warnings", nlohmann::ordered_json::array()))}};
  });

  // {"tier", "category", "search", "strategy", "basis", "ticks", "seen", "mode", "dest"}:
  // starts the clean-up job of that selection; the job plans again and re-verifies every
  // file before acting. "dest" (mode "move" only): the folder the copies are moved into.
  router.post("/api/dupes/cleanup", [s](const ApiRequest& req) -> ApiResponse {
    const std::string mode = mode_for(body_view(req).tier, req.text("mode"));
    std::optional<std::string> dest;
    if (mode == "move") {
      dest = host_path(req, "dest");
    } else if (req.has("dest")) {
      throw ApiError(400, "'dest' is only used with the mode move.");
    }
    const auto keeper = body_keeper(req);
    PilvarService::Selection selection = selection_for(*s, req);
    if (selection.empty()) throw ApiError(400, "Nothing ticked to clean up.");
    if (dest) {
      if (std::optional<std::string> problem = s->cleanup_move_problem(selection, *dest)) {
        if (!problem->empty()) {
          problem->front() =
              static_cast<char>(std::toupper(static_cast<unsigned char>(problem->front())));
        }
        throw ApiError(400, *problem);
      }
    }
    return started(s->start_cleanup("selected", mode, strategy_text(keeper), basis_text(keeper),
                                    std::move(selection), std::move(dest)));
  });
}

}  // namespace pilvar::ui::api_detail

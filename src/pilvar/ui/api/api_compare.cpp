// The Compare screen's routes: start, follow and clear the held comparison, page through
// its buckets, and copy from it. Copies name the comparison's generation and file ids;
// which files may be copied, and where to, is decided on the server from the held result.
#include <fmt/format.h>

#include <map>
#include <stdexcept>

#include "pilvar/ui/api/api_detail.h"

namespace pilvar::ui::api_detail {

namespace {

using compare::ABFile;
using compare::ABResult;

// Largest page_size the files route takes for one pane; the range starts at 1 and the default is
// 10.
constexpr std::int64_t MAX_PANE_PAGE_SIZE = 500;

nlohmann::json side_summary(std::size_t count, std::int64_t bytes) {
  return {{"count", count}, {"bytes", bytes}};
}

// Condenses the held result to counts and bytes. The files themselves are left out, apart from the
// totals, and are paged through /api/compare/files.
nlohmann::json result_summary(const ABResult& r) {
  // These decide which copy modes have anything to do. If only A has extra files, "both" and
  // "fill_b" are true and "fill_a" is false; a single conflict makes all three true.
  const bool a_only = !r.a_only.empty(), b_only = !r.b_only.empty(),
             conflicts = !r.conflicts.empty();
  return {
      {"a_ids", r.a_ids},
      {"b_ids", r.b_ids},
      {"a_label", r.a_label},
      {"b_label", r.b_label},
      {"a_total", r.a_total},
      {"b_total", r.b_total},
      {"matched", {{"count", r.matched_count}, {"bytes", r.matched_bytes}}},
      {"duplicates", {{"count", r.exact_dupes}, {"bytes", r.exact_dupe_bytes}}},
      {"a_only", side_summary(r.a_only.size(), r.a_only_bytes())},
      {"b_only", side_summary(r.b_only.size(), r.b_only_bytes())},
      {"conflicts", side_summary(r.conflicts.size(), r.conflict_bytes())},
      {"unreadable", side_summary(r.a_unreadable.size() + r.b_unreadable.size(),
                                  r.unreadable_bytes())},
      {"identical", r.identical()},
      {"cancelled", r.cancelled},
      {"has_work",
       {{"both", a_only || b_only || conflicts},
        {"fill_a", b_only || conflicts},
        {"fill_b", a_only || conflicts}}},
  };
}

// Bucket of every file of one side: matched, then one-sided, then conflict (a later bucket
// wins), then unreadable.
std::map<std::int64_t, std::string> buckets(const ABResult& r, bool side_a) {
  // Assigning by id is what lets a later bucket replace an earlier one: an id found in both the
  // matched list and a conflict ends as "conflict". Files without an id are skipped, as they have
  // no key. The map keeps ids in ascending order, which pane_ids passes on.
  std::map<std::int64_t, std::string> out;
  for (std::int64_t id : side_a ? r.matched_a_ids : r.matched_b_ids) out[id] = "matched";
  for (const ABFile& f : side_a ? r.a_only : r.b_only) {
    if (f.file_id) out[*f.file_id] = side_a ? "a_only" : "b_only";
  }
  for (const compare::ABConflict& c : r.conflicts) {
    // A conflict holds one file from each side; each pane takes its own, so the two panes mark
    // different ids for the same conflict.
    const ABFile& f = side_a ? c.a : c.b;
    if (f.file_id) out[*f.file_id] = "conflict";
  }
  for (const ABFile& f : side_a ? r.a_unreadable : r.b_unreadable) {
    if (f.file_id) out[*f.file_id] = "unreadable";
  }
  return out;
}

// The ids a pane shows under a Show filter.
std::vector<std::int64_t> pane_ids(const std::map<std::int64_t, std::string>& bucket,
                                   const std::string& show) {
  // With 5 matched, 8 in a_only and 9 in conflict, "all" gives 5, 8, 9 and "unmatched" gives only
  // 8, since conflicts have a filter of their own. An unknown filter would give an empty list, so
  // the route checks the word first.
  std::vector<std::int64_t> out;
  for (const auto& [id, b] : bucket) {
    const bool one_sided = b == "a_only" || b == "b_only";
    if (show == "all" || (show == "unmatched" && one_sided) ||
        (show == "conflicts" && b == "conflict") || (show == "matched" && b == "matched") ||
        (show == "unreadable" && b == "unreadable")) {
      out.push_back(id);
    }
  }
  return out;
}

std::string side_of(const ApiRequest& req, bool from_query) {
  // GET routes pass true to read the query, POST routes pass false to read the body. A side
  // missing from the query becomes an empty string and fails the check below.
  const std::string side = from_query ? req.query_text("side").value_or("") : req.text("side");
  if (side != "a" && side != "b") throw ApiError(400, "'side' must be \"a\" or \"b\".");
  return side;
}

// The service's refusals of a stale or empty request are the caller's to fix.
template <class F>
ApiResponse refused_as_conflict(F&& fn) {
  // Only std::invalid_argument becomes a 409. Input that deserves a 400 therefore has to be
  // checked before the wrapped call.
  try {
    return fn();
  } catch (const std::invalid_argument& e) {
    throw ApiError(409, e.what());
  }
}

}  // namespace

void add_compare_routes(ApiRouter& router, PilvarService& service) {
  // Copied into each handler, so the service must live as long as the router does.
  PilvarService* s = &service;

  // {"a_id": 3, "b_id": 4, "rescan": true}
  router.post("/api/compare/start", [s](const ApiRequest& req) -> ApiResponse {
    const db::Drive a = require_drive(*s, req.integer("a_id"));
    const db::Drive b = require_drive(*s, req.integer("b_id"));
    // Compared by resolved id, after both folders have been found; an unknown folder is reported
    // before an identical pair.
    if (*a.id == *b.id) throw ApiError(400, "Pick two different folders.");
    // Leaving out rescan means true, so a caller who wants to compare without rescanning must send
    // false.
    const bool started = s->start_compare(*a.id, *b.id, req.opt_flag("rescan").value_or(true));
    // Read after the start call, so that a comparison just started is named by its own generation.
    // The client sends this number back when it plans or copies.
    return nlohmann::json{{"started", started},
                          {"generation", s->compare_snapshot().generation}};
  });

  router.get("/api/compare/state", [s](const ApiRequest&) -> ApiResponse {
    // All fields come from one snapshot. Separate calls could pair the progress of one comparison
    // with the result of another.
    const services::CompareSnapshot snap = s->compare_snapshot();
    return nlohmann::json{
        {"running", snap.running},
        {"message", snap.message},
        {"done", snap.done},
        {"total", snap.total},
        {"error", snap.error ? nlohmann::json(*snap.error) : nlohmann::json(nullptr)},
        {"dirty", snap.dirty},
        {"generation", snap.generation},
        {"a_id", snap.a_id ? nlohmann::json(*snap.a_id) : nlohmann::json(nullptr)},
        {"b_id", snap.b_id ? nlohmann::json(*snap.b_id) : nlohmann::json(nullptr)},
        {"result", snap.result ? result_summary(*snap.result) : nlohmann::json(nullptr)},
    };
  });

  router.post("/api/compare/cancel", [s](const ApiRequest&) -> ApiResponse {
    s->cancel_compare();
    return nlohmann::json{{"ok", true}};
  });

  router.post("/api/compare/clear", [s](const ApiRequest&) -> ApiResponse {
    s->clear_compare();
    return nlohmann::json{{"ok", true}};
  });

  // ?side=a&show=all|unmatched|conflicts|matched|unreadable&category=&search=&page=&page_size=
  router.get("/api/compare/files", [s](const ApiRequest& req) -> ApiResponse {
    const bool side_a = side_of(req, true) == "a";
    const std::string show = req.query_text("show").value_or("all");
    // Checked up front, so a wrong filter is an error even when no comparison is held.
    if (show != "all" && show != "unmatched" && show != "conflicts" && show != "matched" &&
        show != "unreadable") {
      throw ApiError(400, "'show' must be all, unmatched, conflicts, matched or unreadable.");
    }
    services::BrowseRequest browse;
    if (std::optional<std::string> category = req.query_text("category");
        category && !category->empty()) {
      if (!is_browse_category(*category)) {
        throw ApiError(400, "'category' is not a known file category.");
      }
      browse.category = std::move(category);
    }
    if (std::optional<std::string> search = req.query_text("search"); search && !search->empty()) {
      browse.search = std::move(search);
    }
    const std::optional<std::int64_t> page = req.query_int("page");
    if (page && *page < 0) throw ApiError(400, "'page' must not be negative.");
    // A negative page is refused, but a very high one is lowered: 5,000,000 becomes 1,000,000.
    browse.page = std::min<std::int64_t>(page.value_or(0), 1'000'000);
    browse.page_size = query_int_in(req, "page_size", 10, 1, MAX_PANE_PAGE_SIZE);

    // The buckets and the generation in the answer come from this one snapshot, so they agree even
    // if another comparison replaces the held one meanwhile.
    const services::CompareSnapshot snap = s->compare_snapshot();
    // The empty page keeps the keys of a filled one, including pane_total and generation.
    if (!snap.result) {
      return nlohmann::json{{"rows", nlohmann::json::array()}, {"total", 0}, {"page", 0},
                            {"pages", 0}, {"offset", 0}, {"pane_total", 0},
                            {"generation", snap.generation}};
    }
    const std::map<std::int64_t, std::string> bucket = buckets(*snap.result, side_a);
    // The show filter works by narrowing the ids; category and search are then applied to those
    // ids by the browse.
    browse.file_ids = pane_ids(bucket, show);
    // Counted before category and search. A pane of 40 files reports 40 here, however few rows a
    // search leaves.
    const std::int64_t pane_total = static_cast<std::int64_t>(browse.file_ids->size());
    nlohmann::json out = plain(s->browse_files(browse));
    for (nlohmann::json& row : out["rows"]) {
      // The browse knows nothing of buckets, so each row is labelled here by its id. A row whose
      // id is not in the map is marked "unknown" instead of failing the page.
      const auto it = bucket.find(row.value("file_id", std::int64_t{0}));
      row["bucket"] = it == bucket.end() ? "unknown" : it->second;
    }
    out["pane_total"] = pane_total;
    out["generation"] = snap.generation;
    return out;
  });

  // ?mode=both&generation=7: the plan's counts for the confirmation dialog.
  router.get("/api/compare/plan", [s](const ApiRequest& req) -> ApiResponse {
    // A missing mode goes on as an empty string; this route leaves judging the mode to
    // plan_reconcile.
    const std::string mode = req.query_text("mode").value_or("");
    const std::optional<std::int64_t> generation = req.query_int("generation");
    const services::CompareSnapshot snap = s->compare_snapshot();
    // The order matters: generation is tested for presence before it is dereferenced. Leaving it
    // out counts as stale, as does sending 7 when the snapshot is at 8.
    if (!snap.result || !generation || *generation != snap.generation) {
      throw ApiError(409, "That comparison is no longer current \u2014 compare again first.");
    }
    try {
      const compare::ReconcilePlan plan = s->plan_reconcile(*snap.result, mode);
      return nlohmann::json{{"mode", mode},
                            {"total", plan.total()},
                            {"total_bytes", plan.total_bytes()},
                            {"conflict_ops", plan.conflict_ops()}};
    } catch (const std::invalid_argument& e) {
      // A stale comparison has already been answered with 409 above, so whatever the planner
      // itself rejects is reported as a bad request.
      throw ApiError(400, e.what());
    }
  });

  // {"mode": "both", "generation": 7}
  router.post("/api/compare/reconcile", [s](const ApiRequest& req) -> ApiResponse {
    const std::string mode = req.text("mode");
    // Tested here because an invalid_argument from the start call below would come out as 409,
    // while a wrong mode is a plain 400.
    if (mode != "both" && mode != "fill_a" && mode != "fill_b") {
      throw ApiError(400, "'mode' must be both, fill_a or fill_b.");
    }
    const std::int64_t generation = req.integer("generation");
    // Unlike the plan route, this one does not compare generations itself. The number goes to the
    // service along with the start request, and a refusal comes back as 409.
    return refused_as_conflict(
        [&] { return ApiResponse(started(s->start_compare_reconcile(mode, generation))); });
  });

  // {"side": "a", "file_ids": [1, 2], "generation": 7}
  router.post("/api/compare/copy", [s](const ApiRequest& req) -> ApiResponse {
    const std::string side = side_of(req, false);
    const std::vector<std::int64_t> ids = req.integers("file_ids");
    // Caught before the service is asked, so that an empty selection gets a 400 with a hint and
    // not a conflict.
    if (ids.empty()) throw ApiError(400, "Tick one or more files to copy first.");
    const std::int64_t generation = req.integer("generation");
    // The lambda captures by reference, which is sound because refused_as_conflict calls it before
    // this handler returns.
    return refused_as_conflict(
        [&] { return ApiResponse(started(s->start_compare_copy(side, ids, generation))); });
  });
}

}  // namespace pilvar::ui::api_detail

// Master Libraries: the registry, estimates, builds, browsing, merge and deletion. Paths on
// disk never come from a request except the parent folder of a new library; every other
// operation names a library by id and the server resolves its folder.
#include <stdexcept>

#include "pilvar/library/builder.h"
#include "pilvar/library/naming.h"
#include "pilvar/ui/api/api_detail.h"

namespace pilvar::ui::api_detail {

namespace {

using services::LibraryInfo;

// The label is worked out from the id and the name on each call, so library 1 named Main is listed
// as PVL1_Main.
nlohmann::json info_json(const LibraryInfo& l) {
  return {{"id", l.id},
          {"name", l.name},
          {"label", PilvarService::pvl_folder_name(l.id, l.name)},
          {"path", l.path},
          {"strategy", l.strategy},
          {"dedupe", l.dedupe},
          {"created_at", l.created_at},
          {"updated_at", l.updated_at},
          {"items", l.items},
          {"bytes", l.bytes},
          {"online", l.online}};
}

// An absent value becomes JSON null instead of a dropped key, so every browse row carries the same
// set of keys.
nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The handlers under /api/libraries/{id} call this first, so an unknown id ends as a 404 before
// the service is asked to read, build, open or delete. The returned copy is a snapshot of the
// registry entry at that moment.
LibraryInfo require_library(PilvarService& s, std::int64_t id) {
  auto lib = s.get_library(id);
  if (!lib) throw ApiError(404, "That library no longer exists.");
  return *lib;
}

// Gives an empty optional both for a missing field and for an empty text, so a blank choice falls
// back to the caller's default: creation takes DEFAULT_STRATEGY, while build and merge hand the
// empty optional on to the service. A name that parse_strategy does not know, such as "sideways",
// is a 400.
std::optional<std::string> strategy_of(const ApiRequest& req) {
  auto s = req.opt_text("strategy");
  if (s && s->empty()) s.reset();
  if (s && !library::parse_strategy(*s)) throw ApiError(400, "'strategy' is not a folder strategy.");
  return s;
}

// Runs fn, answering a refusal of the library engines as 409 and bad input as 400.
template <class F>
ApiResponse guarded(F fn) {
  // Only exceptions thrown while fn runs are translated. Handlers read and check their fields
  // before they call this, so those checks choose their own status.
  try {
    return fn();
  } catch (const library::LibraryError& e) {
    throw ApiError(409, e.what());
  } catch (const std::invalid_argument& e) {
    throw ApiError(400, e.what());
  }
}

}  // namespace

void add_library_routes(ApiRouter& router, PilvarService& service) {
  // Each handler keeps its own copy of this pointer, because handlers run long after this function
  // has returned. The service itself is not copied and must outlive the router's dispatches.
  PilvarService* s = &service;

  router.get("/api/libraries", [s](const ApiRequest&) -> ApiResponse {
    nlohmann::json list = nlohmann::json::array();
    for (const LibraryInfo& l : s->list_libraries()) list.push_back(info_json(l));
    return nlohmann::json{{"libraries", list},
                          {"root", s->libraries_root().string()},
                          {"default_name", PilvarService::default_library_name()},
                          {"sidecars", s->settings().library_use_sidecars()}};
  });

  // {"name": "", "location": "/abs/parent", "strategy": "type_year_month", "dedupe": true,
  //  "sidecars": true}
  router.post("/api/libraries", [s](const ApiRequest& req) -> ApiResponse {
    const std::string name = req.opt_text("name").value_or("");
    std::string location;
    // An empty location is skipped because host_path would refuse it; create_library then receives
    // the empty string. A location that is given must start with "/" or "~", so "rel/dir" is a
    // 400.
    if (auto loc = req.opt_text("location"); loc && !loc->empty()) location = host_path(req, "location");
    const std::string strategy = strategy_of(req).value_or(std::string(library::DEFAULT_STRATEGY));
    // This refusal covers creation only; build and merge accept whatever strategy_of lets through.
    if (strategy == "smart") throw ApiError(400, "'strategy' is not offered for new libraries.");
    const bool dedupe = req.opt_flag("dedupe").value_or(true);
    // Stays optional so that a request without the field leaves the setting alone; a default value
    // here would overwrite it.
    const auto sidecars = req.opt_flag("sidecars");
    return guarded([&]() -> ApiResponse {
      const std::int64_t id = s->create_library(name, location, strategy, dedupe);
      // The setter takes no library id, so this is not a property of the new library alone. It
      // runs after create_library, so a creation refused with an exception leaves the setting
      // unchanged.
      if (sidecars) s->set_library_sidecars(*sidecars);
      return nlohmann::json{{"id", id}};
    });
  });

  router.get("/api/libraries/{id}/stats", [s](const ApiRequest& req) -> ApiResponse {
    const LibraryInfo l = require_library(*s, req.param_int("id"));
    const services::LibraryStats st = s->library_stats(l.id);
    // The online flag comes from the registry entry, the other figures from the statistics call.
    return nlohmann::json{{"id", l.id},       {"name", st.name},         {"path", st.path},
                          {"strategy", st.strategy}, {"dedupe", st.dedupe}, {"items", st.items},
                          {"bytes", st.bytes}, {"sidecars", st.sidecars}, {"online", l.online}};
  });

  router.get("/api/libraries/{id}/estimate", [s](const ApiRequest& req) -> ApiResponse {
    const LibraryInfo l = require_library(*s, req.param_int("id"));
    const library::LibraryPlan p = s->library_estimate(l.id);
    return nlohmann::json{{"strategy", p.strategy},
                          {"total_candidates", p.total_candidates},
                          {"to_copy", p.to_copy},
                          {"already_present", p.already_present},
                          {"bytes_to_copy", p.bytes_to_copy}};
  });

  router.get("/api/libraries/{id}/browse", [s](const ApiRequest& req) -> ApiResponse {
    const LibraryInfo l = require_library(*s, req.param_int("id"));
    services::LibraryBrowseRequest b;
    b.library_id = l.id;
    if (auto v = req.query_text("search"); v && !v->empty()) b.search = v;
    if (auto v = req.query_text("category"); v && !v->empty()) {
      // "media" is accepted beside the names is_browse_category knows. Anything else is refused,
      // so a misspelt filter cannot pass for an empty library.
      if (*v != "media" && !is_browse_category(*v)) throw ApiError(400, "'category' is not a file type.");
      b.category = v;
    }
    // Pages count from 0, and both limits are inclusive: a page_size of 1000 passes and 1001 is a
    // 400.
    b.page = query_int_in(req, "page", 0, 0, 1'000'000'000);
    b.page_size = query_int_in(req, "page_size", 100, 1, 1000);
    const services::LibraryPage page = s->browse_library(b);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : page.rows) {
      rows.push_back({{"library_path", r.library_path},
                      {"name", r.name},
                      {"size_bytes", r.size_bytes},
                      {"created_at", r.created_at},
                      {"category", opt(r.category)},
                      {"drive_label", opt(r.drive_label)},
                      {"source_rel", opt(r.source_rel)},
                      {"thumb", opt(r.thumb)}});
    }
    return nlohmann::json{{"rows", rows}, {"total", page.total}, {"page", page.page},
                          {"pages", page.pages}, {"offset", page.offset}};
  });

  // {"strategy": "by_type"}: re-lay out first when it differs from the library's.
  router.post("/api/libraries/{id}/build", [s](const ApiRequest& req) -> ApiResponse {
    const LibraryInfo l = require_library(*s, req.param_int("id"));
    // Read before the job is started, so a bad strategy name is a 400 and no build begins.
    const auto strategy = strategy_of(req);
    return guarded([&]() -> ApiResponse { return started(s->start_build_library(l.id, strategy)); });
  });

  router.post("/api/libraries/{id}/open", [s](const ApiRequest& req) -> ApiResponse {
    const LibraryInfo l = require_library(*s, req.param_int("id"));
    return nlohmann::json{{"opened", s->open_library(l.id)}};
  });

  // {"remove_files": false}: records only unless the copies are to go as well.
  router.post("/api/libraries/{id}/delete", [s](const ApiRequest& req) -> ApiResponse {
    const LibraryInfo l = require_library(*s, req.param_int("id"));
    return started(s->start_delete_library(l.id, req.opt_flag("remove_files").value_or(false)));
  });

  router.get("/api/library_events", [s](const ApiRequest& req) -> ApiResponse {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : s->library_events(query_int_in(req, "limit", 25, 1, 1000))) {
      // An event may have no library id, which is answered as null. The name is carried by the
      // event itself, so it can be shown without looking the library up.
      out.push_back({{"id", e.id}, {"at", e.at}, {"kind", e.kind},
                     {"library_id", e.library_id ? nlohmann::json(*e.library_id) : nlohmann::json(nullptr)},
                     {"library_name", e.library_name}, {"detail", e.detail}});
    }
    return nlohmann::json{{"events", out}};
  });

  // {"target_id": 1, "source_ids": [2, 3]}
  router.post("/api/library_merge/preflight", [s](const ApiRequest& req) -> ApiResponse {
    // A refusal is ordinary data here: the status stays 200 and the reason is a text, or null when
    // nothing stands against the merge. The merge route turns the same reason into a 409.
    const auto reason = s->merge_preflight(req.integer("target_id"), req.integers("source_ids"));
    return nlohmann::json{{"reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}};
  });

  // {"target_id": 1, "source_ids": [2], "dedupe": true, "strategy": "by_type"}
  router.post("/api/library_merge", [s](const ApiRequest& req) -> ApiResponse {
    const std::int64_t target = req.integer("target_id");
    const std::vector<std::int64_t> sources = req.integers("source_ids");
    // Tested before the preflight, so an empty list gets its own 400 instead of a 409.
    if (sources.empty()) throw ApiError(400, "Pick at least one library to merge in.");
    // The preflight runs again because a caller need not have asked for it, and the libraries may
    // have changed since. A target that does not exist, such as 42 in an empty registry, ends here
    // as a 409.
    if (auto reason = s->merge_preflight(target, sources)) throw ApiError(409, *reason);
    const auto strategy = strategy_of(req);
    const bool dedupe = req.opt_flag("dedupe").value_or(true);
    return guarded([&]() -> ApiResponse {
      return started(s->start_merge_libraries(target, sources, dedupe, strategy));
    });
  });
}

}  // namespace pilvar::ui::api_detail

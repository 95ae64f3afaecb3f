// Pieces the route files of the API share: the route groups, input checks that answer
// ApiError, and conversions of service records to JSON.
//
// Thread-safety: stateless helpers; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pilvar/database/models.h"
#include "pilvar/services/app_service.h"
#include "pilvar/ui/http/api_router.h"

namespace pilvar::ui::api_detail {

using services::PilvarService;

void add_job_routes(ApiRouter& router, PilvarService& service);
void add_drive_routes(ApiRouter& router, PilvarService& service);
void add_scan_routes(ApiRouter& router, PilvarService& service);
void add_inventory_routes(ApiRouter& router, PilvarService& service);
void add_screen_routes(ApiRouter& router, PilvarService& service);
void add_dupes_routes(ApiRouter& router, PilvarService& service);
void add_backup_routes(ApiRouter& router, PilvarService& service);
void add_compare_routes(ApiRouter& router, PilvarService& service);
void add_activity_routes(ApiRouter& router, PilvarService& service);
void add_library_routes(ApiRouter& router, PilvarService& service);

// A Files-browser category: a file category, `media` or `assets`.
bool is_browse_category(const std::string& category);

// {"started": value}: the answer of every route that starts a job.
inline nlohmann::json started(bool value) {
  return {{"started", value}};
}

// The service's ordered records as the router's JSON type.
inline nlohmann::json plain(const nlohmann::ordered_json& value) {
  return nlohmann::json(value);
}

template <class Model>
nlohmann::json rows_json(const std::vector<Model>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const Model& row : rows) out.push_back(row);
  return out;
}

// The text member `name` of the body as a host path: absolute, or starting with "~" (the
// service expands it). 400 for anything else (empty, relative, holding a NUL byte), so a
// path is never resolved against the server's working folder.
std::string host_path(const ApiRequest& request, const std::string& name);

// The drive with that id; ApiError 404 when there is none.
db::Drive require_drive(PilvarService& service, std::int64_t drive_id);

// An integer query parameter checked against [low, high]; `fallback` when absent.
std::int64_t query_int_in(const ApiRequest& request, const std::string& name, std::int64_t fallback,
                          std::int64_t low, std::int64_t high);

}  // namespace pilvar::ui::api_detail

/*
 * Assembles the API on a router and holds the input checks that the route groups share.
 * Registration first installs the translator that turns a busy database into a retryable answer,
 * then lets each group add its own routes. While a request is handled, the shared helpers either
 * return a usable value or throw ApiError with the status and the sentence for the user.
 */
#include "pilvar/ui/api/api_routes.h"

#include <sqlite3.h>

#include "pilvar/database/sqlite.h"
#include "pilvar/ui/api/api_detail.h"

namespace pilvar::ui {

std::optional<ApiResponse> database_busy_answer(const std::exception& e) {
  // An empty result means the exception is not one this translator answers.
  const auto* db_error = dynamic_cast<const db::DatabaseError*>(&e);
  if (!db_error) return std::nullopt;
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff gives 5, SQLITE_BUSY.
  const int primary = db_error->code() & 0xff;
  if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) return std::nullopt;
  // The connection already waited its busy time-out for the other writer.
  ApiResponse answer =
      ApiResponse::error(503, "The inventory is busy with other work. Try again in a moment.");
  answer.headers.emplace_back("Retry-After", "2");
  return answer;
}

void register_api_routes(ApiRouter& router, services::PilvarService& service) {
  router.add_error_translator(database_busy_answer);
  api_detail::add_job_routes(router, service);
  api_detail::add_drive_routes(router, service);
  api_detail::add_scan_routes(router, service);
  api_detail::add_inventory_routes(router, service);
  api_detail::add_screen_routes(router, service);
  api_detail::add_dupes_routes(router, service);
  api_detail::add_backup_routes(router, service);
  api_detail::add_compare_routes(router, service);
  api_detail::add_activity_routes(router, service);
  api_detail::add_library_routes(router, service);
}

namespace api_detail {

std::string host_path(const ApiRequest& request, const std::string& name) {
  std::string path = request.text(name);
  if (path.empty()) throw ApiError(400, "'" + name + "' must not be empty.");
  // A NUL would end the path early in C file calls, so the path opened would differ from the one
  // checked.
  if (path.find('\0') != std::string::npos) {
    throw ApiError(400, "'" + name + "' is not a valid path.");
  }
  // A leading "~" passes and is returned unexpanded.
  if (path.front() != '/' && path.front() != '~') {
    throw ApiError(400, "'" + name + "' must be an absolute path.");
  }
  return path;
}

db::Drive require_drive(PilvarService& service, std::int64_t drive_id) {
  std::optional<db::Drive> drive = service.get_drive(drive_id);
  if (!drive) throw ApiError(404, "That folder is no longer in the inventory.");
  return std::move(*drive);
}

std::int64_t query_int_in(const ApiRequest& request, const std::string& name, std::int64_t fallback,
                          std::int64_t low, std::int64_t high) {
  const std::optional<std::int64_t> value = request.query_int(name);
  // The fallback is returned without a range check, so callers must pass one that fits.
  if (!value) return fallback;
  if (*value < low || *value > high) {
    throw ApiError(400, "'" + name + "' must be from " + std::to_string(low) + " to " +
                            std::to_string(high) + ".");
  }
  return *value;
}

}  // namespace api_detail
}  // namespace pilvar::ui

// The application's JSON API (web/API.md): the routes under "/api/" that the web UI calls,
// each a thin handler over PilvarService. Handlers check their input (ApiError 400/404 with
// a sentence for the user), call the service, and turn its records into JSON. Reads that
// touch many rows go through the service's fresh-connection operations; jobs start through
// its start_* operations and answer {"started": true|false}.
//
// Thread-safety: the router dispatches on many request threads at once. Every handler only
// calls service operations that are safe from any thread (the main connection is serialised
// by the service; job control is thread-safe); the automatic-discovery flag is atomic.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "pilvar/services/app_service.h"
#include "pilvar/services/job_state.h"
#include "pilvar/ui/http/api_router.h"

namespace pilvar::ui {

// Adds every route of the API to `router`. `service` must outlive every dispatch.
void register_api_routes(ApiRouter& router, services::PilvarService& service);

// A busy or locked inventory (SQLite's busy time-out ran out while another connection
// wrote) as a 503 with Retry-After, so the page tries again instead of showing a failure.
std::optional<ApiResponse> database_busy_answer(const std::exception& e);

// The GET /api/job answer: the JobState fields, the values derived at `now` (monotonic
// seconds), and the runner's `busy` and `needs_restart` flags.
nlohmann::json job_json(const services::JobState& job, bool busy, bool needs_restart,
                        double now = services::monotonic_seconds());

}  // namespace pilvar::ui

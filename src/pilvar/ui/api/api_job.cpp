// Job state and job control: GET /api/job and the banner's buttons.
#include "pilvar/ui/api/api_detail.h"
#include "pilvar/ui/api/api_routes.h"

namespace pilvar::ui {

nlohmann::json job_json(const services::JobState& job, bool busy, bool needs_restart, double now) {
  const std::optional<double> eta = job.eta_seconds(now);
  return {
      {"kind", job.kind},
      {"running", job.running},
      {"paused", job.paused},
      {"label", job.label},
      {"phase", job.phase},
      {"done_units", job.done_units},
      {"total_units", job.total_units},
      {"message", job.message},
      {"error", job.error ? nlohmann::json(*job.error) : nlohmann::json(nullptr)},
      {"finished", job.finished},
      {"started_at", job.started_at},
      {"determinate", job.determinate()},
      {"fraction", job.fraction()},
      {"elapsed_seconds", job.elapsed_seconds(now)},
      {"rate", job.rate(now)},
      {"eta_seconds", eta ? nlohmann::json(*eta) : nlohmann::json(nullptr)},
      {"busy", busy},
      {"needs_restart", needs_restart},
  };
}

namespace api_detail {

namespace {

nlohmann::json current_job(PilvarService& service) {
  return job_json(service.job_state(), service.jobs().is_busy(), service.job_needs_restart());
}

}  // namespace

void add_job_routes(ApiRouter& router, PilvarService& service) {
  PilvarService* s = &service;
  router.get("/api/job", [s](const ApiRequest&) -> ApiResponse { return current_job(*s); });
  router.post("/api/job/pause", [s](const ApiRequest&) -> ApiResponse {
    s->jobs().request_pause();
    return current_job(*s);
  });
  router.post("/api/job/resume", [s](const ApiRequest&) -> ApiResponse {
    s->jobs().resume();
    return current_job(*s);
  });
  router.post("/api/job/cancel", [s](const ApiRequest&) -> ApiResponse {
    s->cancel_job();
    return current_job(*s);
  });
  // Waits up to 2 s for the worker; runs on its request thread, so the poll (served by
  // the other threads of the pool) keeps answering meanwhile.
  router.post("/api/job/force_stop", [s](const ApiRequest&) -> ApiResponse {
    const bool stopped = s->force_stop_job();
    return nlohmann::json{{"stopped", stopped}, {"job", current_job(*s)}};
  });
}

}  // namespace api_detail
}  // namespace pilvar::ui

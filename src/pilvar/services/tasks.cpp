#include "pilvar/services/tasks.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <typeinfo>
#include <utility>

#include "pilvar/database/database.h"
#include "pilvar/util/log.h"

namespace pilvar::services {

namespace {

const char* const STOPPING_MESSAGE = "Stopping\u2026";
const char* const DONE_MESSAGE = "Done";
const char* const STOPPED_MESSAGE = "Operation stopped";

// How long the destructor lets a running job react to its cancel before leaving it behind.
constexpr std::chrono::seconds SHUTDOWN_GRACE{2};

void name_this_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes; the kind is cut, never the prefix.
  std::string cut = name.substr(0, 15);
#if defined(__APPLE__)
  pthread_setname_np(cut.c_str());
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

std::string type_name(const std::type_info& t) {
  int status = 0;
  char* dem = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && dem) ? dem : t.name();
  std::free(dem);
  return out;
}

}  // namespace

struct JobManager::Core {
  explicit Core(std::filesystem::path p) : db_path(std::move(p)) {}

  const std::filesystem::path db_path;
  SharedJobState state;

  // Makes the busy test and the thread creation one step; also serialises force resets.
  std::mutex start_mu;
  std::thread worker;  // guarded by start_mu; detached once abandoned

  // Lock order: flag_mu may be held while taking the state's mutex, never the reverse.
  std::mutex flag_mu;
  std::condition_variable flag_cv;  // signalled on every change of the fields below
  bool cancel = false;
  bool pause = false;
  bool alive = false;      // a worker thread exists and has not finished its run
  bool abandoned = false;  // a force reset gave up on a worker; sticky

  bool stop_test() {
    std::unique_lock lk(flag_mu);
    if (pause && !cancel) {
      state.update([](JobState& s) { s.paused = true; });
      flag_cv.wait(lk, [this] { return !pause || cancel; });
    }
    state.update([](JobState& s) { s.paused = false; });
    return cancel;
  }

  void run(const std::shared_ptr<Core>& self, const std::string& kind, const JobFunction& fn);
};

namespace {

// Records a job's failure: log file, standard error, and the text kept for the state.
std::string report_failure(const std::string& kind, const std::exception* e) {
  const Logger& log = get_logger("services.tasks");
  LogFields fields = {{"kind", kind}};
  if (e) {
    log.exception("background job failed", *e, fields);
    std::fprintf(stderr, "background job '%s' failed: %s: %s\n", kind.c_str(),
                 type_name(typeid(*e)).c_str(), e->what());
    return e->what();
  }
  fields["exception"] = "unknown exception";
  log.error("background job failed", fields);
  std::fprintf(stderr, "background job '%s' failed: unknown exception\n", kind.c_str());
  return "unknown error";
}

}  // namespace

void JobManager::Core::run(const std::shared_ptr<Core>& self, const std::string& kind,
                           const JobFunction& fn) {
  std::optional<std::string> raised;
  StopTest stop = [self] { return self->stop_test(); };
  try {
    db::Database db(db_path);
    try {
      fn(db, state, stop);
    } catch (const std::exception& e) {
      raised = report_failure(kind, &e);
    } catch (...) {
      raised = report_failure(kind, nullptr);
    }
    // Closing commits whatever the job left pending, also after a failure.
    try {
      db.close();
    } catch (const std::exception& e) {
      std::string text = report_failure(kind, &e);
      if (!raised) raised = std::move(text);
    }
  } catch (const std::exception& e) {  // the connection could not be opened
    raised = report_failure(kind, &e);
  } catch (...) {
    raised = report_failure(kind, nullptr);
  }

  {
    // Under the flag lock, so a cancel arriving now either precedes this (and its
    // "Stopping…" is settled here) or finds the job gone and leaves the message alone.
    std::lock_guard lk(flag_mu);
    const bool gave_up = abandoned;
    state.update([&](JobState& s) {
      s.running = false;
      s.finished = true;
      if (raised) {
        s.error = raised;
      } else if (!gave_up && !s.error && s.message.empty()) {
        s.message = DONE_MESSAGE;
      } else if (!gave_up && s.message == STOPPING_MESSAGE) {
        s.message = STOPPED_MESSAGE;
      }
    });
    alive = false;
  }
  flag_cv.notify_all();
}

JobManager::JobManager(std::filesystem::path database_path)
    : core_(std::make_shared<Core>(std::move(database_path))) {}

JobManager::~JobManager() {
  std::lock_guard start_lk(core_->start_mu);
  if (!core_->worker.joinable()) return;
  if (is_busy()) {
    request_cancel();
    resume();
  }
  std::unique_lock lk(core_->flag_mu);
  bool ended = core_->flag_cv.wait_for(lk, SHUTDOWN_GRACE, [this] { return !core_->alive; });
  lk.unlock();
  // A worker that ignores its cancel keeps the core alive through its own reference.
  if (ended) {
    core_->worker.join();
  } else {
    core_->worker.detach();
  }
}

bool JobManager::start(std::string kind, std::string label, JobFunction fn) {
  Core& c = *core_;
  std::lock_guard start_lk(c.start_mu);
  {
    std::lock_guard lk(c.flag_mu);
    if (c.abandoned || c.alive) return false;
    c.cancel = false;
    c.pause = false;
    c.alive = true;
  }
  // The previous worker has finished its run; joining only reaps the thread.
  if (c.worker.joinable()) c.worker.join();

  c.state.update([&](JobState& s) {
    s.kind = kind;
    s.label = std::move(label);
    s.running = true;
    s.paused = false;
    s.phase.clear();
    s.done_units = 0;
    s.total_units = 0;
    s.message.clear();
    s.error.reset();
    s.failed_items = 0;
    s.finished = false;
    s.started_at = monotonic_seconds();
  });

  try {
    c.worker = std::thread([self = core_, kind, fn = std::move(fn)] {
      name_this_thread("pilvar-job-" + kind);
      self->run(self, kind, fn);
    });
  } catch (const std::system_error& e) {
    get_logger("services.tasks").exception("could not start job thread", e, {{"kind", kind}});
    c.state.update([&](JobState& s) {
      s.running = false;
      s.finished = true;
      s.error = e.what();
    });
    std::lock_guard lk(c.flag_mu);
    c.alive = false;
    return false;
  }
  return true;
}

bool JobManager::is_busy() const {
  std::lock_guard lk(core_->flag_mu);
  return core_->alive;
}

bool JobManager::wait_idle_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->flag_mu);
  return core_->flag_cv.wait_for(lk, timeout, [this] { return !core_->alive; });
}

bool JobManager::needs_restart() const {
  std::lock_guard lk(core_->flag_mu);
  return core_->abandoned;
}

bool JobManager::is_paused() const {
  std::lock_guard lk(core_->flag_mu);
  return core_->pause;
}

void JobManager::request_cancel() {
  {
    std::lock_guard lk(core_->flag_mu);
    core_->cancel = true;
    core_->pause = false;
    // Only a running job is stopping; an ended one keeps its final message.
    if (core_->alive) core_->state.set_message(STOPPING_MESSAGE);
  }
  core_->flag_cv.notify_all();
}

void JobManager::request_pause() {
  std::lock_guard lk(core_->flag_mu);
  if (!core_->alive || core_->cancel) return;
  core_->pause = true;
  core_->state.update([](JobState& s) { s.paused = true; });
}

void JobManager::resume() {
  {
    std::lock_guard lk(core_->flag_mu);
    core_->pause = false;
  }
  core_->flag_cv.notify_all();
  core_->state.update([](JobState& s) { s.paused = false; });
}

bool JobManager::force_reset(std::chrono::duration<double> join_timeout) {
  Core& c = *core_;
  std::lock_guard start_lk(c.start_mu);
  request_cancel();
  resume();

  bool stopped;
  bool was_abandoned;
  {
    std::unique_lock lk(c.flag_mu);
    stopped = c.flag_cv.wait_for(lk, join_timeout, [&c] { return !c.alive; });
    c.pause = false;
    if (!stopped) c.abandoned = true;
    was_abandoned = c.abandoned;
  }
  c.state.update([](JobState& s) {
    s.running = false;
    s.finished = true;
    s.paused = false;
  });

  if (stopped) {
    if (c.worker.joinable()) c.worker.join();
    c.state.update([was_abandoned](JobState& s) {
      // An earlier abandonment still stands: its error keeps telling the user to restart.
      if (!was_abandoned) s.error.reset();
      s.message = STOPPED_MESSAGE;
    });
    return true;
  }
  // The worker is wedged in a call that cannot be interrupted. It keeps running on its own
  // (holding the core), and no other job may start while it might still be writing.
  if (c.worker.joinable()) c.worker.detach();
  get_logger("services.tasks")
      .error("job did not stop; abandoning its worker", {{"kind", c.state.snapshot().kind}});
  c.state.set_error(std::string(RESTART_ERROR));
  return false;
}

SharedJobState& JobManager::state() {
  return core_->state;
}
const SharedJobState& JobManager::state() const {
  return core_->state;
}

}  // namespace pilvar::services

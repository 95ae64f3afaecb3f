// Construction, lifecycle, reads and job control of the application service.
#include <cstdlib>
#include <system_error>

#include "pilvar/analysis/dashboard.h"
#include "pilvar/platform/volumes.h"
#include "pilvar/recommendations/engine.h"
#include "pilvar/services/app_service.h"
#include "pilvar/util/clock.h"
#include "pilvar/util/log.h"

namespace pilvar::services {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  return get_logger("services.app");
}

// Asked first, so that a start-up with nothing to sweep takes no write lock.
constexpr const char* HAS_RUNNING_SCANS_SQL =
    "SELECT EXISTS (SELECT 1 FROM scan_sessions WHERE status = 'running')";

// One statement, so a phantom "running" session can never survive a restart half-swept.
constexpr const char* SWEEP_ORPHANED_SCANS_SQL =
    "UPDATE scan_sessions SET status = 'interrupted', completed_at = ? "
    "WHERE status = 'running'";

// Tables counted by database_stats, with the name each count is reported under. Fixed
// names only: they are inlined into the SQL text.
constexpr std::pair<const char*, const char*> STAT_TABLES[] = {
    {"drives", "drives"},
    {"files", "files"},
    {"folders", "folders"},
    {"scans", "scan_sessions"},
    {"duplicate_groups", "duplicate_groups"},
    {"file_actions", "file_actions"},
};

}  // namespace

// Puts a comma before each group of three digits. The first group has one to three digits: for
// 1234567 the lead is 1, so commas fall before indexes 1 and 4, giving "1,234,567". The sign is
// taken off the text, not by negating the number, so the smallest 64-bit value works too.
std::string group_digits(std::int64_t n) {
  std::string digits = std::to_string(n);
  const bool negative = n < 0;
  if (negative) digits.erase(0, 1);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  // A length divisible by three gets a full first group; a lead of 0 would put a comma in front of
  // the number.
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i >= lead && (i - lead) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

// The order matters: logging comes first so that a lock failure can be logged, the lock is tried
// before the database opens, and the repositories exist before the sweep and the adoption use
// them. Without the lock the service still starts, but skips both of those steps.
PilvarService::PilvarService(std::optional<AppContext> context, ServiceEnvironment environment,
                             InventoryAccess access)
    : ctx_(context ? std::move(*context) : AppContext::bootstrap()), env_(std::move(environment)) {
  configure_logging(ctx_.paths.log_dir);
  // With any other access the lock is never tried for.
  if (access == InventoryAccess::write) {
    try {
      inventory_lock_ = FileLock::try_exclusive(inventory_lock_path());
    } catch (const std::system_error& e) {
      // A support folder this process may not write: it cannot write the inventory either.
      logger().warning("cannot take the inventory lock", {{"reason", e.what()}});
    }
  }
  db_ = std::make_unique<db::Database>(ctx_.paths.database_path);
  repos_ = std::make_unique<db::RepositoryBundle>(*db_);
  analysis_ = std::make_unique<analysis::AnalysisEngine>(*repos_);
  jobs_ = std::make_unique<JobManager>(ctx_.paths.database_path);
  _set_last_report(std::nullopt);
  // A session another live process is scanning looks just like one a crash left behind;
  // only the holder of the lock knows that no other process is at work.
  if (holds_inventory() && !inventory_read_only()) _mark_orphaned_scans();
  // Adoption is optional for start-up: a failure is logged and the service carries on with the
  // inventory it has.
  if (holds_inventory() && !inventory_read_only()) {
    try {
      _adopt_legacy_library();
    } catch (const std::exception& e) {
      logger().exception("adopting the older library failed", e);
    }
  }
  logger().info("service ready", {{"db", ctx_.paths.database_path.string()}});
}

// Destructors are noexcept by default, so an exception leaving close() would terminate the
// process; it is logged instead.
PilvarService::~PilvarService() {
  try {
    close();
  } catch (const std::exception& e) {
    logger().exception("closing the database failed", e);
  }
}

// May be called more than once, as happens when the destructor follows an explicit close. The
// inventory lock is released after the database is closed, so another process cannot obtain it
// while this connection is still open.
void PilvarService::close() {
  std::lock_guard<std::recursive_mutex> lock(main_mu_);
  if (db_ && db_->is_open()) db_->close();
  inventory_lock_.reset();
}

// SQLite answers 1 for read-only, 0 for writable and -1 for an unknown database name; only 1
// counts here. A closed database gives false, so false alone does not prove that writing is
// possible.
bool PilvarService::inventory_read_only() const {
  std::lock_guard<std::recursive_mutex> lock(main_mu_);
  return db_ && db_->is_open() && sqlite3_db_readonly(db_->connection(), "main") == 1;
}

// Appends to the whole file name, so "library.db" gives "library.db.lock" in the same folder.
fs::path PilvarService::inventory_lock_path() const {
  return ctx_.paths.database_path.string() + ".lock";
}

// Only the exact value "web" counts; an unset variable or "WEB" gives false.
bool PilvarService::is_server_mode() {
  const char* ui = std::getenv("PILVAR_UI");
  return ui != nullptr && std::string_view(ui) == "web";
}

std::optional<fs::path> PilvarService::_cleanup_report_dir() const {
  if (!settings().auto_cleanup_report()) return std::nullopt;
  return reports_dir();
}

std::optional<fs::path> PilvarService::last_report() const {
  return last_report_->get();
}

void PilvarService::_set_last_report(std::optional<fs::path> path) {
  last_report_->set(std::move(path));
}

// A volume source in the environment takes precedence over the system's, which lets discovery run
// against a substitute.
const platform::Volumes& PilvarService::volumes() const {
  return env_.volumes != nullptr ? *env_.volumes : platform::system_volumes();
}

// Must run only while this process holds the inventory lock, because the sweep cannot tell a
// crashed scan from one running elsewhere.
void PilvarService::_mark_orphaned_scans() {
  with_repos([](db::RepositoryBundle& repos) {
    {
      // The inner scope destroys the read statement before the update and commit begin, so no open
      // cursor holds on to its read.
      db::Statement running = repos.db.prepare(HAS_RUNNING_SCANS_SQL);
      if (!running.step() || running.get_int(0) == 0) return;
    }
    repos.db.execute(SWEEP_ORPHANED_SCANS_SQL, utc_now_iso());
    // Read straight after the update, since changes() reports the latest modifying statement.
    const std::int64_t swept = repos.db.changes();
    repos.db.commit();
    if (swept > 0) logger().info("orphaned scans interrupted", {{"count", swept}});
  });
}

nlohmann::ordered_json PilvarService::database_stats() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  _read([&out](db::RepositoryBundle& repos) {
    for (const auto& [key, table] : STAT_TABLES) {
      db::Statement st = repos.db.prepare(std::string("SELECT COUNT(*) FROM ") + table);
      out[key] = st.step() ? st.get_int(0) : 0;
    }
  });
  std::int64_t size = 0;
  const std::string base = ctx_.paths.database_path.string();
  // In WAL mode recent writes may still sit in the side files, so they count towards the size. A
  // file that does not exist sets the error code and adds nothing.
  for (const std::string& file : {base, base + "-wal", base + "-shm"}) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    if (!ec) size += static_cast<std::int64_t>(n);
  }
  out["size_bytes"] = size;
  return out;
}

// Builds an engine on the repositories _read supplies instead of using analysis_, which is tied to
// the main connection's bundle.
nlohmann::ordered_json PilvarService::dashboard() const {
  return _read([](db::RepositoryBundle& repos) {
    analysis::AnalysisEngine engine(repos);
    return nlohmann::ordered_json(engine.dashboard());
  });
}

std::vector<db::ScanSession> PilvarService::recent_scans(std::int64_t limit) const {
  return _read([limit](db::RepositoryBundle& repos) { return repos.scans.list_recent(limit); });
}

std::vector<db::Recommendation> PilvarService::recommendations() {
  return with_repos([](db::RepositoryBundle& repos) { return repos.recommendations.list_open(); });
}

void PilvarService::dismiss_recommendation(std::int64_t rec_id) {
  with_repos([rec_id](db::RepositoryBundle& repos) {
    repos.recommendations.set_status(rec_id, "dismissed");
  });
}

void PilvarService::generate_recommendations() {
  with_repos([](db::RepositoryBundle& repos) {
    recommendations::RecommendationEngine(repos).generate();
  });
}

// Decides from the current paused state, so a second call before a requested pause has taken
// effect depends on what is_paused reports by then.
void PilvarService::toggle_pause() {
  if (jobs_->is_paused()) {
    jobs_->resume();
  } else {
    jobs_->request_pause();
  }
}

}  // namespace pilvar::services

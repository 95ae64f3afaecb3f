// Saved reports: the Clutter Report, the report listing and clean-out, opening reports and
// their folders, and retention (scan history, change log, audit log and report files kept
// to the configured number of entries).
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pilvar/reports/clutter_report.h"
#include "pilvar/services/app_service.h"
#include "pilvar/util/clock.h"
#include "pilvar/util/log.h"

namespace pilvar::services {

namespace fs = std::filesystem;

namespace {

// What one directory pass learned about a report, kept together so that sorting, listing and
// pruning need not ask the disk again.
struct SavedReport {
  fs::path path;
  fs::file_time_type mtime;
  std::uintmax_t size = 0;
  bool html = false;
};

// Every *.html and *.csv file directly in `dir`, newest modification time first. A folder
// that is missing or cannot be listed has no reports.
std::vector<SavedReport> saved_reports(const fs::path& dir) {
  std::vector<SavedReport> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // An error while stepping ends the walk, and the reports gathered so far are still returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    // The match is case-sensitive, so "A.HTML" is not a report. Clearing and pruning use this same
    // list and therefore leave other files in the folder alone.
    if (ext != ".html" && ext != ".csv") continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    SavedReport r;
    r.path = p;
    r.mtime = it->last_write_time(fec);
    // Without a modification time the file has no place in the order, so it is left out; an
    // unreadable size only becomes 0.
    if (fec) continue;
    r.size = it->file_size(fec);
    if (fec) r.size = 0;
    r.html = ext == ".html";
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const SavedReport& a, const SavedReport& b) {
    // Equal times fall back to the file name in descending order. Names are unique within one
    // folder, so the order, and with it what pruning deletes, is fully determined.
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path.filename() > b.path.filename();
  });
  return out;
}

// The file clock may count from another epoch than Unix time, so the value goes through the system
// clock first. Fractions of a second are kept.
double to_unix_seconds(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

bool create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code decides, because create_directories also returns false when the folder already
  // exists.
  return !ec;
}

}  // namespace

// Works only from the bundle and context it is given, so it serves both the request for a report
// and the step after a scan.
fs::path PilvarService::_write_clutter_report(db::RepositoryBundle& repos, const AppContext& ctx) {
  const std::string scope = reports::clutter_scope_label(repos.drives.list_all());
  return reports::write_clutter_report(repos, ctx.paths.reports_dir, scope);
}

fs::path PilvarService::generate_clutter_report() {
  const fs::path written =
      _read([this](db::RepositoryBundle& repos) { return _write_clutter_report(repos, ctx_); });
  // Pruning follows the write so that the new file counts towards the limit; the other way round
  // could leave one file too many.
  _prune_reports(reports_dir(), settings().retention_limit());
  return written;
}

// Keeps the newest-first order of saved_reports. The kind rests on the extension alone: .html is
// "clutter", .csv is "cleanup".
nlohmann::ordered_json PilvarService::list_reports() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SavedReport& r : saved_reports(reports_dir())) {
    out.push_back({{"name", r.path.filename().string()},
                   {"path", r.path.string()},
                   {"size_bytes", static_cast<std::int64_t>(r.size)},
                   {"mtime", to_unix_seconds(r.mtime)},
                   {"kind", r.html ? "clutter" : "cleanup"}});
  }
  return out;
}

std::int64_t PilvarService::clear_reports() {
  std::int64_t deleted = 0;
  for (const SavedReport& r : saved_reports(reports_dir())) {
    std::error_code ec;
    // A file that cannot be removed, or is already gone, is not counted and does not stop the
    // rest.
    if (fs::remove(r.path, ec) && !ec) ++deleted;
  }
  return deleted;
}

bool PilvarService::open_reports_folder() {
  create_folder(reports_dir());
  return reveal_in_finder(reports_dir().string());
}

bool PilvarService::open_assets_folder() {
  create_folder(ctx_.paths.assets_dir);
  return reveal_in_finder(ctx_.paths.assets_dir.string());
}

bool PilvarService::open_report(const std::string& path) {
  std::error_code ec;
  // Absolute, so that the path can never be read as an option of the opener.
  const fs::path p = fs::absolute(fs::path(path), ec);
  // Emptiness is tested on the original argument, since making an empty path absolute can yield
  // the current folder. Folders and missing files are refused before anything is launched.
  if (ec || path.empty() || !fs::is_regular_file(p, ec) || ec) return false;
#ifdef __APPLE__
  const std::vector<std::string> argv = {"open", p.string()};
#else
  const std::vector<std::string> argv = {"xdg-open", p.string()};
#endif
  // A launcher supplied by the environment takes precedence. The const reference keeps alive any
  // temporary that the conditional creates.
  const ProgramLauncher& launch = env_.launch ? env_.launch : launch_detached;
  const bool started = launch(argv);
  if (!started) {
    get_logger("services.app").warning("report opener failed to start", {{"path", p.string()}});
  }
  return started;
}

void PilvarService::set_report_options(std::optional<bool> auto_cleanup,
                                       std::optional<bool> auto_clutter) {
  // Tests whether a value was given, not what it is: false is stored, while nullopt leaves the
  // setting as it was.
  if (auto_cleanup) settings().set_auto_cleanup_report(*auto_cleanup);
  if (auto_clutter) settings().set_auto_clutter_report(*auto_clutter);
}

void PilvarService::set_retention_limit(std::int64_t limit) {
  // Negative limits become 0, which turns retention off. Any other limit takes effect at once
  // through apply_retention().
  settings().set_retention_limit(std::max<std::int64_t>(0, limit));
  apply_retention();
}

void PilvarService::apply_retention() {
  _read([this](db::RepositoryBundle& repos) { _apply_retention(repos, ctx_); });
}

void PilvarService::_apply_retention(db::RepositoryBundle& repos, const AppContext& ctx) {
  const std::int64_t limit = ctx.settings->retention_limit();
  if (limit <= 0) return;
  // The limit applies to each kind separately: with 2, up to two reports remain regardless of how
  // many scans are kept.
  repos.scans.prune(limit);
  repos.changes.prune(limit);
  repos.file_actions.prune(limit);
  _prune_reports(ctx.paths.reports_dir, limit);
}

std::int64_t PilvarService::_prune_reports(const fs::path& dir, std::int64_t limit) {
  // Without this guard a limit of 0 would start the loop at the first report and delete them all.
  if (limit <= 0) return 0;
  const std::vector<SavedReport> reports = saved_reports(dir);
  std::int64_t deleted = 0;
  // The list is newest first, so index `limit` is the first report too many: with limit 3 and six
  // reports, indices 3 to 5 go.
  for (std::size_t i = static_cast<std::size_t>(limit); i < reports.size(); ++i) {
    std::error_code ec;
    if (fs::remove(reports[i].path, ec) && !ec) ++deleted;
  }
  return deleted;
}

void PilvarService::_post_scan_reports(db::RepositoryBundle& repos, const AppContext& ctx) {
  // The report is written before retention runs so that it is counted. A failure is logged and
  // swallowed, so retention still takes place.
  if (ctx.settings->auto_clutter_report()) {
    try {
      _write_clutter_report(repos, ctx);
    } catch (const std::exception& e) {
      get_logger("services.app").exception("auto clutter report failed", e);
    }
  }
  _apply_retention(repos, ctx);
}

}  // namespace pilvar::services

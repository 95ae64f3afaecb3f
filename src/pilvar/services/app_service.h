// PilvarService: the one object the desktop UI, the server and the command line drive. It
// owns the application context, the main database connection with its repositories, and
// the job runner, and composes the engines into high-level operations. Anything long runs as
// a job (`start_*`, which returns false when a job already runs or the runner needs a
// restart); heavy reads run through `_read` on a fresh connection of their own. The service
// itself never changes or removes a user's file.
//
// The operations are split by area over several files: app_service_core.cpp (construction,
// reads, job control), app_service_drives.cpp, app_service_files.cpp,
// app_service_maintenance.cpp, app_service_scan.cpp, app_service_dupes.cpp,
// app_service_cleanup.cpp and app_service_reports.cpp. Libraries, comparison and backup
// join as further app_service_*.cpp files.
//
// Thread-safety: the main connection may be reached from the UI thread and from short-lived
// worker threads, so every use of it is serialised by one mutex (with_repos). Operations
// documented as "fresh connection" may run on any thread concurrently. Job control and the
// job state are thread-safe (JobManager). The settings record is thread-safe (Settings).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pilvar/backup/coverage.h"
#include "pilvar/backup/roles.h"
#include "pilvar/backup/sync.h"
#include "pilvar/compare/types.h"
#include "pilvar/config/app_context.h"
#include "pilvar/database/database.h"
#include "pilvar/database/models.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/inventory/discovery.h"
#include "pilvar/services/compare_session.h"
#include "pilvar/services/library_types.h"
#include "pilvar/services/tasks.h"
#include "pilvar/util/file_lock.h"

namespace pilvar::inventory {
struct ScanProgress;
}
namespace pilvar::analysis {
class AnalysisEngine;
}
namespace pilvar::platform {
class Volumes;
}
namespace pilvar::library {
struct LibraryPlan;
}

namespace pilvar::services {

// Starts an external program from an argument vector (never through a shell) without
// waiting for it. Returns whether the program started.
using ProgramLauncher = std::function<bool(const std::vector<std::string>& argv)>;

// What the service reaches outside the process; tests substitute fakes.
struct ServiceEnvironment {
  const platform::Volumes* volumes = nullptr;  // the system's volumes when null
  ProgramLauncher launch;                      // launch_detached when empty
};

// The posix_spawnp launcher: the child is reaped in the background; its exit status is
// ignored.
bool launch_detached(const std::vector<std::string>& argv);

// One folder of a multi-folder scan.
struct ScanTarget {
  std::int64_t drive_id = 0;
  std::string root;
  std::string label;
  bool incremental = true;
};

// The filters and page of a Files-browser request.
struct BrowseRequest {
  std::optional<std::string> category;  // a category, `media` or `assets`; none: all
  std::optional<std::int64_t> drive_id;
  std::vector<std::int64_t> drive_ids;  // non-empty: only these drives
  std::optional<std::vector<std::int64_t>> file_ids;
  std::optional<std::string> search;
  std::string scan_scope = "all";  // `last`: only files seen by the newest scan session
  std::string sort = "size";       // `size` or `modified`
  std::int64_t page = 0;
  std::int64_t page_size = 100;
};

// What a service is opened for. Any number of readers and at most one writing process
// work on one inventory at a time; a writing process holds the inventory lock (a flock on
// `<database>.lock` beside the database) for its whole life.
enum class InventoryAccess {
  read,   // reads only: takes no lock and changes nothing at start-up
  write,  // takes the inventory lock when it is free (see holds_inventory)
};

class PilvarService {
 public:
  // Mount paths whose scan walks the whole system volume.
  static constexpr std::array<std::string_view, 2> BOOT_VOLUME_PATHS = {"/",
                                                                        "/System/Volumes/Data"};

  // Takes `context` or bootstraps one from the environment, configures logging, opens (and
  // creates or migrates) the main database and creates the job runner. For `write` access it
  // takes the inventory lock when free; only then, when no other process can be scanning,
  // are scan sessions left `running` marked `interrupted`. Start-up writes nothing when
  // nothing needs writing, so it never waits for another process's writer. Throws when the
  // support directory or the database cannot be created or opened.
  explicit PilvarService(std::optional<AppContext> context = std::nullopt,
                         ServiceEnvironment environment = {},
                         InventoryAccess access = InventoryAccess::write);
  // Closes the main connection; a job still running is asked to stop (JobManager).
  ~PilvarService();
  PilvarService(const PilvarService&) = delete;
  PilvarService& operator=(const PilvarService&) = delete;

  // Closes the main database, committing what is pending, and gives up the inventory lock.
  // Idempotent.
  void close();

  // This process holds the inventory lock: no other Pilvar process writes this inventory.
  bool holds_inventory() const { return inventory_lock_.has_value(); }
  // The inventory file cannot be written by this process: reads work, changes fail.
  bool inventory_read_only() const;
  // The lock file of the inventory.
  std::filesystem::path inventory_lock_path() const;

  const AppContext& ctx() const { return ctx_; }
  Settings& settings() const { return *ctx_.settings; }
  JobManager& jobs() { return *jobs_; }
  const JobManager& jobs() const { return *jobs_; }

  // True when PILVAR_UI is "web": reports are offered as downloads instead of opened here.
  static bool is_server_mode();

  // --- directories ------------------------------------------------------------------------
  std::filesystem::path reports_dir() const { return ctx_.paths.reports_dir; }
  // Where clean-up jobs write their CSV report: reports_dir when auto_cleanup_report is on.
  std::optional<std::filesystem::path> _cleanup_report_dir() const;
  std::filesystem::path quarantine_dir() const { return ctx_.paths.assets_dir / "Quarantine"; }
  std::filesystem::path similar_dir() const { return ctx_.paths.assets_dir / "Similar"; }
  std::filesystem::path thumbnails_dir() const { return ctx_.paths.assets_dir / "Thumbnails"; }

  // Path of the CSV report written by the last clean-up job, if any (set by jobs).
  std::optional<std::filesystem::path> last_report() const;
  void _set_last_report(std::optional<std::filesystem::path> path);

  // --- connections --------------------------------------------------------------------------

  // Runs fn with the repositories of the main connection, holding the main-connection lock
  // for the whole call. Keep fn short: it blocks every other user of the main connection.
  template <class F>
  std::invoke_result_t<F&, db::RepositoryBundle&> with_repos(F&& fn) {
    std::lock_guard<std::recursive_mutex> lock(main_mu_);
    return fn(*repos_);
  }

  // Opens a fresh connection on the database file, runs fn with a bundle over it, and closes
  // the connection whatever happens. Any thread. Errors of fn (or of opening) propagate.
  template <class F>
  std::invoke_result_t<F&, db::RepositoryBundle&> _read(F&& fn) const {
    db::Database database(ctx_.paths.database_path);  // the destructor closes on a throw
    db::RepositoryBundle bundle(database);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, db::RepositoryBundle&>>) {
      fn(bundle);
      database.close();
    } else {
      auto result = fn(bundle);
      database.close();
      return result;
    }
  }

  // --- drives -------------------------------------------------------------------------------

  // The mounted volumes, boot volume first. Stores nothing.
  std::vector<inventory::DiscoveredDrive> discover() const;
  // Upserts the drive by identity; returns its id.
  std::int64_t register_drive(const inventory::DiscoveredDrive& drive);
  // Describes the folder and registers it; null when it is not an existing, describable
  // directory.
  std::optional<std::int64_t> register_path(std::string_view path);
  // On a fresh connection: registers every mounted volume whose mount path is not yet a
  // drive's; returns how many were added.
  std::int64_t discover_and_register(bool include_boot_volume = false);
  // All drives by label.
  std::vector<db::Drive> list_drives();
  std::optional<db::Drive> get_drive(std::int64_t drive_id);
  // "/" and "/System/Volumes/Data".
  static bool is_boot_volume(std::string_view mount_path);
  // A user's whole home folder, or the folder of home folders itself (after `~` expansion).
  static bool is_home_dir(std::string_view mount_path);

  // Job "delete": removes the drive and its inventory (never files on disk).
  bool start_delete_drive(std::int64_t drive_id, const std::string& label);
  // Job "delete": removes every drive.
  bool start_delete_all_drives();

  // --- database maintenance -----------------------------------------------------------------

  // Fresh connection: `drives`, `files`, `folders`, `scans`, `duplicate_groups`,
  // `file_actions` row counts and `size_bytes` of the database file with its companions.
  nlohmann::ordered_json database_stats() const;
  // Job "clear_history": forgets every scan session, keeps the inventory.
  bool start_clear_scan_history();
  // Job "wipe": empties the inventory (libraries and database settings stay).
  bool start_wipe_inventory();

  // --- files --------------------------------------------------------------------------------

  // Fresh connection: {rows, total, page, pages, offset} with the page clamped into range.
  nlohmann::ordered_json browse_files(const BrowseRequest& request) const;
  // Immediate subfolders of a drive's folder for the folder picker: {name, rel,
  // has_children}, by lower-case name. Empty for an unknown drive, a path outside the drive
  // or a folder that cannot be listed; never throws for file-system reasons.
  nlohmann::ordered_json list_subfolders(std::int64_t drive_id, std::string_view parent = ".");
  // Opens a folder, or shows a file's folder, in the platform's file manager. False when the
  // path does not exist or the opener could not be started.
  bool reveal_in_finder(std::string_view path) const;

  // --- storage and statistics ---------------------------------------------------------------

  // Every mounted volume with its capacity: {name, mount_path, used, total, percent,
  // removable}, fixed volumes first, then by lower-case name. Queries the volumes: call it
  // off the UI's event loop.
  nlohmann::ordered_json connected_devices() const;
  // Fresh connection: the dashboard statistics.
  nlohmann::ordered_json dashboard() const;
  // Fresh connection: the newest scan sessions of all drives.
  std::vector<db::ScanSession> recent_scans(std::int64_t limit = 25) const;
  // The open recommendations (main connection).
  std::vector<db::Recommendation> recommendations();
  // Sets a recommendation's status to "dismissed".
  void dismiss_recommendation(std::int64_t rec_id);
  // Regenerates the recommendations at once on the main connection.
  void generate_recommendations();

  // --- duplicates: scope, detection and review (app_service_dupes.cpp) ----------------------

  // Stores the detection scope (empty: every location) and saves the settings.
  void set_duplicate_scope(const std::vector<std::int64_t>& drive_ids);
  // Stores whether detection analyses images first, and saves the settings.
  void set_duplicate_include_media(bool value);
  // {decoder, phash}: whether images can be decoded and perceptually hashed.
  nlohmann::ordered_json media_dependencies() const;
  // Job "duplicates": the analysis pipeline (optional image analysis, detection,
  // recommendations, Clutter Report). Empty scope: all; no include_media: the setting.
  bool start_duplicate_detection(std::vector<std::int64_t> drive_ids = {},
                                 std::optional<bool> include_media = std::nullopt);
  // Job "duplicates": incremental rescans of the scoped locations, then the pipeline.
  bool start_detect_dupes(std::vector<std::int64_t> drive_ids = {},
                          std::optional<bool> include_media = std::nullopt);
  // The rule the Duplicates screen marks the copy to keep by, in exact and similar_asset
  // groups (texts of KeeperStrategy and DateBasis). Visually similar images always keep the
  // largest picture.
  struct KeeperRule {
    std::string strategy = "oldest";
    std::string basis = "modified";
  };
  // Fresh connection: {groups, total, pages, page} of the Duplicates screen. Without a
  // keeper rule, an exact group marks its primary copy as the one to keep. Throws
  // std::invalid_argument for an unrecognised strategy or basis.
  nlohmann::ordered_json dedupe_page(const std::vector<std::string>& tiers = {},
                                     const std::vector<std::string>& categories = {},
                                     const std::optional<std::string>& search = std::nullopt,
                                     std::int64_t page = 0, std::int64_t page_size = 50,
                                     bool with_thumbs = true,
                                     const std::optional<KeeperRule>& keeper = std::nullopt) const;
  // Job "media": image facts and perceptual hashes of pending images.
  bool start_media_extraction();
  // Fresh connection: the live tier figures of the Duplicates screen:
  // {exact: {groups, files, reclaimable}, similar: {groups, files}} (similar counts both
  // similar tiers).
  nlohmann::ordered_json duplicate_tier_summary() const;
  // Fresh connection: the clean-up selection of every group the Duplicates screen's view
  // (tier, categories, search) matches. A group in `ticks` takes the ticked ids that are
  // its present members; a group the user never had on screen takes every member but the
  // keeper when it is in `defaults` or when `defaults_for_unseen`, else nothing. The keeper
  // is marked as dedupe_page() marks it with `keeper`. Groups left with no id are left out.
  using Ticks = std::map<std::int64_t, std::vector<std::int64_t>>;
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> dedupe_selection(
      const std::string& tier, const std::vector<std::string>& categories,
      const std::optional<std::string>& search, const Ticks& ticks, bool defaults_for_unseen,
      const std::vector<std::int64_t>& defaults = {},
      const std::optional<KeeperRule>& keeper = std::nullopt) const;

  // --- clean-up, quarantine and audit (app_service_cleanup.cpp) -----------------------------

  // Group id -> the file ids the user ticked.
  using Selection = std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>;
  // Dry-run plan for a scope (`exact`, `similar`, `both` or `selected`). Throws
  // std::invalid_argument for an unrecognised strategy or basis.
  nlohmann::ordered_json plan_cleanup(const std::string& scope,
                                      const std::string& strategy = "oldest",
                                      const std::string& basis = "modified",
                                      const std::optional<Selection>& selection = std::nullopt);
  // Job "dupaction": carries that clean-up out in `mode` and detects duplicates again. The
  // mode "move" needs `move_dest` (the job fails otherwise, nothing touched).
  bool start_cleanup(const std::string& scope, const std::string& mode,
                     const std::string& strategy = "oldest", const std::string& basis = "modified",
                     std::optional<Selection> selection = std::nullopt,
                     std::optional<std::string> move_dest = std::nullopt);
  // Why the ticked copies must not be moved into `dest`: it is not an existing, writable
  // folder, or it lies inside a scanned location or a copy's own folder. Nothing when they
  // may. Fresh connection.
  std::optional<std::string> cleanup_move_problem(const Selection& selection,
                                                  const std::string& dest);
  // Fresh connection: {count, total_bytes} of the present files among the ids.
  nlohmann::ordered_json files_cleanup_summary(const std::vector<std::int64_t>& file_ids) const;
  // Job "dupaction": clean-up of a flat file selection (no new detection).
  bool start_files_cleanup(std::vector<std::int64_t> file_ids, const std::string& mode);
  // Strategy-driven dry-run plan of one tier (the command line).
  nlohmann::ordered_json plan_duplicate_action(
      const std::string& strategy = "oldest", const std::string& basis = "modified",
      std::optional<std::int64_t> prefer_drive_id = std::nullopt,
      const std::optional<std::vector<std::int64_t>>& group_ids = std::nullopt,
      const std::string& match_level = "exact");
  // Why the copies of the strategy's plan must not be moved into `dest` (it lies inside a
  // scanned location or a copy's own folder), or nothing when they may. Fresh connection.
  std::optional<std::string> duplicate_move_problem(const std::string& strategy,
                                                    const std::string& basis,
                                                    const std::string& dest);
  // Job "dupaction": the same plan made and applied on the job's connection.
  bool start_duplicate_action(const std::string& strategy = "oldest",
                              const std::string& basis = "modified",
                              const std::string& mode = "trash",
                              std::optional<std::int64_t> prefer_drive_id = std::nullopt,
                              std::optional<std::string> move_dest = std::nullopt,
                              std::optional<std::vector<std::int64_t>> group_ids = std::nullopt,
                              const std::string& match_level = "exact");
  // Fresh connection: the restorable batches, latest first: {batch, files, bytes, when,
  // source}.
  nlohmann::ordered_json quarantine_batches() const;
  // Job "restore": puts one batch back where it came from.
  bool start_restore_quarantine(const std::string& batch);
  // Job "purge": deletes quarantined files of one batch (absent: all).
  bool start_purge_quarantine(std::optional<std::string> batch = std::nullopt);
  // The audit log (main connection).
  nlohmann::ordered_json file_actions_recent(std::int64_t limit = 200);
  nlohmann::ordered_json file_actions_summary();

  // --- reports and retention (app_service_reports.cpp) --------------------------------------

  // Writes a Clutter Report on a fresh connection, then prunes saved reports to the
  // retention limit; returns the written path.
  std::filesystem::path generate_clutter_report();
  // Every *.html and *.csv directly in the reports folder, newest first: {name, path,
  // size_bytes, mtime, kind}.
  nlohmann::ordered_json list_reports() const;
  // Deletes those files; returns how many went. Files that cannot be deleted are skipped.
  std::int64_t clear_reports();
  // Create the folder when missing and reveal it in the file manager.
  bool open_reports_folder();
  bool open_assets_folder();
  // Opens an existing report in its default application. False when missing or the opener
  // cannot be run.
  bool open_report(const std::string& path);
  // Sets whichever of the two settings is given and saves.
  void set_report_options(std::optional<bool> auto_cleanup, std::optional<bool> auto_clutter);
  // Stores max(0, limit) and applies retention at once.
  void set_retention_limit(std::int64_t limit);
  // Applies retention on a fresh connection.
  void apply_retention();
  // The job-side pieces take the context by value-captured copy instead of the service, so
  // that a job body never reaches into a service that may be gone.
  // Writes a Clutter Report from `repos` into the reports folder; returns its path.
  static std::filesystem::path _write_clutter_report(db::RepositoryBundle& repos,
                                                     const AppContext& ctx);
  // Prunes scan history, change log, audit log and saved reports to the retention limit.
  static void _apply_retention(db::RepositoryBundle& repos, const AppContext& ctx);
  // End of the scan jobs: the automatic Clutter Report (failures logged) and retention.
  static void _post_scan_reports(db::RepositoryBundle& repos, const AppContext& ctx);
  // Keeps the `limit` newest reports of `dir` (0 keeps all); returns how many were deleted.
  static std::int64_t _prune_reports(const std::filesystem::path& dir, std::int64_t limit);

  // --- integrity (app_service_integrity.cpp) -----------------------------------------------

  // Job "integrity": re-verifies stored hashes of the drives (empty: all).
  bool start_verify_integrity(std::vector<std::int64_t> drive_ids = {});
  // Fresh connection: `last_verified_at`, `drift`, `unreadable`, `baseline_files`.
  nlohmann::ordered_json integrity_summary() const;
  // Fresh connection: files whose latest event is `kind`, each with `abs_path` added.
  std::vector<db::Row> integrity_issues(const std::string& kind = "drift",
                                        std::int64_t limit = 200) const;
  // "{drift} CORRUPTED · ..." or "No corruption found · ...", plus the skipped locations.
  static std::string _integrity_message(std::int64_t drift, std::int64_t verified,
                                        std::int64_t baselined, std::int64_t unreadable,
                                        std::int64_t skipped);

  // --- backup coverage and synchronisation (app_service_backup.cpp) -------------------------

  backup::LocationRole location_role(std::int64_t drive_id) const;
  // Stores the role (master removes the entry) and saves the settings. An unknown code
  // changes nothing and returns false.
  bool set_location_role(std::int64_t drive_id, const std::string& role);
  // The offsite manifest: the setting (with "~" expanded) or the default staging path.
  std::filesystem::path offsite_manifest_path() const;
  // The last coverage report of this process, or null.
  std::shared_ptr<const backup::CoverageReport> last_coverage() const;
  // The synchronisation plan for the current drives and roles (main connection).
  backup::SyncPlan sync_plan();
  // Job "coverage".
  bool start_backup_coverage();
  // Job "sync": mirrors, offsite script, then (real runs) a rescan of the onsite location
  // and a coverage re-check.
  bool start_synchronize(bool dry_run = false);
  // The offsite script to run: the setting when set (only if that file exists), else the
  // bundled scripts/backup_offsite.sh when it exists.
  std::optional<std::string> _offsite_script() const;

  // Holder of the last coverage report, shared with the jobs that replace it.
  struct CoverageSlot {
    mutable std::mutex mu;
    std::shared_ptr<const backup::CoverageReport> report;
    void set(std::shared_ptr<const backup::CoverageReport> r) {
      std::lock_guard<std::mutex> lock(mu);
      report = std::move(r);
    }
    std::shared_ptr<const backup::CoverageReport> get() const {
      std::lock_guard<std::mutex> lock(mu);
      return report;
    }
  };
  // The coverage run: manifest, roles, the engine; commits; keeps the report in `slot`.
  static std::shared_ptr<const backup::CoverageReport> _compute_coverage(
      db::RepositoryBundle& repos, const AppContext& ctx, CoverageSlot& slot,
      const backup::ProgressFn& on_progress = {}, const backup::CancelFn& should_cancel = {});
  // --- comparison and reconciliation (app_service_compare.cpp) ------------------------------

  // On a fresh connection: an incremental scan of each location once, in order, skipping
  // repeats, unknown locations and locations whose folder is missing. Any thread.
  void rescan_for_compare(const std::vector<std::int64_t>& drive_ids,
                          const std::function<bool()>& should_cancel = {}) const;
  // Fresh connection: the A~B comparison. Any thread.
  compare::ABResult compare_ab(
      const std::vector<std::int64_t>& a_ids, const std::vector<std::int64_t>& b_ids,
      const std::function<void(std::int64_t, std::int64_t)>& on_progress = {},
      const std::function<bool()>& should_cancel = {}) const;
  // The reconcile plan of a result in a mode; no disk changes. Throws std::invalid_argument
  // for an unknown mode or a side without exactly one location.
  compare::ReconcilePlan plan_reconcile(const compare::ABResult& result, const std::string& mode);
  // Job "reconcile": plans inside the job and copies.
  bool start_reconcile(compare::ABResult result, const std::string& mode);
  // Job "reconcile": one-off copies of inventory files into a location.
  bool start_copy_files(std::vector<std::int64_t> file_ids, std::int64_t dest_drive_id,
                        std::string tag = "", std::string direction = "copy",
                        std::optional<std::vector<std::int64_t>> conflict_ids = std::nullopt);

  // The Compare screen's comparison, held here so that every copy acts on what the screen
  // shows. start_compare runs on a thread of its own (optionally rescanning both sides
  // first); false when a comparison or a job is running.
  bool start_compare(std::int64_t a_id, std::int64_t b_id, bool rescan);
  CompareSnapshot compare_snapshot() const { return compare_->snapshot(); }
  void cancel_compare() { compare_->request_cancel(); }
  void clear_compare() { compare_->clear(); }
  // Reconcile / copy from the held result of `generation`. Throw std::invalid_argument with
  // a message for people when there is no such current, fresh result, or nothing to copy.
  bool start_compare_reconcile(const std::string& mode, std::int64_t generation);
  // `side` "a" or "b": copies the given files of that side (one-sided or conflict files of
  // the held result; anything else is refused) to the other side.
  bool start_compare_copy(const std::string& side, const std::vector<std::int64_t>& file_ids,
                          std::int64_t generation);

  // --- master libraries (app_service_library.cpp) ------------------------------------------

  // The first library of older installs: library_dir_override, else assets/MasterLibrary.
  std::filesystem::path library_dir() const;
  // assets/Libraries: the default parent of new libraries.
  std::filesystem::path libraries_root() const { return ctx_.paths.assets_dir / "Libraries"; }
  // Today's local date, 2025-03-05.
  static std::string default_library_name();
  // "PVL{id}_{safe name}" ("library" when the name leaves nothing).
  static std::string pvl_folder_name(std::int64_t library_id, std::string_view name);
  // Fresh connection: every library with its statistics and whether its folder is reachable.
  std::vector<LibraryInfo> list_libraries() const;
  std::optional<LibraryInfo> get_library(std::int64_t library_id);
  // Registers a library and creates its folder (the last folder only, under an existing
  // location). Throws std::invalid_argument for an unknown strategy and
  // library::LibraryError for a location that does not exist or lies inside a library.
  std::int64_t create_library(const std::string& name = {}, const std::string& location = {},
                              const std::string& strategy = "type_year_month", bool dedupe = true);
  // Fresh connection: items and bytes, and for a library its folder and options.
  LibraryStats library_stats(std::optional<std::int64_t> library_id = std::nullopt) const;
  // Fresh connection: the build estimate over the whole inventory (its to_copy is the number
  // of new files).
  library::LibraryPlan library_estimate(
      std::optional<std::int64_t> library_id = std::nullopt) const;
  std::int64_t library_new_count(std::optional<std::int64_t> library_id = std::nullopt) const;
  // Reveals the library's folder (created when missing under an existing parent).
  bool open_library(std::optional<std::int64_t> library_id = std::nullopt);
  std::vector<LibraryEvent> library_events(std::int64_t limit = 25) const;
  // Job "library": forgets the library and, with remove_files, removes its indexed copies,
  // their sidecars and the folders left empty (never anything else). False when the library
  // does not exist or a job runs.
  bool start_delete_library(std::int64_t library_id, bool remove_files = false);
  // Why a merge cannot run (a library missing or offline), or nothing.
  std::optional<std::string> merge_preflight(std::int64_t target_id,
                                             const std::vector<std::int64_t>& source_ids);
  LibraryPage browse_library(const LibraryBrowseRequest& request) const;
  // Job "library": optional re-layout into new_strategy, then a build. False when the
  // library does not exist or a job runs.
  bool start_build_library(std::optional<std::int64_t> library_id = std::nullopt,
                           std::optional<std::string> new_strategy = std::nullopt,
                           std::vector<std::int64_t> drive_ids = {},
                           std::vector<std::string> categories = {});
  // Job "library": optional re-layout of the target, then the merge of the sources.
  bool start_merge_libraries(std::int64_t target_id, std::vector<std::int64_t> source_ids,
                             bool dedupe = true,
                             std::optional<std::string> new_strategy = std::nullopt);
  // Sets library_use_sidecars and saves.
  void set_library_sidecars(bool on);
  // Registers an older single library as PVL1 when nothing is registered (start-up).
  void _adopt_legacy_library();
  // The lowest registered id; registers one at library_dir when there is none.
  std::int64_t _primary_library_id();
  // Every library folder known (registered paths and library_dir).
  std::vector<std::filesystem::path> _library_folders(db::RepositoryBundle& repos) const;

  // --- job control --------------------------------------------------------------------------
  JobState job_state() const { return jobs_->snapshot(); }
  void cancel_job() { jobs_->request_cancel(); }
  void toggle_pause();
  bool is_paused() const { return jobs_->is_paused(); }
  // Hard stop with the runner's default wait; returns whether the worker stopped.
  bool force_stop_job() { return jobs_->force_reset(); }
  bool job_needs_restart() const { return jobs_->needs_restart(); }

  // --- scans --------------------------------------------------------------------------------

  // Job "scan" of one drive; `include_paths` limits it to folders inside the root.
  bool start_scan(std::int64_t drive_id, const std::string& root, const std::string& label,
                  bool incremental = true, std::vector<std::string> include_paths = {});
  // Job "scan" over several drives back to back, then one analysis. False without starting
  // anything when `targets` is empty.
  bool start_scan_many(std::vector<ScanTarget> targets);

  // "Scan complete" / "Scanned {n} folders", plus the skipped online-only count when above 0,
  // and the folders that could not be read (their known files kept as they were), naming the
  // first of them.
  static std::string _scan_done_message(std::int64_t folder_count, std::int64_t skipped_cloud,
                                        std::int64_t unreadable_folders = 0,
                                        const std::string& first_unreadable = {});
  // Maps a scanner progress record into the job state (one atomic update).
  static void _apply_scan_progress(SharedJobState& state, const inventory::ScanProgress& p,
                                   std::string_view prefix = {});

 private:
  const platform::Volumes& volumes() const;
  void _mark_orphaned_scans();

  AppContext ctx_;
  ServiceEnvironment env_;
  std::optional<FileLock> inventory_lock_;
  mutable std::recursive_mutex main_mu_;  // serialises every statement on db_
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::RepositoryBundle> repos_;
  std::unique_ptr<analysis::AnalysisEngine> analysis_;
  std::unique_ptr<JobManager> jobs_;
  std::shared_ptr<CompareSession> compare_ = std::make_shared<CompareSession>();
  // The last clean-up report path, shared with the jobs that write it: a job body holds
  // the slot itself, never the service, which may be gone before the job ends.
  struct ReportSlot {
    std::mutex mu;
    std::optional<std::filesystem::path> path;
    void set(std::optional<std::filesystem::path> p) {
      std::lock_guard<std::mutex> lock(mu);
      path = std::move(p);
    }
    std::optional<std::filesystem::path> get() {
      std::lock_guard<std::mutex> lock(mu);
      return path;
    }
  };
  std::shared_ptr<ReportSlot> last_report_ = std::make_shared<ReportSlot>();
  std::shared_ptr<CoverageSlot> coverage_ = std::make_shared<CoverageSlot>();
};

// Formats an integer with a comma between groups of three digits: 1234567 -> "1,234,567".
std::string group_digits(std::int64_t n);

}  // namespace pilvar::services

// PilvarService: location roles, backup coverage and synchronisation.
#include <fmt/format.h>

#include <filesystem>

#include "pilvar/backup/offsite_index.h"
#include "pilvar/inventory/scanner.h"
#include "pilvar/platform/location_check.h"
#include "pilvar/services/app_service.h"
#include "pilvar/util/resources.h"
#include "pilvar/util/user_paths.h"

namespace pilvar::services {

namespace fs = std::filesystem;

namespace {

// A configured path wins after expand_user; an empty setting falls back to a fixed location under
// the home directory. Sync plans, coverage runs and the public accessor resolve the path here, so
// they agree on which manifest is meant.
fs::path manifest_path_of(const Settings& settings) {
  const std::string configured = settings.offsite_manifest_path();
  if (!configured.empty()) return expand_user(configured);
  return fs::path(expand_user("~")) / "pilvar-backup-staging" / "offsite-manifest.json";
}

// Drives without an id are left out, because both the plan entry and the file count are keyed by
// it. Each remaining drive costs one count query.
std::vector<backup::PlanDrive> plan_drives(db::RepositoryBundle& repos) {
  std::vector<backup::PlanDrive> out;
  for (const db::Drive& d : repos.drives.list_all()) {
    if (!d.id) continue;
    db::FileFilters filters;
    filters.drive_id = *d.id;
    out.push_back({*d.id, d.label, d.mount_path, d.volume_uuid, d.identity_hash,
                   repos.files.count(filters)});
  }
  return out;
}

// Takes its inputs as arguments instead of reading the service, so the preview in sync_plan and
// the background sync job build their plans the same way. The manifest path is filled in
// afterwards because build_plan is not given it.
backup::SyncPlan make_plan(db::RepositoryBundle& repos, const Settings& settings,
                           const std::optional<std::string>& script,
                           const platform::Volumes& volumes) {
  backup::SyncPlan plan =
      backup::build_plan(plan_drives(repos), settings.location_roles(), script, volumes);
  plan.manifest_path = manifest_path_of(settings).string();
  return plan;
}

// The percentage is rounded to a whole number, so 99.6 is shown as "100%" even though some files
// are not covered. Which percentage is used depends on whether the report tracked offsite copies.
std::string coverage_message(const backup::CoverageReport& r) {
  std::string text = r.offsite_tracked
                         ? fmt::format("{:.0f}% fully protected", r.protected_percent())
                         : fmt::format("{:.0f}% backed up onsite", r.percent());
  if (r.offsite_malformed > 0) {
    text += fmt::format(" \u00b7 {} manifest entries skipped", group_digits(r.offsite_malformed));
  }
  return text;
}

}  // namespace

backup::LocationRole PilvarService::location_role(std::int64_t drive_id) const {
  return backup::role_of(settings().location_roles(), drive_id);
}

// The role text is parsed before anything is written, so an unrecognised role returns false and
// leaves the settings untouched. An accepted one is merged into the current role map and saved at
// once.
bool PilvarService::set_location_role(std::int64_t drive_id, const std::string& role) {
  const std::optional<backup::LocationRole> parsed = backup::parse_location_role(role);
  if (!parsed) return false;
  settings().set_location_roles(backup::with_role(settings().location_roles(), drive_id, *parsed));
  settings().save();
  return true;
}

fs::path PilvarService::offsite_manifest_path() const { return manifest_path_of(settings()); }

// Returns shared ownership of a const report, so a caller can keep reading it while a later
// coverage run puts a new one in the slot.
std::shared_ptr<const backup::CoverageReport> PilvarService::last_coverage() const {
  return coverage_->get();
}

std::optional<std::string> PilvarService::_offsite_script() const {
  std::error_code ec;
  const std::string configured = settings().offsite_sync_script();
  // A configured script excludes the bundled one: if its path is not a regular file the result is
  // nullopt, with no fallback. The error_code overload turns a failed lookup into "not found"
  // instead of an exception.
  if (!configured.empty()) {
    const std::string p = expand_user(configured);
    return fs::is_regular_file(p, ec) ? std::optional<std::string>(p) : std::nullopt;
  }
  const fs::path bundled = bundled_path("scripts", "backup_offsite.sh");
  if (fs::is_regular_file(bundled, ec)) return fs::absolute(bundled, ec).string();
  return std::nullopt;
}

backup::SyncPlan PilvarService::sync_plan() {
  const std::optional<std::string> script = _offsite_script();
  return with_repos([&](db::RepositoryBundle& repos) {
    return make_plan(repos, settings(), script, volumes());
  });
}

// Works only from its arguments, which lets background jobs call it without holding the service.
// It sorts drives by role, runs the engine and publishes the report in the slot.
std::shared_ptr<const backup::CoverageReport> PilvarService::_compute_coverage(
    db::RepositoryBundle& repos, const AppContext& ctx, CoverageSlot& slot,
    const backup::ProgressFn& on_progress, const backup::CancelFn& should_cancel) {
  const fs::path manifest = manifest_path_of(*ctx.settings);
  std::optional<backup::OffsiteIndex> index;
  std::error_code ec;
  // Without a manifest the index stays empty and the engine receives a null pointer in its place.
  if (fs::exists(manifest, ec)) index = backup::OffsiteIndex::from_manifest(manifest);
  const LocationRoles roles = ctx.settings->location_roles();
  std::vector<std::int64_t> masters, backups;
  for (const db::Drive& d : repos.drives.list_all()) {
    if (!d.id) continue;
    const backup::LocationRole role = backup::role_of(roles, *d.id);
    // A drive with any other role enters neither list, so it is passed to the engine neither as a
    // source nor as a backup.
    if (role == backup::LocationRole::master) masters.push_back(*d.id);
    if (role == backup::LocationRole::onsite_backup) backups.push_back(*d.id);
  }
  backup::CoverageEngine engine(repos, ctx.settings->snapshot());
  auto report = std::make_shared<const backup::CoverageReport>(engine.onsite_coverage(
      masters, backups, index ? &*index : nullptr, backup::DEFAULT_GAP_LIMIT, on_progress,
      should_cancel));
  // The commit comes before publishing: if it throws, the slot keeps the previous report. A
  // cancelled run also reaches this point, so readers of the slot must check the report's
  // cancelled flag.
  repos.db.commit();
  slot.set(report);
  return report;
}

bool PilvarService::start_backup_coverage() {
  // The job captures copies of the context and slot, not this, and builds its repositories on the
  // database handed to it.
  return jobs_->start("coverage", "Checking backup coverage",
                      [ctx = ctx_, slot = coverage_](db::Database& database,
                                                     SharedJobState& state, const StopTest& stop) {
                        db::RepositoryBundle repos(database);
                        state.set_phase("coverage");
                        const auto report = _compute_coverage(
                            repos, ctx, *slot,
                            [&state](std::int64_t done, std::int64_t total) {
                              state.update([&](JobState& s) {
                                s.done_units = done;
                                s.total_units = total;
                                s.message = "Checking " + group_digits(done) + "/" +
                                            group_digits(total) + " files";
                              });
                            },
                            stop);
                        // A stopped run has no meaningful percentage, so the message says
                        // incomplete instead.
                        state.set_message(report->cancelled
                                              ? std::string("Stopped \u00b7 coverage incomplete")
                                              : coverage_message(*report));
                      });
}

bool PilvarService::start_synchronize(bool dry_run) {
  const std::optional<std::string> script = _offsite_script();
  // The job keeps this raw pointer, so the Volumes object must outlive it. The script is also
  // resolved here, before the job starts, while the plan is built inside the job from the drives
  // and roles current at that time.
  const platform::Volumes* vols = &volumes();
  return jobs_->start(
      "sync", "Synchronizing backups",
      [ctx = ctx_, slot = coverage_, script, vols, dry_run](
          db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        state.set_phase("sync");
        const backup::SyncPlan plan = make_plan(repos, *ctx.settings, script, *vols);
        backup::SyncCallbacks cb;
        cb.message = [&state](const std::string& m) { state.set_message(m); };
        cb.progress = [&state](std::int64_t done, std::int64_t total) {
          state.set_progress(done, total);
        };
        cb.cancelled = stop;
        const backup::SyncOutcome outcome = backup::run_sync(plan, dry_run, cb, *vols);
        // Every mirror that wrote, failed or was refused is on record.
        if (!dry_run) {
          for (const backup::PairResult& p : outcome.pairs) {
            repos.file_actions.record("mirror", std::nullopt, std::nullopt, p.src, p.dest, 0,
                                      p.status, p.reason);
          }
          repos.db.commit();
        }
        // Stopping here skips the rescan and the coverage run, so the slot keeps its earlier
        // report.
        if (outcome.cancelled) {
          state.set_message("Stopped");
          return;
        }
        // Refused and failed mirrors make the command line's status a failure.
        state.update([&outcome](JobState& s) {
          // Set before the dry-run exit, so a preview that finds problems also counts as failed
          // items.
          s.failed_items = static_cast<std::int64_t>(outcome.problems.size());
        });
        if (dry_run) {
          state.set_message(backup::sync_final_message(outcome, true));
          return;
        }
        state.set_phase("coverage");
        state.set_message("Re-checking coverage\u2026");
        // New copies count and deleted ones do not: the onsite location is walked again.
        if (plan.onsite_drive_id && plan.onsite_root &&
            platform::location_state(*plan.onsite_root, plan.onsite_volume_uuid, *vols) ==
                platform::LocationState::online) {
          // The drive row is looked up again because the scan needs its label; if it is gone, the
          // scan is skipped.
          if (const auto drive = repos.drives.get(*plan.onsite_drive_id)) {
            inventory::Scanner scanner(repos, *ctx.settings);
            inventory::ScanOptions options;
            options.incremental = true;
            scanner.scan(*plan.onsite_root, *plan.onsite_drive_id, drive->label, options);
          }
        }
        // Must follow the scan, since coverage is computed from the repositories the scan updates.
        // It also runs when the scan was skipped, then using the file records already stored.
        _compute_coverage(repos, ctx, *slot);
        state.set_message(backup::sync_final_message(outcome, false));
      });
}

}  // namespace pilvar::services

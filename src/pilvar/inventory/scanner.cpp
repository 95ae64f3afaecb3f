#include "pilvar/inventory/scanner.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include "pilvar/database/background_checkpoint.h"
#include "pilvar/database/deferred_indexes.h"
#include "pilvar/inventory/scan_changes.h"
#include "pilvar/inventory/scan_passes.h"
#include "pilvar/inventory/scan_scope.h"
#include "pilvar/util/log.h"

namespace pilvar::inventory {

namespace {

const Logger& scan_log() {
  return get_logger("inventory.scanner");
}

constexpr const char* STATUS_COMPLETED = "completed";

// Listing and status calls scale with cores until the directory cache's locks contend.
unsigned counting_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}
constexpr const char* STATUS_FAILED = "failed";
constexpr const char* STATUS_INTERRUPTED = "interrupted";
constexpr const char* UNREADABLE_ROOT = "scan root unreadable \u2014 inventory left unchanged";

// One scan session from its creation to its end.
class ScanSessionRun {
 public:
  ScanSessionRun(db::RepositoryBundle& repos, platform::FileSystem& fs,
                 const platform::FileSystemKinds& kinds, const SettingsData& cfg,
                 ScanProgress& progress, const ScanOptions& options, std::int64_t drive_id,
                 std::string root, std::vector<WalkRoot> roots, bool incremental,
                 db::DeferredFileIndexes& indexes)
      : repos_(repos),
        fs_(fs),
        kinds_(kinds),
        cfg_(cfg),
        p_(progress),
        ctx_{cfg, progress, options.progress, options.cancel},
        drive_id_(drive_id),
        root_(std::move(root)),
        roots_(std::move(roots)),
        incremental_(incremental),
        partial_(!options.include_paths.empty()),
        indexes_(indexes) {}

  void run();

 private:
  void end(const char* status, const std::optional<std::string>& error = std::nullopt) {
    repos_.scans.finish(p_.scan_id, status, error);  // commits the folder rows written so far
    p_.status = status;
    p_.done = true;
    ctx_.report();
  }
  void step(const char* label) {
    p_.current_path = label;
    ctx_.report();
  }
  // `any_new`: the walk wrote a path without a prior signature; without one, no row can
  // carry this scan as its first, and they are not looked for.
  void record_changes(std::vector<db::FileChange> modified,
                      const std::vector<db::FileBrief>& absent, bool any_new);

  db::RepositoryBundle& repos_;
  platform::FileSystem& fs_;
  const platform::FileSystemKinds& kinds_;
  const SettingsData& cfg_;
  ScanProgress& p_;
  detail::ScanContext ctx_;
  const std::int64_t drive_id_;
  const std::string root_;
  const std::vector<WalkRoot> roots_;
  const bool incremental_, partial_;
  db::DeferredFileIndexes& indexes_;
};

void ScanSessionRun::run() {
  // A scan is a long run of batch commits: the log is copied back on a helper thread.
  const db::BackgroundCheckpoint checkpoints(repos_.db);
  p_.phase = "counting";
  auto count = [&] {
    detail::CountingPass(fs_, cfg_.follow_symlinks, ctx_, counting_threads()).run(roots_);
  };
  // Every known path of the drive, present or absent; loaded once. The counting pass only
  // reads the file system and the load only reads the database, so an incremental scan
  // does both side by side; the load's result is used only after the pass, as if it had
  // been loaded then.
  db::SignatureMap prior;
  if (incremental_) {
    std::future<void> counted = std::async(std::launch::async, count);
    try {
      prior = repos_.files.existing_signatures(drive_id_);
    } catch (...) {
      counted.wait();
      throw;
    }
    counted.get();
  } else {
    count();
  }
  if (ctx_.cancelled()) return end(STATUS_INTERRUPTED);

  p_.phase = "scanning";
  ctx_.report();
  const bool first_scan = prior.empty();
  const std::unordered_set<std::string> exclusions = exclusion_set(cfg_.excluded_paths);

  detail::MainPass pass(ctx_, repos_, drive_id_, p_.scan_id, incremental_ ? &prior : nullptr);
  {
    // Listing and status calls run on a helper thread, a few directories ahead.
    detail::WalkPrefetch prefetch(fs_, kinds_, cfg_.follow_symlinks, roots_, ctx_.ignore,
                                  exclusions);
    while (const detail::WalkedDir* dir = prefetch.next()) {
      if (dir->error) {
        pass.walk_error(*dir);
      } else if (!pass.visit(*dir)) {
        break;
      }
    }
  }
  // Rows still in the batch and unchanged ids not yet marked are dropped on purpose: an
  // interrupted scan records only what it flushed.
  if (pass.interrupted()) return end(STATUS_INTERRUPTED);
  pass.flush_all();
  const db::IdList unseen = pass.unseen_present_ids();
  prior = db::SignatureMap();  // the largest structure of the scan; not needed any more

  p_.phase = "finalizing";
  step("wrapping up");
  indexes_.finish();  // before anything reads the rows back
  if (incremental_) {
    if (p_.folders_seen == 0) {
      // Nothing could be listed (missing, unmounted, no permission): flagging the drive's
      // files absent now would empty its inventory.
      std::string error = UNREADABLE_ROOT;
      if (pass.walk_errors() > 0) error += " (" + pass.first_walk_error() + ")";
      end(STATUS_FAILED, error);
      scan_log().error("scan root unreadable; skipped absent-marking to protect the inventory",
                       {{"drive_id", drive_id_}, {"root", root_}, {"errors", pass.walk_errors()}});
      return;
    }
    step("checking for removed files");
    std::optional<std::vector<std::string>> prefixes;
    if (partial_) {
      prefixes.emplace();
      for (const WalkRoot& r : roots_) prefixes->push_back(r.prefix);
    }
    // Only rows the walk did not meet can be stale, and the walk knows which those are, so
    // the drive's rows are not read back. After a first scan there are none.
    std::vector<db::FileBrief> absent;
    if (!unseen.empty()) {
      absent = repos_.files.mark_absent_among(drive_id_, p_.scan_id, prefixes, unseen);
    }
    if (!absent.empty()) {
      scan_log().info("files no longer present",
                      {{"count", absent.size()}, {"drive_id", drive_id_}});
    }
    step("recording changes");
    // A first scan would list every file as added: twice the writes, no information.
    if (!first_scan) record_changes(pass.take_modified(), absent, pass.new_paths() > 0);
  }
  step("updating folder statistics");
  repos_.folders.recompute_stats(drive_id_);

  repos_.scans.update_progress(p_.scan_id, p_.files_seen, p_.folders_seen, p_.bytes_seen);
  repos_.scans.finish(p_.scan_id, STATUS_COMPLETED);
  repos_.drives.set_last_scan(drive_id_, p_.scan_id);
  p_.status = STATUS_COMPLETED;
  p_.done = true;
  scan_log().info("scan complete", {{"scan_id", p_.scan_id},
                                    {"files", p_.files_seen},
                                    {"folders", p_.folders_seen},
                                    {"bytes", p_.bytes_seen},
                                    {"skipped", p_.skipped_unchanged},
                                    {"cloud_skipped", p_.skipped_cloud},
                                    {"unreadable_folders", p_.unreadable_folders}});
}

void ScanSessionRun::record_changes(std::vector<db::FileChange> modified,
                                    const std::vector<db::FileBrief>& absent, bool any_new) {
  const std::vector<db::FileBrief> added =
      any_new ? repos_.files.added_in_scan(drive_id_, p_.scan_id) : std::vector<db::FileBrief>{};
  const std::vector<db::FileChange> entries =
      build_change_list(std::move(modified), added, absent, cfg_.retention_limit);
  repos_.changes.record(p_.scan_id, entries);
  repos_.db.commit();
}

}  // namespace

ScanProgress Scanner::scan(const std::string& root, std::int64_t drive_id,
                           const std::string& drive_label, const ScanOptions& options) {
  ScanProgress progress;
  progress.drive_label = drive_label;
  auto report = [&] {
    if (options.progress) options.progress(progress);
  };
  try {
    const SettingsData cfg = settings_.snapshot();
    const std::string root_path = resolve_scan_path(root);
    std::vector<WalkRoot> roots = resolve_scope(root_path, options.include_paths, fs_);
    const bool partial = !options.include_paths.empty();
    const std::string type = partial ? "partial" : options.incremental ? "incremental" : "full";
    const db::ScanSession session = repos_.scans.create(
        drive_id, root_path, type, partial ? std::optional(scope_json(roots)) : std::nullopt);
    progress.scan_id = session.id.value_or(0);
    // The first load of an empty inventory builds the size indexes once, at its end. Held
    // out here, so that a failed scan has rolled back its half-written batch before they
    // are built.
    db::DeferredFileIndexes indexes(repos_.db);

    try {
      ScanSessionRun(repos_, fs_, kinds_, cfg, progress, options, drive_id, root_path,
                     std::move(roots), options.incremental, indexes)
          .run();
    } catch (const std::exception& e) {
      scan_log().exception("scan failed", e, {{"scan_id", progress.scan_id}});
      try {
        // Drop a half-written batch; the session row records what went wrong.
        repos_.db.rollback();
        repos_.scans.finish(progress.scan_id, STATUS_FAILED, std::string(e.what()));
      } catch (const std::exception&) {
        // The database itself failed; the original error is the one to report.
      }
      throw;
    }
  } catch (...) {
    progress.done = true;
    if (progress.status == "running") progress.status = STATUS_FAILED;
    report();
    throw;
  }
  report();
  return progress;
}

}  // namespace pilvar::inventory

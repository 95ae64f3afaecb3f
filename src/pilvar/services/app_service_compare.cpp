// The A~B comparison and its reconciliation: rescans and comparisons on fresh connections
// (the Compare screen's runs on a thread of their own), and the copy jobs. Every copy into
// a user's folder happens inside the reconcile engine, on the job's connection.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "pilvar/compare/engine.h"
#include "pilvar/compare/reconcile.h"
#include "pilvar/inventory/scanner.h"
#include "pilvar/recommendations/engine.h"
#include "pilvar/services/app_service.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/log.h"

namespace pilvar::services {

namespace fs = std::filesystem;
using compare::ABResult;
using compare::ReconcileEngine;
using compare::ReconcileMode;
using compare::ReconcilePlan;
using compare::ReconcileResult;

namespace {

using ProgressCb = std::function<void(std::int64_t, std::int64_t)>;
using CancelCb = std::function<bool()>;

// Scans each listed drive over a connection of its own, so a worker thread can call it without
// touching the service's main one. A drive that is unknown, has no mount path or whose path is not
// a directory right now is passed over without an error, and the later steps work with the
// inventory rows it already has.
void rescan(const AppContext& ctx, const std::vector<std::int64_t>& drive_ids,
            const CancelCb& cancel, const std::function<void(const std::string&)>& on_drive) {
  db::Database database(ctx.paths.database_path);
  db::RepositoryBundle repos(database);
  std::set<std::int64_t> seen;
  for (std::int64_t id : drive_ids) {
    // Looked at between drives; the same callback goes into the scan options, so a stop request
    // also reaches a scan in progress.
    if (cancel && cancel()) break;
    // A repeated id fails to insert, so {5, 5, 7} scans drive 5 once.
    if (!seen.insert(id).second) continue;
    const std::optional<db::Drive> drive = repos.drives.get(id);
    if (!drive || !drive->mount_path || drive->mount_path->empty()) continue;
    // The error_code overload makes an unreachable mount read as "not a directory" instead of
    // throwing and ending the whole rescan.
    std::error_code ec;
    if (!fs::is_directory(*drive->mount_path, ec)) continue;
    // The callback may be empty, as it is when rescan_for_compare calls.
    if (on_drive) on_drive(drive->label);
    inventory::Scanner scanner(repos, *ctx.settings);
    inventory::ScanOptions options;
    options.incremental = true;
    options.cancel = cancel;
    scanner.scan(*drive->mount_path, id, drive->label, options);
  }
  database.close();
}

// Blocks until the comparison ends or is cancelled. A cancelled run still returns a result, with
// its cancelled flag set, so the caller must look at that flag before relying on the lists.
ABResult run_compare(const AppContext& ctx, const std::vector<std::int64_t>& a_ids,
                     const std::vector<std::int64_t>& b_ids, const ProgressCb& on_progress,
                     const CancelCb& cancel) {
  db::Database database(ctx.paths.database_path);
  // The comparison reads through the mapped file and writes hashes in short bursts, so a
  // small page cache serves it as well as the default one, at a quarter of the memory.
  database.execute_script("PRAGMA cache_size=-16384;");
  db::RepositoryBundle repos(database);
  ABResult result =
      compare::ABComparer(repos, ctx.settings->snapshot()).compare(a_ids, b_ids, on_progress, cancel);
  database.close();
  return result;
}

// Gives the job's display label. one_off has no direction to name, so it leaves the switch and
// takes the general text at the end.
std::string reconcile_label(ReconcileMode mode) {
  switch (mode) {
    case ReconcileMode::fill_a:
      return "Filling A from B";
    case ReconcileMode::fill_b:
      return "Filling B from A";
    case ReconcileMode::both:
      return "Making A and B match";
    case ReconcileMode::one_off:
      break;
  }
  return "Reconciling A~B";
}

// Runs a plan inside a job and leaves its outcome in the job's message.
void run_plan(db::RepositoryBundle& repos, const AppContext& ctx, const ReconcilePlan& plan,
              SharedJobState& state, const StopTest& stop, bool mention_skipped) {
  // The counters are reset and the plan's total set before the engine starts, so progress is
  // measured against this plan from the first moment.
  state.update([&](JobState& s) {
    s.phase = "copying";
    s.done_units = 0;
    s.total_units = plan.total();
  });
  // The copy buffer has a floor of 65536 bytes: a setting of 4096 is raised to it, while 1048576
  // passes through. The maximum is taken on signed values before the cast, because a negative
  // setting cast first would become an enormous size.
  ReconcileEngine engine(repos, ctx.paths.reports_dir, compare::real_copy_file_system(), nullptr,
                         static_cast<std::size_t>(std::max<std::int64_t>(
                             ctx.settings->hash_read_size(), 1 << 16)));
  const ReconcileResult result = engine.apply(
      plan,
      [&state](std::int64_t done, std::int64_t total) {
        state.update([&](JobState& s) {
          s.done_units = done;
          s.total_units = total;
          s.message = fmt::format("Copying {}/{} files", done, total);
        });
      },
      stop);
  // These steps also follow a cancelled or stopped run that returned normally, since files copied
  // before the stop already change the backup coverage.
  state.set_message("Refreshing backup coverage\u2026");
  recommendations::RecommendationEngine(repos).generate();
  PilvarService::_apply_retention(repos, ctx);

  // The message is built up from its parts, and zero counts are left out. With 12 copied, 3
  // skipped and 1 failed it gives the copied count and size, then "3 skipped" and "1 failed".
  std::string message = fmt::format("Copied {} file(s) \u00b7 {}", group_digits(result.copied),
                                    human_size(result.copied_bytes));
  if (mention_skipped && result.skipped > 0) message += fmt::format(" \u00b7 {} skipped", result.skipped);
  if (!result.changed_sources.empty()) {
    message += fmt::format(" ({} changed since the comparison)", result.changed_sources.size());
  }
  if (result.failed > 0) message += fmt::format(" \u00b7 {} failed", result.failed);
  if (result.report_path) message += " \u00b7 report saved";
  // Prefixed last, so a cancelled job still reports what it managed to copy.
  if (result.cancelled) message = "Stopped \u2014 " + message;
  // A stop reason is written to the error field as well as the message, which marks the job as
  // failed and not merely finished. Both are set in one update, and the return keeps the plain
  // message path from running.
  if (result.stopped_reason) {
    message += " \u2014 " + *result.stopped_reason;
    state.update([&](JobState& s) {
      s.error = *result.stopped_reason;
      s.message = message;
    });
    return;
  }
  state.set_message(message);
}

}  // namespace

// Runs on the caller's thread and reports no drive names.
void PilvarService::rescan_for_compare(const std::vector<std::int64_t>& drive_ids,
                                       const std::function<bool()>& should_cancel) const {
  rescan(ctx_, drive_ids, should_cancel, {});
}

// Runs on the caller's thread and hands the result straight back. Unlike start_compare, it neither
// reads nor replaces the comparison held in compare_.
ABResult PilvarService::compare_ab(const std::vector<std::int64_t>& a_ids,
                                   const std::vector<std::int64_t>& b_ids,
                                   const std::function<void(std::int64_t, std::int64_t)>& on_progress,
                                   const std::function<bool()>& should_cancel) const {
  return run_compare(ctx_, a_ids, b_ids, on_progress, should_cancel);
}

// The mode is parsed before the repositories are opened, so an unknown one throws
// std::invalid_argument without involving the database. Planning gets no reports directory,
// because only run_plan's engine applies a plan.
ReconcilePlan PilvarService::plan_reconcile(const ABResult& result, const std::string& mode) {
  const ReconcileMode parsed = compare::parse_reconcile_mode(mode);
  return with_repos([&](db::RepositoryBundle& repos) {
    return ReconcileEngine(repos, std::nullopt).plan(result, parsed);
  });
}

// Parses the mode here only to choose a label. A bad mode is swallowed and parsed again inside the
// job, so the caller sees a job that ends with an error and not an exception.
bool PilvarService::start_reconcile(ABResult result, const std::string& mode) {
  std::optional<ReconcileMode> parsed;
  try {
    parsed = compare::parse_reconcile_mode(mode);
  } catch (const std::invalid_argument&) {
  }
  const std::string label = parsed ? reconcile_label(*parsed) : "Reconciling A~B";
  // The job outlives this call, so the lambda owns its context, result and mode and holds no
  // pointer to the service.
  return jobs_->start(
      "reconcile", label,
      [ctx = ctx_, result = std::move(result), mode](db::Database& database, SharedJobState& state,
                                                     const StopTest& stop) {
        db::RepositoryBundle repos(database);
        // A bad mode or side ends the job with the planning error.
        const ReconcilePlan plan =
            ReconcileEngine(repos, std::nullopt).plan(result, compare::parse_reconcile_mode(mode));
        run_plan(repos, ctx, plan, state, stop, true);
      });
}

// Builds a one_off plan directly from file ids, with no comparison behind it. Without conflict_ids
// every file gets the tag; with them, only the listed files do. For files {4, 9} and conflict_ids
// {9}, file 4 goes with an empty tag and file 9 with the given one.
bool PilvarService::start_copy_files(std::vector<std::int64_t> file_ids, std::int64_t dest_drive_id,
                                     std::string tag, std::string direction,
                                     std::optional<std::vector<std::int64_t>> conflict_ids) {
  // Must be formatted before file_ids is moved into the lambda. It counts the requested ids, so it
  // can exceed the number of operations planned.
  const std::string label = fmt::format("Copying {} file(s)", file_ids.size());
  return jobs_->start(
      "reconcile", label,
      [ctx = ctx_, ids = std::move(file_ids), dest_drive_id, tag = std::move(tag),
       direction = std::move(direction), conflict_ids = std::move(conflict_ids)](
          db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        ReconcilePlan plan;
        plan.mode = ReconcileMode::one_off;
        for (std::int64_t id : ids) {
          const std::optional<db::FileRecord> row = repos.files.get(id);
          // Files that left the inventory, or are marked as absent, between the request and the
          // job are dropped without an error.
          if (!row || !row->is_present) continue;
          const bool tagged =
              !conflict_ids ||
              std::find(conflict_ids->begin(), conflict_ids->end(), id) != conflict_ids->end();
          // The file keeps its relative path, so it is aimed at the same place below the
          // destination drive's root.
          plan.ops.push_back(compare::ReconcileOp{compare::ABFile::of(*row), dest_drive_id,
                                                  row->relative_path, tagged ? tag : "",
                                                  direction});
        }
        run_plan(repos, ctx, plan, state, stop, false);
      });
}

// Returns once the thread is launched; the outcome arrives through the compare session. Each
// session call from the thread carries the generation handed out by begin, which ties progress,
// result and failure to this run.
bool PilvarService::start_compare(std::int64_t a_id, std::int64_t b_id, bool rescan_first) {
  if (jobs_->is_busy()) return false;
  const std::optional<std::int64_t> generation = compare_->begin(a_id, b_id, !rescan_first);
  if (!generation) return false;
  // Detached, so nothing joins it: it captures copies and no service pointer, and the helpers it
  // calls open their own connections.
  std::thread([session = compare_, ctx = ctx_, gen = *generation, a_id, b_id, rescan_first] {
    const CancelCb stop = [&session, gen] { return session->should_stop(gen); };
    // An exception that escaped a thread function would terminate the process, so failures are
    // turned into a failed session here.
    try {
      if (rescan_first) {
        rescan(ctx, {a_id, b_id}, stop, [&](const std::string& label) {
          session->progress(gen, fmt::format("Rescanning {}\u2026", label), 0, 0);
        });
      }
      auto result = std::make_shared<ABResult>(run_compare(
          ctx, {a_id}, {b_id},
          [&](std::int64_t done, std::int64_t total) {
            session->progress(gen,
                              fmt::format("Comparing by content: {}/{} files", group_digits(done),
                                          group_digits(total)),
                              done, total);
          },
          stop));
      // A cancelled comparison is incomplete, so it is reported as a failure and never stored as a
      // result to copy from.
      if (result->cancelled) {
        session->fail(gen, "The comparison was stopped.");
        return;
      }
      session->finish(gen, std::move(result));
    } catch (const std::exception& e) {
      get_logger("services.app").warning("compare failed", {{"error", e.what()}});
      session->fail(gen, e.what());
    }
  }).detach();
  return true;
}

namespace {

// The held result, fresh and of that generation; std::invalid_argument otherwise.
std::shared_ptr<const ABResult> fresh_result(const CompareSnapshot& snap, std::int64_t generation) {
  // A running comparison is reported first, then a missing or different generation, then a dirty
  // result, so the user reads the message that fits the most basic obstacle.
  if (snap.running) throw std::invalid_argument("A comparison is still running.");
  if (!snap.result || snap.generation != generation) {
    throw std::invalid_argument("That comparison is no longer current \u2014 compare again first.");
  }
  if (snap.dirty) {
    throw std::invalid_argument(
        "Files were copied since this comparison \u2014 press Refresh to compare again first.");
  }
  return snap.result;
}

}  // namespace

// Plans once here so that an empty plan or a bad mode reaches the caller as an exception at once.
// The job then plans again on its own connection, from its own copy of the result.
bool PilvarService::start_compare_reconcile(const std::string& mode, std::int64_t generation) {
  const std::shared_ptr<const ABResult> result = fresh_result(compare_->snapshot(), generation);
  if (plan_reconcile(*result, mode).ops.empty()) {
    throw std::invalid_argument("Nothing to copy for that option.");
  }
  if (!start_reconcile(*result, mode)) return false;
  // Marked only after the job was accepted: a refused start leaves the result usable, while an
  // accepted one blocks further copies until a new comparison.
  compare_->mark_dirty();
  return true;
}

// Filters the requested ids against the held result. With side "a", a_only {1, 2}, a conflict
// whose A file is 5 and a request of {2, 5, 5, 8}, it copies {2, 5} and tags only 5; the 8 is
// ignored.
bool PilvarService::start_compare_copy(const std::string& side,
                                       const std::vector<std::int64_t>& file_ids,
                                       std::int64_t generation) {
  if (side != "a" && side != "b") throw std::invalid_argument("'side' must be \"a\" or \"b\".");
  const std::shared_ptr<const ABResult> result = fresh_result(compare_->snapshot(), generation);
  // The destination below is the single drive of the opposite side, so several folders on either
  // side would leave it ambiguous.
  if (result->a_ids.size() != 1 || result->b_ids.size() != 1) {
    throw std::invalid_argument("reconcile needs exactly one A folder and one B folder");
  }
  const bool from_a = side == "a";
  std::set<std::int64_t> one_sided, conflicted;
  // Entries without a file id cannot be requested by id, so they stay out of both sets.
  for (const compare::ABFile& f : from_a ? result->a_only : result->b_only) {
    if (f.file_id) one_sided.insert(*f.file_id);
  }
  for (const compare::ABConflict& c : result->conflicts) {
    const compare::ABFile& f = from_a ? c.a : c.b;
    if (f.file_id) conflicted.insert(*f.file_id);
  }
  std::vector<std::int64_t> ids, tagged;
  std::set<std::int64_t> taken;
  for (std::int64_t id : file_ids) {
    if (!taken.insert(id).second) continue;  // each file once, however often it was sent
    if (conflicted.count(id)) {
      tagged.push_back(id);
    } else if (!one_sided.count(id)) {
      continue;  // matched, unreadable or not of this side: nothing to copy
    }
    ids.push_back(id);
  }
  if (ids.empty()) throw std::invalid_argument("Tick one or more files to copy first.");
  const std::int64_t dest = from_a ? result->b_ids.front() : result->a_ids.front();
  // The tagged list is passed even when empty. An empty list means no file gets the tag, whereas
  // leaving the argument out would tag them all.
  if (!start_copy_files(std::move(ids), dest, from_a ? compare::TAG_FROM_A : compare::TAG_FROM_B,
                        from_a ? compare::DIRECTION_A_TO_B : compare::DIRECTION_B_TO_A,
                        std::move(tagged))) {
    return false;
  }
  compare_->mark_dirty();
  return true;
}

}  // namespace pilvar::services

// Clean-up of duplicates and of flat file selections, the quarantine (batches, restore,
// purge) and the audit log. Every change to a user's file happens inside the duplicate
// action service, on the job's connection; the reads here only plan.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/engine.h"
#include "pilvar/duplicates/file_moves.h"
#include "pilvar/recommendations/engine.h"
#include "pilvar/services/app_service.h"
#include "pilvar/services/files_cleanup.h"
#include "pilvar/services/row_values.h"
#include "pilvar/util/user_paths.h"

namespace pilvar::services {

namespace fs = std::filesystem;
using duplicates::ActionPlan;
using duplicates::ActionResult;
using duplicates::DuplicateActionService;

namespace {

constexpr const char* REFRESHING = "Refreshing duplicate inventory\u2026";
// The leading spaces are part of the text, because it is appended directly to a finished message.
constexpr const char* REPORT_SAVED = "  \u00b7  report saved";

// Clean-up scopes and the match levels each one acts on.
std::vector<std::string> scope_levels(const std::string& scope) {
  if (scope == duplicates::MATCH_EXACT) return {duplicates::MATCH_EXACT};
  if (scope == duplicates::MATCH_SIMILAR) {
    // Similar assets belong to the similar tier, so this scope takes both levels.
    return {duplicates::MATCH_SIMILAR, duplicates::MATCH_SIMILAR_ASSET};
  }
  if (scope == "both") {
    return {duplicates::MATCH_EXACT, duplicates::MATCH_SIMILAR, duplicates::MATCH_SIMILAR_ASSET};
  }
  // An unknown scope selects no level, so the plan comes out without groups instead of raising an
  // error. "selected" does not reach this point because cleanup_plan handles it first.
  return {};
}

// Shared by the preview and the job, so both choose files by the same rules. For "selected" the
// user's ticks decide, and strategy and basis are not even parsed; for the other scopes an unknown
// strategy or basis throws std::invalid_argument from here.
ActionPlan cleanup_plan(DuplicateActionService& actions, const std::string& scope,
                        const std::string& strategy, const std::string& basis,
                        const std::optional<PilvarService::Selection>& selection) {
  if (scope == "selected") {
    // A missing selection is treated as an empty one.
    return actions.plan_from_selection(selection.value_or(PilvarService::Selection{}));
  }
  return actions.plan_multi(scope_levels(scope), duplicates::parse_keeper_strategy(strategy),
                            duplicates::parse_date_basis(basis));
}

// First half of the job label; start_cleanup adds " duplicates" and start_files_cleanup adds the
// file count. An unknown mode still gets a label, since the mode is only checked later, when the
// plan is applied.
std::string cleanup_label_verb(const std::string& mode) {
  if (mode == "trash") return "Trashing";
  if (mode == "delete") return "Deleting";
  if (mode == "quarantine") return "Quarantining";
  if (mode == "similar") return "Moving to Similar";
  if (mode == "move") return "Moving";
  return "Cleaning up";
}

// Past form of cleanup_label_verb for the closing message, as in "3 deleted". A mode added to one
// of the two needs its line in the other, or it falls back to the general wording.
std::string done_verb(const std::string& mode) {
  if (mode == "trash") return "moved to Trash";
  if (mode == "delete") return "deleted";
  if (mode == "quarantine") return "quarantined";
  if (mode == "similar") return "moved to Similar";
  if (mode == "move") return "moved";
  return "cleaned up";
}

// Gives nullopt when no report was written. The jobs hand the value to last_report_ in both cases,
// not just when there is a path.
std::optional<fs::path> report_path_of(const ActionResult& result) {
  return result.report_path ? std::optional<fs::path>(*result.report_path) : std::nullopt;
}

std::string with_report_suffix(std::string message, const ActionResult& result) {
  if (result.report_path) message += REPORT_SAVED;
  return message;
}

// Builds the callback that turns counts into job progress: with prefix "Cleaning up: " and suffix
// " files", 3 of 12 reads "Cleaning up: 3/12 files". The texts are moved into the callback, but
// state is held by reference, so the callback must not outlive the job that owns it.
duplicates::ProgressFn progress_to(SharedJobState& state, std::string prefix,
                                   bool grouped_digits = false, std::string suffix = "") {
  return [&state, prefix = std::move(prefix), suffix = std::move(suffix), grouped_digits](
             std::int64_t done, std::int64_t total) {
    const std::string text = grouped_digits ? fmt::format("{}{}/{}{}", prefix, group_digits(done),
                                                          group_digits(total), suffix)
                                            : fmt::format("{}{}/{}{}", prefix, done, total, suffix);
    // Counts and text are set in a single update so that they belong to the same step.
    state.update([&](JobState& s) {
      s.done_units = done;
      s.total_units = total;
      s.message = text;
    });
  };
}

// After files were acted on: the stored groups follow the drives again, and so do the
// recommendations.
void refresh_duplicates(db::RepositoryBundle& repos, const SettingsData& settings,
                        SharedJobState& state, const StopTest& stop) {
  state.set_message(REFRESHING);
  // Detection comes first because the recommendations are meant to follow the new groups. The
  // job's stop test is passed on, so a cancel reaches this phase too.
  duplicates::DuplicateEngine(repos, settings).detect(settings.duplicate_scope_drive_ids, {}, stop);
  recommendations::RecommendationEngine(repos).generate();
}

}  // namespace

// Preview of start_cleanup: it builds the plan and returns it as JSON without applying it. Bad
// arguments throw straight to the caller here, whereas the job reports them in its error field.
nlohmann::ordered_json PilvarService::plan_cleanup(const std::string& scope,
                                                   const std::string& strategy,
                                                   const std::string& basis,
                                                   const std::optional<Selection>& selection) {
  const SettingsData s = settings().snapshot();
  return with_repos([&](db::RepositoryBundle& repos) {
    DuplicateActionService actions(repos, s, reports_dir(), quarantine_dir());
    return nlohmann::ordered_json(cleanup_plan(actions, scope, strategy, basis, selection));
  });
}

// Starts the clean-up as a background job and returns false if another job is running. The job
// works after this call has returned, so it captures values and shared pointers and never this. It
// makes its own plan from the arguments, so a plan previewed earlier is not reused and may differ
// if the inventory has changed since.
bool PilvarService::start_cleanup(const std::string& scope, const std::string& mode,
                                  const std::string& strategy, const std::string& basis,
                                  std::optional<Selection> selection,
                                  std::optional<std::string> move_dest) {
  std::shared_ptr<Settings> shared = ctx_.settings;
  const std::optional<fs::path> report_dir = _cleanup_report_dir();
  const fs::path quarantine = quarantine_dir();
  // The similar tier is relocated for review rather than removed.
  const std::string applied_mode = mode == "similar" ? std::string(duplicates::MODE_MOVE) : mode;
  // "similar" always goes to the review folder, even if move_dest is given. Without either the
  // destination stays empty, and a "move" then ends the job with an error about the missing
  // folder.
  const std::optional<fs::path> dest = mode == "similar" ? std::optional<fs::path>(similar_dir())
                                       : move_dest       ? std::optional<fs::path>(*move_dest)
                                                         : std::nullopt;
  return jobs_->start(
      "dupaction", cleanup_label_verb(mode) + " duplicates",
      [slot = last_report_, shared, report_dir, quarantine, scope, mode, applied_mode, dest,
       strategy, basis, selection = std::move(selection)](
          db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        // Settings are read when the job runs, so changes made up to that moment count.
        const SettingsData s = shared->snapshot();
        DuplicateActionService actions(repos, s, report_dir, quarantine);
        const ActionPlan plan = cleanup_plan(actions, scope, strategy, basis, selection);
        // Sets the total from the plan, so the progress has its full scale before the first file
        // is handled.
        state.update([&](JobState& js) {
          js.phase = mode;
          js.done_units = 0;
          js.total_units = plan.total_victims();
        });
        // The reason "dupes" is what quarantine_batches later reads to mark a batch with source
        // "D".
        const ActionResult result =
            actions.apply(plan, applied_mode, dest, std::string("dupes"),
                          progress_to(state, "Cleaning up: ", false, " files"), stop);
        // Stored before the refresh, so the report can be found even if the detection is stopped
        // or fails.
        slot->set(report_path_of(result));
        refresh_duplicates(repos, shared->snapshot(), state, stop);
        // Has to come last, since refresh_duplicates puts its own text in the message. A finished
        // run reads, for example, "1 quarantined" followed by the report suffix.
        state.set_message(
            with_report_suffix(fmt::format("{} {}", result.done, done_verb(mode)), result));
      });
}

// Counts the rows found, not the ids passed in: an id without a row adds nothing, so three ids
// with one unknown give a count of 2.
nlohmann::ordered_json PilvarService::files_cleanup_summary(
    const std::vector<std::int64_t>& file_ids) const {
  return _read([&file_ids](db::RepositoryBundle& repos) {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    for (const db::Row& row : repos.files.for_action(file_ids)) {
      ++count;
      // A row without a size still counts as a file but adds 0 bytes.
      bytes += detail::opt_int(row, "size_bytes").value_or(0);
    }
    return nlohmann::ordered_json{{"count", count}, {"total_bytes", bytes}};
  });
}

// Cleans up a flat list of files that has no groups and no keeper. Nothing guarantees that another
// copy exists, so files are compared with the scan before the run and the file system handed to
// the action service is a rechecking one. The return value is false while another job runs.
bool PilvarService::start_files_cleanup(std::vector<std::int64_t> file_ids,
                                        const std::string& mode) {
  std::string verb = cleanup_label_verb(mode);
  if (mode == "similar") verb = "Cleaning up";  // no review folder for a flat selection
  // Built before file_ids is moved into the job below, which would leave nothing to count. The
  // label shows how many files were asked for; the closing message shows how many were handled.
  const std::string label = fmt::format("{} {} file(s)", verb, file_ids.size());
  std::shared_ptr<Settings> shared = ctx_.settings;
  const std::optional<fs::path> report_dir = _cleanup_report_dir();
  const fs::path quarantine = quarantine_dir();
  return jobs_->start(
      "dupaction", label,
      [slot = last_report_, shared, report_dir, quarantine, mode, ids = std::move(file_ids)](
          db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        platform::FileSystem& real = platform::real_file_system();
        // This temporary service only turns rows into planned files. The one that acts is created
        // further down, because its file system needs the checked list first.
        const std::vector<duplicates::PlannedFile> planned =
            DuplicateActionService(repos, shared->snapshot(), report_dir, quarantine, real)
                .files_from_rows(repos.files.for_action(ids));
        // These files are not confirmed duplicates: a file edited or replaced since the scan
        // is not the one the user ticked, so it is left alone (see files_cleanup.h).
        std::int64_t changed = 0;
        // Returns the files to act on and reports the number left out through changed, which the
        // closing message uses.
        const std::vector<duplicates::PlannedFile> files =
            split_changed(planned, mode, real, repos, changed);
        // Declared before actions, as is files, so both are still alive whenever actions uses
        // them.
        RecheckingFileSystem rechecking(real, files);
        DuplicateActionService actions(repos, shared->snapshot(), report_dir, quarantine,
                                       rechecking);
        state.set_phase(mode);
        // The reason "temp" makes quarantine_batches show the batch with source "T", apart from
        // the duplicate clean-ups. No destination is passed.
        const ActionResult result =
            actions.apply_files(files, mode, std::nullopt, std::string("temp"),
                                progress_to(state, "Cleaning up: ", false, " files"), stop);
        slot->set(report_path_of(result));
        // Only the recommendations are renewed here; the duplicate detection is not run again as
        // it is in the duplicate jobs.
        recommendations::RecommendationEngine(repos).generate();
        // Matches the label: no review folder is involved, so "moved to Similar" would be untrue.
        const std::string word = mode == "similar" ? "cleaned up" : done_verb(mode);
        std::string message = fmt::format("{} {}", result.done, word);
        // The note appears only when something was left out, as in "4 deleted · 1 changed since
        // the scan, skipped".
        if (changed > 0) message += fmt::format(" \u00b7 {} changed since the scan, skipped", changed);
        state.set_message(with_report_suffix(std::move(message), result));
      });
}

// Preview for start_duplicate_action, which passes the same five arguments to plan. It works on
// one match level, can be limited to certain groups, and can name a preferred drive. Unlike an
// unknown clean-up scope, an unknown match level throws std::invalid_argument.
nlohmann::ordered_json PilvarService::plan_duplicate_action(
    const std::string& strategy, const std::string& basis,
    std::optional<std::int64_t> prefer_drive_id,
    const std::optional<std::vector<std::int64_t>>& group_ids, const std::string& match_level) {
  const SettingsData s = settings().snapshot();
  return with_repos([&](db::RepositoryBundle& repos) {
    DuplicateActionService actions(repos, s, reports_dir(), quarantine_dir());
    return nlohmann::ordered_json(actions.plan(duplicates::parse_keeper_strategy(strategy),
                                               duplicates::parse_date_basis(basis), prefer_drive_id,
                                               match_level, group_ids));
  });
}

// Checks a destination against the plan that strategy and basis give, before a move is started.
// Nullopt means there is no objection; otherwise the text tells the user what is wrong.
std::optional<std::string> PilvarService::duplicate_move_problem(const std::string& strategy,
                                                                 const std::string& basis,
                                                                 const std::string& dest) {
  const SettingsData s = settings().snapshot();
  return with_repos([&](db::RepositoryBundle& repos) {
    DuplicateActionService actions(repos, s, reports_dir(), quarantine_dir());
    const duplicates::ActionPlan plan = actions.plan(duplicates::parse_keeper_strategy(strategy),
                                                     duplicates::parse_date_basis(basis));
    return actions.move_destination_problem(plan, dest);
  });
}

// Checks the folder itself first and builds the plan only if it passes, so the plainest reason is
// reported first. The messages quote dest as the user typed it, while the checks use the expanded
// path.
std::optional<std::string> PilvarService::cleanup_move_problem(const Selection& selection,
                                                               const std::string& dest) {
  const fs::path folder = expand_user(dest);
  std::error_code ec;
  // The error_code form does not throw. A path that cannot be examined and one that is absent get
  // the same answer, and a link to a folder counts as a folder because status follows links.
  const fs::file_status status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) return fmt::format("The folder '{}' does not exist.", dest);
  if (!fs::is_directory(status)) return fmt::format("'{}' is not a folder.", dest);
  // Adding entries to a folder takes both write and search permission, so write permission alone
  // is not enough.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("The folder '{}' cannot be written to.", dest);
  }
  const SettingsData s = settings().snapshot();
  return with_repos([&](db::RepositoryBundle& repos) {
    DuplicateActionService actions(repos, s, reports_dir(), quarantine_dir());
    return actions.move_destination_problem(actions.plan_from_selection(selection), folder);
  });
}

// Counterpart of start_cleanup for one match level, with a preferred drive and a group filter. The
// mode goes to apply unchanged, so "similar" has no special meaning here, and the closing text
// comes from the result's own messages instead of done_verb.
bool PilvarService::start_duplicate_action(const std::string& strategy, const std::string& basis,
                                           const std::string& mode,
                                           std::optional<std::int64_t> prefer_drive_id,
                                           std::optional<std::string> move_dest,
                                           std::optional<std::vector<std::int64_t>> group_ids,
                                           const std::string& match_level) {
  const char* verb = mode == "trash"        ? "Trashing"
                     : mode == "move"       ? "Moving"
                     : mode == "delete"     ? "Deleting"
                     : mode == "quarantine" ? "Quarantining"
                                            : "Actioning";
  std::shared_ptr<Settings> shared = ctx_.settings;
  const std::optional<fs::path> report_dir = _cleanup_report_dir();
  const fs::path quarantine = quarantine_dir();
  return jobs_->start(
      "dupaction", fmt::format("{} duplicates", verb),
      [slot = last_report_, shared, report_dir, quarantine, strategy, basis, mode, prefer_drive_id,
       move_dest = std::move(move_dest), group_ids = std::move(group_ids),
       match_level](db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        DuplicateActionService actions(repos, shared->snapshot(), report_dir, quarantine);
        // Planned again inside the job, so it reflects the inventory at the time of the run and
        // not at the time of the preview.
        const ActionPlan plan = actions.plan(duplicates::parse_keeper_strategy(strategy),
                                             duplicates::parse_date_basis(basis), prefer_drive_id,
                                             match_level, group_ids);
        state.set_phase(mode);
        const std::optional<fs::path> dest =
            move_dest ? std::optional<fs::path>(*move_dest) : std::nullopt;
        const ActionResult result =
            actions.apply(plan, mode, dest, std::string("dupes"),
                          progress_to(state, mode + ": ", false, " files"), stop);
        slot->set(report_path_of(result));
        // Set before the refresh, so the number of failures is already visible while the groups
        // are detected again.
        state.update([&result](JobState& s) { s.failed_items = result.failed; });
        refresh_duplicates(repos, shared->snapshot(), state, stop);
        // front() on an empty list is undefined behaviour, hence the fallback text.
        state.set_message(with_report_suffix(
            result.messages.empty() ? std::string("Done") : result.messages.front(), result));
      });
}

// Folds the open quarantine moves of the audit log into one entry per batch. The batch id is not
// read from a column but taken from the destination path. Two moves of 10 and 5 bytes in one batch
// become one entry with files 2, bytes 15 and the earlier of the two times.
nlohmann::ordered_json PilvarService::quarantine_batches() const {
  return _read([](db::RepositoryBundle& repos) {
    std::vector<nlohmann::ordered_json> entries;
    std::map<std::string, std::size_t> index;  // batch id -> position in entries
    for (const db::Row& row : repos.file_actions.quarantine_open()) {
      const std::optional<std::string> batch =
          duplicates::batch_id_of(detail::text_of(row, "dst_path"));
      // A destination that yields no batch id, such as one outside the quarantine, is left out of
      // the list.
      if (!batch) continue;
      const std::string created = detail::text_of(row, "created_at");
      // entries.size() is the position the push_back below is about to fill. Positions are kept
      // instead of pointers because a growing vector may move its elements.
      auto [it, fresh] = index.try_emplace(*batch, entries.size());
      if (fresh) {
        const std::string reason = detail::text_of(row, "reason");
        const bool has_group = detail::opt_int(row, "group_id").has_value();
        // A known reason decides by itself: "temp" gives T and "dupes" gives D. With any other or
        // no reason, a row with a group counts as D and one without as T. The first row seen of a
        // batch settles this for the whole batch.
        const bool temp = reason == "temp" || (reason != "dupes" && !has_group);
        entries.push_back({{"batch", *batch},
                           {"files", 0},
                           {"bytes", 0},
                           {"when", created},
                           {"source", temp ? "T" : "D"}});
      }
      nlohmann::ordered_json& e = entries[it->second];
      e["files"] = e["files"].get<std::int64_t>() + 1;
      e["bytes"] = e["bytes"].get<std::int64_t>() + detail::opt_int(row, "size_bytes").value_or(0);
      // Timestamps in one ISO format sort as text in time order, so a string comparison finds the
      // earliest.
      if (created < e["when"].get<std::string>()) e["when"] = created;
    }
    // Newest batch first; equal times keep the order in which they were found. This has to wait
    // until the loop is done, because sorting makes the positions in index invalid.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a["when"].template get<std::string>() > b["when"].template get<std::string>();
    });
    // Starting from array() makes an empty quarantine come out as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& e : entries) out.push_back(std::move(e));
    return out;
  });
}

// Puts the files of one batch back as a job. No report folder is passed to the action service.
bool PilvarService::start_restore_quarantine(const std::string& batch) {
  std::shared_ptr<Settings> shared = ctx_.settings;
  const fs::path quarantine = quarantine_dir();
  return jobs_->start(
      "restore", "Restoring quarantine " + batch,
      [shared, quarantine, batch](db::Database& database, SharedJobState& state,
                                  const StopTest& stop) {
        db::RepositoryBundle repos(database);
        DuplicateActionService actions(repos, shared->snapshot(), std::nullopt, quarantine);
        state.set_phase("restore");
        const duplicates::RestoreResult result =
            actions.restore_batch(batch, progress_to(state, "Restoring: ", true), stop);
        // Files that came back can form duplicates again, so the groups have to be detected anew.
        refresh_duplicates(repos, shared->snapshot(), state, stop);
        state.set_message(result.messages.empty() ? std::string("Restored")
                                                  : result.messages.front());
      });
}

// Deletes quarantined files as a job, limited to one batch when an id is given. There is no
// refresh afterwards: these files had already left their folders when they were quarantined.
bool PilvarService::start_purge_quarantine(std::optional<std::string> batch) {
  std::shared_ptr<Settings> shared = ctx_.settings;
  const fs::path quarantine = quarantine_dir();
  return jobs_->start(
      "purge", "Deleting quarantined files",
      [shared, quarantine, batch = std::move(batch)](db::Database& database, SharedJobState& state,
                                                     const StopTest& stop) {
        db::RepositoryBundle repos(database);
        DuplicateActionService actions(repos, shared->snapshot(), std::nullopt, quarantine);
        state.set_phase("purge");
        const duplicates::RestoreResult result =
            actions.purge_quarantine(batch, progress_to(state, "Deleting: ", true), stop);
        state.set_message(result.messages.empty() ? std::string("Deleted")
                                                  : result.messages.front());
      });
}

nlohmann::ordered_json PilvarService::file_actions_recent(std::int64_t limit) {
  return with_repos([limit](db::RepositoryBundle& repos) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // The loop variable is a non-const reference so that a row can be moved into the array instead
    // of copied.
    for (db::Row& row : repos.file_actions.recent(limit)) out.push_back(std::move(row));
    return out;
  });
}

nlohmann::ordered_json PilvarService::file_actions_summary() {
  return with_repos([](db::RepositoryBundle& repos) { return repos.file_actions.summary(); });
}

}  // namespace pilvar::services

// Applying a plan: re-verification right before acting, the four modes, audit rows and the
// report lines of one run.
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/actions_detail.h"
#include "pilvar/duplicates/file_moves.h"
#include "pilvar/duplicates/signature.h"
#include "pilvar/util/ascii.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/log.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;
using platform::FileStat;

enum class Mode { trash, move, quarantine, remove };

const Logger& logger() {
  return get_logger("duplicates.actions");
}

std::optional<Mode> parse_mode(const std::string& mode) {
  if (mode == MODE_TRASH) return Mode::trash;
  if (mode == MODE_MOVE) return Mode::move;
  if (mode == MODE_QUARANTINE) return Mode::quarantine;
  if (mode == MODE_DELETE) return Mode::remove;
  return std::nullopt;
}

std::string action_word(Mode mode) {
  switch (mode) {
    case Mode::trash:
      return "Moved to Trash";
    case Mode::move:
      return "Moved";
    case Mode::quarantine:
      return "Quarantined";
    case Mode::remove:
      return "Deleted";
  }
  return {};
}

// "~" or "~/..." means the home folder, as a user types it in a destination field.
fs::path expand_home(const fs::path& p) {
  const std::string s = p.string();
  if (s.empty() || s[0] != '~' || (s.size() > 1 && s[1] != '/')) return p;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return p;
  return fs::path(home) / s.substr(s.size() > 1 ? 2 : 1);
}

// Two paths naming one directory entry (two inventory rows for the same file, e.g. through
// overlapping locations): removing the "victim" would remove the keeper itself. Hard links
// are separate entries, so removing one of them leaves the other.
bool same_entry(const FileStat& a, const FileStat& b, const std::string& pa,
                const std::string& pb) {
  if (a.dev != b.dev || a.ino != b.ino) return false;
  if (a.nlink <= 1) return true;
  std::error_code e1, e2;
  const fs::path ca = fs::weakly_canonical(pa, e1);
  const fs::path cb = fs::weakly_canonical(pb, e2);
  return !e1 && !e2 && ca == cb;
}

ReportLine line_for(const PlannedFile& f, const PlannedGroup* group, std::string action,
                    std::string destination = {}) {
  ReportLine line;
  line.group_id = group ? group->group_id : std::nullopt;
  line.name = f.name;
  line.abs_path = f.abs_path;
  line.drive_label = f.drive_label;
  line.size_bytes = f.size_bytes;
  line.mtime = f.mtime;
  line.extension = f.extension;
  line.category = f.category;
  line.action = std::move(action);
  line.destination = std::move(destination);
  if (group && group->hash_value) {
    line.hash = *group->hash_value;
  } else {
    line.hash = f.full_hash.value_or("");
  }
  return line;
}

}  // namespace

struct DuplicateActionService::Run {
  Mode mode = Mode::trash;
  std::optional<fs::path> dest_root;
  std::optional<std::string> source;
  ActionResult result;
  std::vector<ReportLine> lines;
};

DuplicateActionService::Run DuplicateActionService::start_run(
    const std::string& mode, const std::optional<fs::path>& move_dest,
    const std::optional<std::string>& source) {
  const auto parsed = parse_mode(mode);
  if (!parsed) {
    throw std::invalid_argument(fmt::format(
        "invalid mode '{}'; expected one of ('trash', 'move', 'delete', 'quarantine')", mode));
  }
  Run run;
  run.mode = *parsed;
  run.source = source;
  run.result.mode = mode;
  if (run.mode == Mode::move) {
    if (!move_dest || move_dest->empty()) {
      throw std::invalid_argument("move mode requires a destination folder");
    }
    run.dest_root = expand_home(*move_dest);
  } else if (run.mode == Mode::quarantine) {
    if (!quarantine_root_ || quarantine_root_->empty()) {
      throw std::invalid_argument("quarantine mode requires a quarantine directory");
    }
    // One batch per run, named by the local time the run started.
    run.dest_root = *quarantine_root_ / local_stamp(clock_());
  }
  return run;
}

bool DuplicateActionService::still_matches(const PlannedFile& file, const PlannedGroup& group) {
  if (group.match_level == "similar") {
    // Visually similar copies differ in content by nature; only a change of the file itself
    // since the scan (size or modification time) counts.
    FileStat st;
    if (fs_.stat(file.abs_path, st)) return false;
    if (file.size_bytes != 0 && file.size_bytes != st.size) return false;
    return !file.mtime || *file.mtime == st.mtime;
  }
  if (!group.hash_value) return true;
  if (group.match_level == "similar_asset") {
    try {
      const auto sig = content_signature(
          file.abs_path, file.extension.empty() ? std::nullopt : std::optional(file.extension));
      return sig && *sig == *group.hash_value;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Byte-identical tier: the size first (free), then the whole content.
  FileStat st;
  if (fs_.stat(file.abs_path, st) || st.size != file.size_bytes) return false;
  try {
    return full_hash(file.abs_path, hash_read_size_) == *group.hash_value;
  } catch (const std::system_error&) {
    return false;
  }
}

void DuplicateActionService::act_on_victim(Run& run, const PlannedFile& victim,
                                           const PlannedGroup* group) {
  const std::optional<std::int64_t> group_id = group ? group->group_id : std::nullopt;
  const std::string& mode = run.result.mode;
  MoveResult outcome;
  switch (run.mode) {
    case Mode::trash:
      outcome.ec = fs_.move_to_trash(victim.abs_path);
      outcome.what =
          outcome.ec == std::errc::not_supported || outcome.ec == std::errc::operation_not_supported
              ? "no Trash is available for this location"
              : "cannot move to Trash";
      break;
    case Mode::remove:
      outcome.ec = fs_.remove_file(victim.abs_path);
      outcome.what = "cannot delete";
      break;
    case Mode::move:
    case Mode::quarantine: {
      const auto target =
          join_inside(*run.dest_root, drive_folder_name(victim.drive_label), victim.relative_path);
      if (!target) {
        outcome.ec = std::make_error_code(std::errc::invalid_argument);
        outcome.what = "relative path leaves the destination folder";
        break;
      }
      if (auto ec = fs_.make_dirs(target->parent_path())) {
        outcome = MoveResult{ec, "cannot create " + target->parent_path().string(), {}};
        break;
      }
      outcome = move_file(fs_, victim.abs_path, *target, NameClash::numbered, hash_read_size_);
      break;
    }
  }

  if (outcome.ok()) {
    std::optional<std::string> dest;
    if (run.mode == Mode::move || run.mode == Mode::quarantine) {
      dest = outcome.destination.string();
    }
    repos_.files.mark_gone(victim.file_id);
    repos_.file_actions.record(mode, victim.file_id, group_id, victim.abs_path, dest,
                               victim.size_bytes, "done", run.source);
    run.lines.push_back(line_for(victim, group, action_word(run.mode), dest.value_or("")));
    ++run.result.done;
    run.result.bytes_reclaimed += victim.size_bytes;
    return;
  }
  const std::string error = outcome.error_text();
  repos_.file_actions.record(mode, victim.file_id, group_id, victim.abs_path, std::nullopt,
                             victim.size_bytes, "failed", error);
  run.lines.push_back(line_for(victim, group, "Failed: " + error));
  ++run.result.failed;
  logger().error("file action failed",
                 {{"path", victim.abs_path}, {"mode", mode}, {"error", error}});
}

void DuplicateActionService::finish_run(Run& run, const char* log_message, bool log_report) {
  repos_.db.commit();
  if (report_dir_ && !run.lines.empty()) {
    const std::string prefix = run.source == "temp" ? "temp-cleanup" : "duplicate-cleanup";
    if (auto path = write_cleanup_report(*report_dir_, prefix, run.lines, clock_())) {
      run.result.report_path = path->string();
    }
  }
  ActionResult& r = run.result;
  r.messages.push_back(fmt::format("{} {} · {} skipped · {} failed", r.done,
                                   ascii_lower(action_word(run.mode)), r.skipped, r.failed));
  LogFields fields{{"mode", r.mode},
                   {"done", r.done},
                   {"skipped", r.skipped},
                   {"failed", r.failed},
                   {"bytes", r.bytes_reclaimed}};
  if (log_report) {
    fields["report"] = r.report_path ? LogFields(*r.report_path) : LogFields(nullptr);
  }
  logger().info(log_message, fields);
}

ActionResult DuplicateActionService::apply(const ActionPlan& plan, const std::string& mode,
                                           const std::optional<fs::path>& move_dest,
                                           const std::optional<std::string>& source,
                                           const ProgressFn& on_progress,
                                           const CancelFn& should_cancel) {
  Run run = start_run(mode, move_dest, source);
  const std::int64_t total = plan.total_victims();
  std::int64_t counter = 0;
  auto cancelled = [&] { return should_cancel && should_cancel(); };
  auto skip = [&](const PlannedFile& v, const PlannedGroup& g, const char* reason,
                  const char* report) {
    repos_.file_actions.record(mode, v.file_id, g.group_id, v.abs_path, std::nullopt, v.size_bytes,
                               "skipped", std::string(reason));
    run.lines.push_back(line_for(v, &g, report));
    ++run.result.skipped;
  };

  detail::commit_even_on_error(repos_.db, [&] {
    for (const PlannedGroup& group : plan.groups) {
      if (cancelled()) return;
      run.lines.push_back(line_for(group.keeper, &group, "Keep"));
      FileStat keeper_st;
      const char* reason = nullptr;
      const char* report = nullptr;
      if (fs_.stat(group.keeper.abs_path, keeper_st)) {
        reason = "keeper missing on disk";
        report = "Skipped (keeper missing)";
      } else if (!still_matches(group.keeper, group)) {
        reason = "keeper content changed since scan";
        report = "Skipped (keeper changed)";
      }
      if (reason) {
        for (const auto& v : group.victims) skip(v, group, reason, report);
        counter += static_cast<std::int64_t>(group.victims.size());
        continue;
      }
      for (const PlannedFile& victim : group.victims) {
        if (cancelled()) return;
        ++counter;
        if (on_progress) on_progress(counter, total);
        FileStat st;
        if (fs_.stat(victim.abs_path, st)) {
          skip(victim, group, "already gone", "Skipped (already gone)");
        } else if (same_entry(st, keeper_st, victim.abs_path, group.keeper.abs_path)) {
          skip(victim, group, "same file as keeper", "Skipped (same file as keeper)");
        } else if (!still_matches(victim, group)) {
          skip(victim, group, "content changed since scan", "Skipped (changed)");
        } else {
          act_on_victim(run, victim, &group);
        }
      }
    }
  });
  finish_run(run, "duplicate action complete", true);
  return std::move(run.result);
}

ActionResult DuplicateActionService::apply_files(const std::vector<PlannedFile>& files,
                                                 const std::string& mode,
                                                 const std::optional<fs::path>& move_dest,
                                                 const std::optional<std::string>& source,
                                                 const ProgressFn& on_progress,
                                                 const CancelFn& should_cancel) {
  Run run = start_run(mode, move_dest, source);
  if (files.empty()) return std::move(run.result);
  const auto total = static_cast<std::int64_t>(files.size());
  detail::commit_even_on_error(repos_.db, [&] {
    std::int64_t number = 0;
    for (const PlannedFile& file : files) {
      if (should_cancel && should_cancel()) return;
      if (on_progress) on_progress(++number, total);
      FileStat st;
      if (fs_.stat(file.abs_path, st)) {
        repos_.file_actions.record(mode, file.file_id, std::nullopt, file.abs_path, std::nullopt,
                                   file.size_bytes, "skipped", std::string("already gone"));
        run.lines.push_back(line_for(file, nullptr, "Skipped (already gone)"));
        ++run.result.skipped;
      } else {
        act_on_victim(run, file, nullptr);
      }
    }
  });
  finish_run(run, "file action complete", false);
  return std::move(run.result);
}

}  // namespace pilvar::duplicates

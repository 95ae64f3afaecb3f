// Applying a plan: re-verification right before acting, the four modes, audit rows and the
// report lines of one run.
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/actions_detail.h"
#include "pilvar/duplicates/file_moves.h"
#include "pilvar/duplicates/move_destination.h"
#include "pilvar/duplicates/signature.h"
#include "pilvar/util/ascii.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/log.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;
using platform::FileStat;

enum class Mode { trash, move, quarantine, remove };

// Pending audit rows written (and committed) per batch ahead of the acts: a crash leaves at
// most this many files whose fate the next run has to read from the disk.
constexpr std::size_t PENDING_BATCH = 32;
// A free name taken by someone else between the choice and the move: choose again.
constexpr int MAX_NAME_RETRIES = 8;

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

// Where one victim of a run stands in the audit trail.
enum class EntryState {
  unwritten,  // no row yet
  pending,    // a committed pending row; the file has not been touched
  acting,     // the file is being acted on: only the disk knows the outcome until it is recorded
  settled,    // its outcome row is written
};

struct JournalEntry {
  const PlannedFile* file = nullptr;
  std::optional<std::int64_t> group_id;
  std::int64_t row_id = 0;  // the pending row, once written
  EntryState state = EntryState::unwritten;
};

struct DuplicateActionService::Run {
  Mode mode = Mode::trash;
  std::optional<fs::path> dest_root;
  std::optional<std::string> source;
  ActionResult result;
  std::vector<ReportLine> lines;
  // Every victim of the run in the order handled; pending rows are written a batch ahead.
  std::vector<JournalEntry> journal;
  std::size_t written = 0;  // entries [0, written) have had their pending row written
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

std::optional<std::string> DuplicateActionService::destination_problem(
    const std::vector<const PlannedFile*>& files, const fs::path& dest_root) {
  // Scanned locations: every drive scanned so far, and the drives the copies were found on.
  std::set<std::int64_t> own_drives;
  for (const PlannedFile* f : files) own_drives.insert(f->drive_id);
  std::vector<std::string> roots;
  for (const db::Drive& d : repos_.drives.list_all()) {
    if (d.mount_path && (d.last_scan_id || (d.id && own_drives.count(*d.id)))) {
      roots.push_back(*d.mount_path);
    }
  }
  std::vector<MoveTarget> moves;
  moves.reserve(files.size());
  for (const PlannedFile* f : files) {
    if (auto target = join_inside(dest_root, drive_folder_name(f->drive_label), f->relative_path)) {
      moves.push_back({f->abs_path, *target});
    }
  }
  return duplicates::move_destination_problem(dest_root, roots, moves);
}

std::optional<std::string> DuplicateActionService::move_destination_problem(
    const ActionPlan& plan, const fs::path& move_dest) {
  std::vector<const PlannedFile*> files;
  for (const PlannedGroup& g : plan.groups) {
    for (const PlannedFile& v : g.victims) files.push_back(&v);
  }
  return destination_problem(files, expand_home(move_dest));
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
  // Without the value the group was formed on there is nothing to compare with: no match,
  // so that a copy is never removed on an existence check alone.
  if (!group.hash_value) return false;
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

std::optional<fs::path> DuplicateActionService::target_of(const Run& run,
                                                         const PlannedFile& victim) const {
  if (run.mode != Mode::move && run.mode != Mode::quarantine) return std::nullopt;
  return join_inside(*run.dest_root, drive_folder_name(victim.drive_label), victim.relative_path);
}

void DuplicateActionService::write_pending(Run& run, std::size_t index) {
  if (index < run.written) return;
  // A whole batch at once and one commit: the rows are on disk before any of their files
  // is touched, at the cost of one commit per PENDING_BATCH files.
  const std::size_t end = std::min(run.journal.size(), index + PENDING_BATCH);
  for (std::size_t i = run.written; i < end; ++i) {
    JournalEntry& e = run.journal[i];
    if (e.state != EntryState::unwritten) continue;
    const auto target = target_of(run, *e.file);
    e.row_id = repos_.file_actions.record(
        run.result.mode, e.file->file_id, e.group_id, e.file->abs_path,
        target ? std::optional<std::string>(target->string()) : std::nullopt, e.file->size_bytes,
        db::FileActionRepository::PENDING, run.source);
    e.state = EntryState::pending;
  }
  run.written = end;
  repos_.db.commit();
}

void DuplicateActionService::record_outcome(Run& run, std::size_t index, const std::string& status,
                                            const std::optional<std::string>& dst,
                                            const std::optional<std::string>& reason) {
  JournalEntry& e = run.journal[index];
  if (e.row_id != 0) {
    repos_.file_actions.finish(e.row_id, status, dst, reason);
  } else {
    repos_.file_actions.record(run.result.mode, e.file->file_id, e.group_id, e.file->abs_path, dst,
                               e.file->size_bytes, status, reason);
  }
  e.state = EntryState::settled;
}

void DuplicateActionService::discard_unreached(Run& run) {
  for (JournalEntry& e : run.journal) {
    if (e.state != EntryState::pending) continue;
    repos_.file_actions.discard_pending(e.row_id);
    e.state = EntryState::settled;
  }
}

MoveResult DuplicateActionService::move_to_target(Run& run, std::size_t index,
                                                  const fs::path& target) {
  JournalEntry& e = run.journal[index];
  if (auto ec = fs_.make_dirs(target.parent_path())) {
    return MoveResult{ec, "cannot create " + target.parent_path().string(), {}};
  }
  // The pending row names the exact path the file is about to take, so that after a crash
  // the next run can find it there. A taken name (an earlier copy with the same relative
  // path, or a file that appeared since) means a numbered name, recorded before the move.
  fs::path recorded = target;
  MoveResult moved;
  for (int attempt = 0; attempt < MAX_NAME_RETRIES; ++attempt) {
    const fs::path name = first_free_name(fs_, target);
    if (name != recorded) {
      repos_.file_actions.set_destination(e.row_id, name.string());
      repos_.db.commit();
      recorded = name;
    }
    moved = move_file(fs_, e.file->abs_path, name, NameClash::fail, hash_read_size_);
    if (moved.ec != std::errc::file_exists) break;
  }
  return moved;
}

void DuplicateActionService::act_on_victim(Run& run, std::size_t index,
                                           const PlannedGroup* group) {
  write_pending(run, index);
  JournalEntry& entry = run.journal[index];
  const PlannedFile& victim = *entry.file;
  const std::string& mode = run.result.mode;
  entry.state = EntryState::acting;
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
      const auto target = target_of(run, victim);
      if (!target) {
        outcome.ec = std::make_error_code(std::errc::invalid_argument);
        outcome.what = "relative path leaves the destination folder";
        break;
      }
      outcome = move_to_target(run, index, *target);
      break;
    }
  }

  if (outcome.ok()) {
    std::optional<std::string> dest;
    if (run.mode == Mode::move || run.mode == Mode::quarantine) {
      dest = outcome.destination.string();
    }
    repos_.files.mark_gone(victim.file_id);
    record_outcome(run, index, "done", dest, run.source);
    run.lines.push_back(line_for(victim, group, action_word(run.mode), dest.value_or("")));
    ++run.result.done;
    run.result.bytes_reclaimed += victim.size_bytes;
    return;
  }
  const std::string error = outcome.error_text();
  record_outcome(run, index, "failed", std::nullopt, error);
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
  if (run.mode == Mode::move) {
    if (auto problem = move_destination_problem(plan, *move_dest)) {
      throw std::invalid_argument(*problem);
    }
  }
  settle_interrupted();
  for (const PlannedGroup& group : plan.groups) {
    for (const PlannedFile& v : group.victims) run.journal.push_back({&v, group.group_id});
  }
  const std::int64_t total = plan.total_victims();
  std::int64_t counter = 0;
  std::size_t at = 0;  // journal index of the next victim
  auto cancelled = [&] { return should_cancel && should_cancel(); };
  auto skip = [&](const PlannedFile& v, const PlannedGroup& g, const char* reason,
                  const char* report) {
    record_outcome(run, at++, "skipped", std::nullopt, std::string(reason));
    run.lines.push_back(line_for(v, &g, report));
    ++run.result.skipped;
  };

  run_journaled(run, [&] {
    for (const PlannedGroup& group : plan.groups) {
      if (cancelled()) return;
      run.lines.push_back(line_for(group.keeper, &group, "Keep"));
      FileStat keeper_st;
      const char* reason = nullptr;
      const char* report = nullptr;
      if (group.match_level != "similar" && !group.hash_value) {
        reason = "group has no stored hash to verify against";
        report = "Skipped (no hash)";
      } else if (fs_.stat(group.keeper.abs_path, keeper_st)) {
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
          act_on_victim(run, at++, &group);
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
  if (run.mode == Mode::move) {
    std::vector<const PlannedFile*> all;
    for (const PlannedFile& f : files) all.push_back(&f);
    if (auto problem = destination_problem(all, *run.dest_root)) {
      throw std::invalid_argument(*problem);
    }
  }
  settle_interrupted();
  for (const PlannedFile& f : files) run.journal.push_back({&f, std::nullopt});
  const auto total = static_cast<std::int64_t>(files.size());
  run_journaled(run, [&] {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (should_cancel && should_cancel()) return;
      if (on_progress) on_progress(static_cast<std::int64_t>(i) + 1, total);
      FileStat st;
      if (fs_.stat(files[i].abs_path, st)) {
        record_outcome(run, i, "skipped", std::nullopt, std::string("already gone"));
        run.lines.push_back(line_for(files[i], nullptr, "Skipped (already gone)"));
        ++run.result.skipped;
      } else {
        act_on_victim(run, i, nullptr);
      }
    }
  });
  finish_run(run, "file action complete", false);
  return std::move(run.result);
}

void DuplicateActionService::run_journaled(Run& run, const std::function<void()>& loop) {
  detail::commit_even_on_error(repos_.db, [&] {
    try {
      loop();
    } catch (...) {
      // The rows of files never reached go; a file being acted on keeps its pending row
      // for the next run to settle.
      try {
        discard_unreached(run);
      } catch (...) {  // the original error is the one worth reporting
      }
      throw;
    }
    discard_unreached(run);  // left early on cancel
  });
}

}  // namespace pilvar::duplicates

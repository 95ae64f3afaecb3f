// Duplicate actions: the only component that removes or relocates a user's files.
//
// Work happens in two steps. Planning is a dry run: for every group in scope it picks the
// copy that stays (the keeper, selection.h) and the copies acted on (the victims) and
// lists warnings, touching no file. Applying carries a plan out in one mode (Trash, move to
// a review folder, quarantine, permanent delete), re-verifying the keeper and each victim
// right before acting: a changed or missing file is skipped, never acted on. Every outcome
// becomes an audit row (file_actions) and, when a report folder is given, a CSV line.
// Quarantined files can later be restored to the path they came from, or purged.
//
// Every file operation goes through platform::FileSystem; moves never overwrite.
//
// Failure: an invalid mode, a move without destination, a quarantine without root and a
// tier that cannot be actioned throw std::invalid_argument before any file is touched;
// database errors propagate (the outcomes recorded so far are committed first). Per-file
// problems are counted as skipped or failed and never stop a run.
// Thread-safety: one service per connection, used on the thread that owns the bundle's
// Database (the job worker for apply/restore/purge; any reader thread for planning).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/duplicates/cleanup_report.h"
#include "pilvar/duplicates/selection.h"
#include "pilvar/platform/fs.h"
#include "pilvar/util/clock.h"

namespace pilvar::duplicates {

struct MoveResult;

inline constexpr const char* MODE_TRASH = "trash";
inline constexpr const char* MODE_MOVE = "move";
inline constexpr const char* MODE_QUARANTINE = "quarantine";
inline constexpr const char* MODE_DELETE = "delete";

// One file of a plan, with what the inventory knew when the plan was made.
struct PlannedFile {
  std::int64_t file_id = 0;
  std::int64_t drive_id = 0;
  std::string drive_label;
  std::string relative_path;
  std::string abs_path;  // mount path joined with the relative path (or the latter alone)
  std::int64_t size_bytes = 0;
  std::optional<std::string> full_hash;
  bool exists = false;  // abs_path existed at planning time
  std::string name;
  std::string extension;
  std::string category;
  std::optional<double> mtime;
  std::optional<double> ctime;
};

struct PlannedGroup {
  std::optional<std::int64_t> group_id;   // null for a flat clean-up
  std::optional<std::string> hash_value;  // SHA-256, perceptual hash or content signature
  PlannedFile keeper;
  std::vector<PlannedFile> victims;
  std::string match_level = "exact";
};

struct ActionPlan {
  std::string strategy;     // a KeeperStrategy text, or "selected"
  std::string basis;        // a DateBasis text, or empty
  std::string match_level;  // the tier, tiers joined with "+", or "selected"
  std::vector<PlannedGroup> groups;
  std::vector<std::string> warnings;

  std::int64_t total_victims() const;
  std::int64_t total_bytes() const;
  std::int64_t group_count() const { return static_cast<std::int64_t>(groups.size()); }
};

struct ActionResult {
  std::string mode;
  std::int64_t done = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t bytes_reclaimed = 0;
  std::vector<std::string> messages;
  std::optional<std::string> report_path;
};

// What settle_interrupted() concluded about the pending rows an interrupted run left.
struct SettledActions {
  std::int64_t done = 0;     // the file had left its place (and reached its destination)
  std::int64_t failed = 0;   // the file is still in place, or did not arrive where it was going
  std::int64_t waiting = 0;  // its location cannot be reached now; left pending for later
};

struct RestoreResult {
  std::string batch;  // the batch id, or "all"
  std::int64_t restored = 0;
  std::int64_t deleted = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::vector<std::string> messages;
};

// JSON forms for the service and the UI (the plan with its derived totals).
void to_json(nlohmann::ordered_json& j, const PlannedFile& f);
void to_json(nlohmann::ordered_json& j, const PlannedGroup& g);
void to_json(nlohmann::ordered_json& j, const ActionPlan& p);
void to_json(nlohmann::ordered_json& j, const ActionResult& r);
void to_json(nlohmann::ordered_json& j, const RestoreResult& r);

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
using CancelFn = std::function<bool()>;
// Group id -> file ids to act on, in the order the entries are handled.
using GroupSelection = std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>;

class DuplicateActionService {
 public:
  // `report_dir`: where CSV reports go (none written without it). `quarantine_root`: the
  // folder holding quarantine batches (the quarantine mode needs it).
  DuplicateActionService(db::RepositoryBundle& repos, const SettingsData& settings,
                         std::optional<std::filesystem::path> report_dir = std::nullopt,
                         std::optional<std::filesystem::path> quarantine_root = std::nullopt,
                         platform::FileSystem& fs = platform::real_file_system());

  // --- planning (reads the inventory and tests existence; changes nothing) ---------------

  // One tier ("exact", "similar_asset" or "similar"), largest live reclaimable space first;
  // with group_ids (even empty) only those groups.
  ActionPlan plan(KeeperStrategy strategy, DateBasis basis = DateBasis::modified,
                  std::optional<std::int64_t> prefer_drive_id = std::nullopt,
                  const std::string& match_level = "exact",
                  const std::optional<std::vector<std::int64_t>>& group_ids = std::nullopt);
  // The plans of several tiers, in the order given, as one plan ("exact+similar").
  ActionPlan plan_multi(const std::vector<std::string>& match_levels, KeeperStrategy strategy,
                        DateBasis basis = DateBasis::modified,
                        std::optional<std::int64_t> prefer_drive_id = std::nullopt);
  // Victims ticked by the user; a group whose every present copy is ticked is skipped with
  // a warning so that its last copy stays.
  ActionPlan plan_from_selection(const GroupSelection& selection);

  // File rows with drive data (FileRepository::for_action) as planned files.
  std::vector<PlannedFile> files_from_rows(const std::vector<db::Row>& rows);

  // --- acting --------------------------------------------------------------------------

  // Why moving the plan's copies into `move_dest` must not happen, or nullopt: a target
  // inside a scanned location or inside a copy's own folder would only rename it in place
  // (move_destination.h). For the dry run of a move; apply() checks it again.
  std::optional<std::string> move_destination_problem(const ActionPlan& plan,
                                                      const std::filesystem::path& move_dest);

  // Carries the plan out. `move_dest` is required for "move" and is refused (invalid_argument,
  // nothing touched) when move_destination_problem() finds one; `source` is the audit reason
  // of done rows ("dupes" for duplicate runs).
  ActionResult apply(const ActionPlan& plan, const std::string& mode,
                     const std::optional<std::filesystem::path>& move_dest = std::nullopt,
                     const std::optional<std::string>& source = std::string("dupes"),
                     const ProgressFn& on_progress = {}, const CancelFn& should_cancel = {});
  // A flat list of files without groups or keepers: only existence is tested.
  ActionResult apply_files(const std::vector<PlannedFile>& files, const std::string& mode,
                           const std::optional<std::filesystem::path>& move_dest = std::nullopt,
                           const std::optional<std::string>& source = std::nullopt,
                           const ProgressFn& on_progress = {}, const CancelFn& should_cancel = {});

  // Moves the open quarantine rows of one batch back to where they came from; a file whose
  // former path is occupied again is skipped and stays restorable.
  RestoreResult restore_batch(const std::string& batch, const ProgressFn& on_progress = {},
                              const CancelFn& should_cancel = {});
  // Deletes quarantined files of one batch (absent or empty: every batch).
  RestoreResult purge_quarantine(const std::optional<std::string>& batch = std::nullopt,
                                 const ProgressFn& on_progress = {},
                                 const CancelFn& should_cancel = {});

  // Settles the pending audit rows a crashed run left behind against the disk: a file gone
  // from its place (and, for a move, found at its recorded destination) was acted on:
  // "done", its inventory row marked not present; a file still in place, or not at its
  // destination, was not: "failed" with the reason. A row whose folder cannot be reached
  // now (an unmounted drive) stays pending for a later run. Runs at the start of every
  // apply, apply_files, restore and purge, before anything else is touched; commits.
  SettledActions settle_interrupted();

  // The clock behind batch ids and report names (tests pin it).
  void set_clock(std::function<SystemTime()> now) { clock_ = std::move(now); }

 private:
  struct Run;  // the state of one apply/apply_files call (actions_apply.cpp)

  void plan_group(const db::Row& group, KeeperStrategy strategy, DateBasis basis,
                  std::optional<std::int64_t> prefer_drive_id, ActionPlan& out);
  void add_planned(PlannedGroup group, ActionPlan& out);
  PlannedFile planned_file(const db::Row& row);
  bool still_matches(const PlannedFile& file, const PlannedGroup& group);
  // Pending audit rows ahead of the acts (actions_apply.cpp).
  std::optional<std::filesystem::path> target_of(const Run& run, const PlannedFile& victim) const;
  void write_pending(Run& run, std::size_t index);
  void record_outcome(Run& run, std::size_t index, const std::string& status,
                      const std::optional<std::string>& dst,
                      const std::optional<std::string>& reason);
  void discard_unreached(Run& run);
  void run_journaled(Run& run, const std::function<void()>& loop);
  MoveResult move_to_target(Run& run, std::size_t index, const std::filesystem::path& target);
  void act_on_victim(Run& run, std::size_t index, const PlannedGroup* group);
  Run start_run(const std::string& mode, const std::optional<std::filesystem::path>& move_dest,
                const std::optional<std::string>& source);
  std::optional<std::string> destination_problem(const std::vector<const PlannedFile*>& files,
                                                 const std::filesystem::path& dest_root);
  void finish_run(Run& run, const char* log_message, bool log_report);

  db::RepositoryBundle& repos_;
  std::size_t hash_read_size_;
  std::optional<std::filesystem::path> report_dir_;
  std::optional<std::filesystem::path> quarantine_root_;
  platform::FileSystem& fs_;
  std::function<SystemTime()> clock_;
};

}  // namespace pilvar::duplicates

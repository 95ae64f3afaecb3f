// Backup synchronisation: the plan that mirrors every master location onto the onsite
// backup location with rsync, the rsync command line, and the run that carries the plan
// out (then the offsite script). Only backup destinations are written, never a master.
//
// A mirror runs `rsync -a --delete`, so a wrong source or destination would delete backups
// or masters. A pair is therefore refused, with a warning naming it, when its source is not
// really there (missing, unreadable, another volume at its mount point, or empty while the
// inventory says it holds files), when the onsite root is not really there (only the label
// folder is ever created, never the root), when the paths nest, or when the destination is
// a non-empty folder without this master's marker file (MIRROR_MARKER). Masters whose
// destination names collide (compared case-insensitively) each get a name made distinct by
// the drive id. The same checks run again right before each pair is mirrored.
//
// Failures: see each function. Thread-safety: pure functions and one run per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/platform/volumes.h"

namespace pilvar::backup {

// A mirror's marker, written in the destination folder before the first copy; rsync keeps
// it (a protect filter), so every later mirror knows the folder is its own.
inline constexpr std::string_view MIRROR_MARKER = ".pilvar-mirror";

// What the plan needs of a location.
struct PlanDrive {
  std::int64_t id = 0;
  std::string label;
  std::optional<std::string> mount_path;
  std::optional<std::string> volume_uuid;
  std::string identity;             // the drive's stable identity, written in the marker
  std::int64_t inventory_files = 0;  // present files the inventory lists for it
};

struct RsyncPair {
  std::string label;
  std::string src;
  std::string dest;
  std::int64_t drive_id = 0;
  std::string identity;
  std::int64_t inventory_files = 0;
  std::optional<std::string> volume_uuid;
};

struct RefusedPair {
  std::string label;
  std::string src;
  std::string dest;
  std::string reason;
};

struct SyncPlan {
  std::vector<RsyncPair> onsite;
  std::vector<RefusedPair> refused;
  std::optional<std::string> offsite_script;
  std::vector<std::string> warnings;
  std::optional<std::string> onsite_root;
  std::optional<std::int64_t> onsite_drive_id;
  std::optional<std::string> onsite_volume_uuid;
  std::vector<std::string> master_paths;  // every master's normalised mount path
  // What the offsite script uploads: (distinct folder name, path) of every master whose
  // folder is really there; handed over in PILVAR_MASTER_FOLDERS.
  std::vector<std::pair<std::string, std::string>> offsite_folders;
  // Where the script writes the manifest (PILVAR_OFFSITE_MANIFEST); set by the caller.
  std::optional<std::string> manifest_path;

  bool actionable() const { return !onsite.empty() || offsite_script.has_value(); }
};

// `drives` in label order; `offsite_script` already resolved (or none).
SyncPlan build_plan(const std::vector<PlanDrive>& drives, const LocationRoles& roles,
                    const std::optional<std::string>& offsite_script,
                    const platform::Volumes& volumes);

// The destination folder name of a label: "/" -> "_", trimmed, "folder" when empty.
std::string label_dir(std::string_view label);

// rsync -a --delete -v [-n] --filter=P /MARKER src/ dest/
std::vector<std::string> rsync_args(std::string_view src, std::string_view dest, bool dry_run);

// Why the pair must not be mirrored now, or nothing: the plan's checks, run again.
std::optional<std::string> pair_problem(const RsyncPair& pair, const SyncPlan& plan,
                                        const platform::Volumes& volumes);

// Creates the destination folder (its parent must exist) and the marker. Returns why it
// could not, or nothing.
std::optional<std::string> prepare_destination(const RsyncPair& pair);

// --- the run ---------------------------------------------------------------------------

struct SyncCallbacks {
  std::function<void(const std::string&)> message;
  std::function<void(std::int64_t done, std::int64_t total)> progress;
  std::function<bool()> cancelled;
};

// What became of one pair, for the audit log.
struct PairResult {
  std::string label;
  std::string src;
  std::string dest;
  std::string status;  // "mirrored", "previewed", "failed" or "refused"
  std::optional<std::string> reason;
};

struct SyncOutcome {
  std::vector<PairResult> pairs;      // every pair met, refused ones included
  std::int64_t mirrored = 0;          // pairs rsync finished with exit 0
  std::vector<std::string> problems;  // "Photos (rsync exit 23)", "Work (refused: ...)"
  bool cancelled = false;
  std::optional<int> offsite_exit;
};

// Mirrors each pair (re-checking it first), then runs the offsite script with bash. A dry
// run passes -n / --dry-run and creates nothing. Refused pairs of the plan count as
// problems. Throws when a tool cannot be started.
SyncOutcome run_sync(const SyncPlan& plan, bool dry_run, const SyncCallbacks& callbacks,
                     const platform::Volumes& volumes);

// The job's final message for a finished (not cancelled) run.
std::string sync_final_message(const SyncOutcome& outcome, bool dry_run);

}  // namespace pilvar::backup

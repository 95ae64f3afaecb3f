// Reconciliation: copies what an A~B comparison found missing across, strictly additively.
// It never moves, deletes or overwrites a user's file.
//
// Each copy goes to a temporary name in the destination folder, is checked (size and
// SHA-256 against what was read from the source, and against the source's hash from the
// comparison when one is known), and is then published with a rename that cannot replace
// (RENAME_NOREPLACE, or link-and-unlink). A name taken meanwhile, also by a dangling
// symbolic link, gives the next keep-both name. A failed or cancelled copy leaves no file
// under any name.
//
// Before each copy the source is checked against the comparison (size, modification time
// and, while copying, content): a source that changed is skipped and reported. Inventory
// paths are joined under the destination root only when they stay inside it, and a folder
// on the way that is a symbolic link is refused. The destination root must be there as the
// location's folder (a volume's root must still be a mount point): it is checked before the
// run and before each copy and is never created. Before the run the plan's bytes are
// checked against each destination's free space; a disk that fills up mid-run stops the
// run, keeping what was copied.
//
// Copies are flushed to disk in groups (bounded in files, bytes and seconds), and each
// group's audit and inventory rows are committed right after its flush, so a crash or a
// cancel keeps a true record of what exists, and the database is never held for the
// whole run. Partial copies an interrupted run left in the folders the plan writes into
// are removed before anything is copied.
//
// Failure: planning errors and a destination that is not there or too small are
// std::invalid_argument / std::runtime_error with a message for people, before anything is
// copied; database errors propagate; file faults are counted.
// Thread-safety: one engine per thread, over that thread's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/compare/copy_fs.h"
#include "pilvar/compare/engine.h"
#include "pilvar/compare/types.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/platform/volumes.h"

namespace pilvar::compare {

class ReconcileEngine {
 public:
  // `reports_dir`: where the CSV report goes (none: no report). `volumes` (the system's
  // when null) confirms that a volume's root is still that volume.
  ReconcileEngine(db::RepositoryBundle& repos, std::optional<std::filesystem::path> reports_dir,
                  CopyFileSystem& fs = real_copy_file_system(),
                  const platform::Volumes* volumes = nullptr, std::size_t read_size = 1 << 20);

  // The plan of a comparison in one of the user's modes; touches no disk. Throws
  // std::invalid_argument "reconcile needs exactly one A folder and one B folder" for a
  // side with not exactly one location. Unreadable files are never planned.
  ReconcilePlan plan(const ABResult& result, ReconcileMode mode) const;

  // Why the plan cannot run at all (a destination that is not there, not enough room), or
  // nothing. Reads the disk, copies nothing.
  std::optional<std::string> preflight(const ReconcilePlan& plan);

  // Carries the plan out. Throws std::runtime_error with the preflight message when the
  // plan cannot run.
  ReconcileResult apply(const ReconcilePlan& plan, const ProgressFn& on_progress = {},
                        const CancelFn& should_cancel = {});

  // Removes the partial copies an interrupted run left behind: in every destination folder
  // the plan writes into (reached from the root through real folders, never a link), the
  // regular files named like this engine's temporary copies whose modification and change
  // times are both before `started` (seconds since the epoch). Each removal is logged.
  // Returns the removed paths.
  std::vector<std::string> remove_stale_parts(const ReconcilePlan& plan, double started);
  // Why a location's root cannot take copies right now, or nothing.
  std::optional<std::string> destination_problem(const db::Drive& drive);

 private:
  db::RepositoryBundle& repos_;
  std::optional<std::filesystem::path> reports_dir_;
  CopyFileSystem& fs_;
  const platform::Volumes& volumes_;
  std::size_t read_size_;
  std::map<std::int64_t, db::Drive> drives_;
  // Device of each destination root when the run was checked: a root whose device changes
  // mid-run (the volume went away, its empty mount folder is left) stops the run.
  std::map<std::int64_t, std::uint64_t> root_devices_;
};

}  // namespace pilvar::compare

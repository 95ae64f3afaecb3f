// The inventory scanner: walks a drive (or chosen folders of it) into the database, one
// `files` row per relative path, one `folders` row per directory, one `scan_sessions` row
// per run, and for rescans the list of what was added, modified, moved or removed.
//
// A scan counts the tree first (for the progress total), then walks it. Unchanged files
// are recognised by exact size and modification time and cost one status call; new and
// changed rows are written `batch_size` at a time, each batch in one transaction. The
// scanner only lists directories and takes file status: it never opens a file's content
// and never writes to the scanned drive.
//
// Failures: an invalid scope throws std::invalid_argument before any session exists; an
// incremental scan that could read no directory at all ends `failed` without touching the
// inventory (an unplugged drive must not look empty); any other error finishes the session
// `failed` and propagates. A file whose status cannot be read is skipped silently; a folder
// that cannot be listed, or whose entries' status is refused, is logged, counted in the
// result and skipped, and the rows known below it are kept.
//
// Thread-safety: a Scanner runs on the thread that owns its repositories' connection. The
// settings are read once, as a snapshot, when a scan starts. Callbacks are called one at a
// time; the counting pass of an incremental scan calls them from a helper thread while the
// scanning thread loads the prior signatures, so they must not touch that connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/platform/fs.h"
#include "pilvar/platform/fs_kind.h"

namespace pilvar::inventory {

// Live progress of one scan: handed to the progress callback and returned at the end.
struct ScanProgress {
  std::int64_t scan_id = 0;
  std::string drive_label;
  std::int64_t files_seen = 0;         // recorded or unchanged files of the main walk
  std::int64_t folders_seen = 0;       // directories visited by the main walk
  std::int64_t bytes_seen = 0;         // bytes of those files
  std::int64_t skipped_unchanged = 0;  // files recognised as unchanged
  std::int64_t skipped_cloud = 0;      // online-only placeholders passed over
  // Folders whose content could not be read: a listing that failed (no read permission, a
  // flaky share), or entries whose status was refused (no search permission). Each is
  // logged as a warning, and the inventory's rows at or below it are kept as they were
  // (present, unchanged, no change records) instead of being flagged removed.
  std::int64_t unreadable_folders = 0;
  // Their paths relative to the drive root ("." for the root), in walk order; the first
  // MAX_LISTED_UNREADABLE only.
  std::vector<std::string> unreadable_folder_paths;
  static constexpr std::size_t MAX_LISTED_UNREADABLE = 100;
  std::int64_t total_files = 0;  // estimate from the counting pass
  std::int64_t total_bytes_est = 0;
  std::string phase = "scanning";  // counting, scanning, finalizing
  std::string current_path;        // directory being walked, or the finishing step
  bool done = false;
  std::string status = "running";  // running, completed, failed, interrupted
};

using ScanProgressFn = std::function<void(const ScanProgress&)>;
// Returns true when the scan should stop. The job runner's test also blocks while the job
// is paused, so every call is a pause point.
using ScanCancelFn = std::function<bool()>;

struct ScanOptions {
  // Off: a `full` scan that re-records every file it sees, flags nothing absent and
  // records no changes.
  bool incremental = true;
  // Folders inside the root to scan instead of the whole root (a `partial` scan). A
  // relative path is taken relative to the working directory; `~` is expanded.
  std::vector<std::string> include_paths;
  ScanProgressFn progress;
  ScanCancelFn cancel;
};

class Scanner {
 public:
  // `kinds` tells which file systems may hold online-only placeholders.
  Scanner(db::RepositoryBundle& repos, const Settings& settings,
          platform::FileSystem& fs = platform::real_file_system(),
          const platform::FileSystemKinds& kinds = platform::real_file_system_kinds())
      : repos_(repos), settings_(settings), fs_(fs), kinds_(kinds) {}

  // Scans `root` (normally the drive's mount_path; stored paths are relative to it) as
  // drive `drive_id`. Returns the final progress: status completed, failed (unreadable
  // root) or interrupted (cancelled).
  ScanProgress scan(const std::string& root, std::int64_t drive_id, const std::string& drive_label,
                    const ScanOptions& options = {});

 private:
  db::RepositoryBundle& repos_;
  const Settings& settings_;
  platform::FileSystem& fs_;
  const platform::FileSystemKinds& kinds_;
};

}  // namespace pilvar::inventory

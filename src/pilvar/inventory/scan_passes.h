// The two passes of a scan: the counting pass over a TreeWalk (totals for the progress
// bar, ignore rules only) and the recording side of the main walk, which is fed by a
// WalkPrefetch. Internal to the scanner.
//
// Thread-safety: each pass is used by one thread at a time (the counting pass may run on a
// helper thread; see scanner.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/inventory/scan_changes.h"
#include "pilvar/inventory/scan_prefetch.h"
#include "pilvar/inventory/scan_walk.h"
#include "pilvar/inventory/scanner.h"
#include "pilvar/util/classify.h"

namespace pilvar::inventory::detail {

// What both passes share: the run's settings, progress and callbacks.
struct ScanContext {
  const SettingsData& cfg;
  ScanProgress& progress;
  const ScanProgressFn& on_progress;
  const ScanCancelFn& cancel;
  const IgnoreRules ignore{cfg.ignore_patterns, cfg.ignore_hidden};

  void report() const {
    if (on_progress) on_progress(progress);
  }
  bool cancelled() const { return cancel && cancel(); }
  bool ignored(const std::string& name) const { return ignore.matches(name); }
};

// Counting pass: adds every file name the ignore rules keep to total_files, and its size
// to total_bytes_est; reports after each directory. Stops when the cancel test says so.
//
// The totals do not depend on the order of the directories, so the pass runs on up to
// `threads` threads sharing a queue of directories: each thread lists one directory at a
// time and queues its subdirectories. The cancel test, the totals and the reports are
// taken under one lock, so the callbacks still run one at a time. With follow_symlinks on,
// one thread walks each root top-down instead: only a single walk remembers the
// directories it entered, which is what keeps a folder reached through two links from
// being counted twice.
class CountingPass {
 public:
  CountingPass(platform::FileSystem& fs, bool follow_symlinks, const ScanContext& ctx,
               unsigned threads);
  void run(const std::vector<WalkRoot>& roots);

 private:
  class Visitor;
  struct Pending {
    std::string abs, rel;
  };
  void worker();
  // Under mu_: false when the pass must end (cancelled now or before).
  bool go_on();

  platform::FileSystem& fs_;
  const bool follow_;
  const ScanContext& ctx_;
  const unsigned threads_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Pending> queue_;
  unsigned busy_ = 0;
  bool stopped_ = false;
};

// Main walk of one scan session: records the directories the prefetching walk hands over
// (folder rows, the unchanged test, batched file rows, the modified list). `prior` is null
// for a full scan.
class MainPass {
 public:
  MainPass(const ScanContext& ctx, db::RepositoryBundle& repos, std::int64_t drive_id,
           std::int64_t scan_id, const db::SignatureMap* prior);

  // One listed directory. Returns false when the scan ends as interrupted.
  bool visit(const WalkedDir& dir);
  // A directory that could not be listed (dir.error set): logged, counted, and the rows
  // known at or below it are kept.
  void walk_error(const WalkedDir& dir);

  // Writes the rows still in the batch and marks the remaining unchanged ids seen; commits.
  void flush_all();
  bool interrupted() const { return interrupted_; }
  std::int64_t walk_errors() const { return walk_errors_; }
  const std::string& first_walk_error() const { return first_error_; }
  std::vector<db::FileChange> take_modified() { return modified_.take(); }
  // Ids of the prior rows that were present and that this walk did not meet: the only rows
  // the absent test can flag (rows it met carry this scan now). Rows at or below a folder
  // that could not be read are not among them: the walk could not tell whether they are
  // still there.
  db::IdList unseen_present_ids() const;
  // Rows written for paths without a prior signature (the only rows a scan can add).
  std::int64_t new_paths() const { return new_paths_; }

 private:
  std::int64_t folder_id(const std::string& rel);
  void add_row(std::int64_t folder, const std::string& rel, std::string_view name,
               const platform::FileStat& st, bool believed_new);
  void flush_batch();
  void flush_unchanged();
  // A folder whose content could not be read (see ScanProgress::unreadable_folders).
  void unreadable(const std::string& rel_path);
  bool kept_unread(std::string_view rel_path) const;

  const ScanContext& ctx_;
  db::RepositoryBundle& repos_;
  const std::int64_t drive_id_, scan_id_;
  // Every known path of the drive, present or absent; null for a full scan, which
  // compares nothing.
  const db::SignatureMap* prior_;
  std::vector<bool> seen_;  // by prior entry index
  const std::size_t batch_size_;

  // Rows are reused from batch to batch: only the first batch_len_ are current.
  std::vector<db::FileRow> batch_;
  std::size_t batch_len_ = 0;
  db::IdList unchanged_;
  bool unchanged_all_present_ = true;  // every id in unchanged_ was present before the scan
  std::int64_t new_paths_ = 0;
  std::unordered_map<std::string, std::int64_t> folders_;
  std::string rel_;  // relative path of the file being recorded
  ModifiedLog modified_;
  bool interrupted_ = false;
  std::int64_t walk_errors_ = 0;
  std::string first_error_;
  // Drive-relative paths of the folders that could not be read.
  std::unordered_set<std::string> unread_;
};

}  // namespace pilvar::inventory::detail

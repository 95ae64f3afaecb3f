/*
 * Estimates a scan's totals and records what its main walk finds. The counting half visits
 * directories on one or more threads and adds their files to the shared progress under a lock. The
 * recording half takes one directory at a time, compares each file with its prior signature, and
 * sends it to the list of unchanged ids or to a batch of rows, both written in groups. flush_all()
 * has to follow the last visit, or the remainder of both groups stays unwritten.
 */
#include "pilvar/inventory/scan_passes.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "pilvar/util/classify.h"
#include "pilvar/util/log.h"

namespace pilvar::inventory::detail {

namespace {

constexpr std::int64_t REPORT_EVERY_FOLDERS = 25;

}  // namespace

// --- counting pass ------------------------------------------------------------------------

// One thread's view of the pass: counts the directory its walk is visiting; in the shared
// form, queues the subdirectories instead of letting the walk descend.
class CountingPass::Visitor : public WalkVisitor {
 public:
  Visitor(CountingPass& pass, TreeWalk& walk, bool shared)
      : pass_(pass), walk_(walk), shared_(shared) {}

  bool visit_dir() override {
    const ScanContext& ctx = pass_.ctx_;
    {
      std::lock_guard lock(pass_.mu_);
      // The lock covers the cancel test only; it is released before the status calls below so that
      // threads can overlap there.
      if (!pass_.go_on()) return false;
    }
    // This edits the walk's own list, so an ignored folder is neither descended into nor queued.
    walk_.drop_subdirs([&](const std::string& name) { return ctx.ignored(name); });
    std::vector<std::string>& subdirs = walk_.subdirs();
    std::int64_t files = 0, bytes = 0;
    for (FileItem& f : walk_.files()) {
      if (ctx.ignored(walk_.name_of(f))) continue;
      ++files;
      // A file whose status cannot be read still counts as a file, but adds no bytes.
      if (walk_.stat_file(f)) bytes += f.status.size;
    }
    // The sums were gathered in locals, so the lock is taken once for the totals, not once per
    // file.
    std::lock_guard lock(pass_.mu_);
    ctx.progress.total_files += files;
    ctx.progress.total_bytes_est += bytes;
    ctx.report();
    if (shared_) {
      // Child paths are built from the directory the walk stands in, so they must be taken now.
      // This worker still counts as busy, which keeps idle ones from quitting before the new
      // entries are visible.
      for (const std::string& name : subdirs) {
        pass_.queue_.push_back({walk_.child_abs(name), walk_.child_rel(name)});
      }
      if (!subdirs.empty()) pass_.changed_.notify_all();
      // With the list emptied the walk has nowhere to descend, so it covers just this directory.
      subdirs.clear();
    }
    return true;
  }
  void walk_error(const std::string&, std::error_code) override {}  // an estimate only

 private:
  CountingPass& pass_;
  TreeWalk& walk_;
  const bool shared_;
};

CountingPass::CountingPass(platform::FileSystem& fs, bool follow_symlinks, const ScanContext& ctx,
                           unsigned threads)
    : fs_(fs), follow_(follow_symlinks), ctx_(ctx), threads_(std::max(1u, threads)) {}

// Cancelling is sticky: after the first true answer the callback is not asked again. Waiting
// workers are woken here because a stopped pass may never queue another directory.
bool CountingPass::go_on() {
  if (!stopped_ && ctx_.cancelled()) stopped_ = true;
  if (stopped_) changed_.notify_all();
  return !stopped_;
}

void CountingPass::run(const std::vector<WalkRoot>& roots) {
  if (follow_ || threads_ == 1) {
    TreeWalk walk(fs_, follow_);
    Visitor visitor(*this, walk, false);
    for (const WalkRoot& r : roots) {
      if (!walk.run(r.path, r.prefix, visitor)) break;
    }
    return;
  }
  // No lock is needed yet, as the helpers have not started.
  for (const WalkRoot& r : roots) queue_.push_back({r.path, r.prefix});
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads_; ++i) helpers.emplace_back([this] { worker(); });
  // The calling thread works too, which is why one helper fewer than threads_ is started.
  worker();
  for (std::thread& t : helpers) t.join();
}

void CountingPass::worker() {
  TreeWalk walk(fs_, false);
  Visitor visitor(*this, walk, true);
  std::unique_lock lock(mu_);
  for (;;) {
    // An empty queue is not the end while someone is busy, since that worker may still queue
    // subdirectories.
    changed_.wait(lock, [&] { return stopped_ || !queue_.empty() || busy_ == 0; });
    if (stopped_ || queue_.empty()) break;  // empty with nobody busy: nothing more can come
    Pending dir = std::move(queue_.back());
    queue_.pop_back();
    // Raised before unlocking; otherwise another worker could see an empty queue with nobody busy
    // and leave too early.
    ++busy_;
    lock.unlock();
    walk.run(dir.abs, dir.rel, visitor);
    lock.lock();
    // The last busy worker must wake the others, or they would wait forever on a queue that stays
    // empty.
    if (--busy_ == 0 && queue_.empty()) changed_.notify_all();
  }
}

// --- main walk ----------------------------------------------------------------------------

MainPass::MainPass(const ScanContext& ctx, db::RepositoryBundle& repos, std::int64_t drive_id,
                   std::int64_t scan_id, const db::SignatureMap* prior)
    : ctx_(ctx),
      repos_(repos),
      drive_id_(drive_id),
      scan_id_(scan_id),
      prior_(prior),
      batch_size_(static_cast<std::size_t>(std::max<std::int64_t>(1, ctx.cfg.batch_size))),
      modified_(ctx.cfg.retention_limit) {
  batch_.reserve(batch_size_);
  unchanged_.reserve(batch_size_);
  // One mark for each prior entry, at the same index that index_of() returns.
  if (prior_) seen_.assign(prior_->size(), false);
}

db::IdList MainPass::unseen_present_ids() const {
  db::IdList ids;
  if (!prior_) return ids;
  // With no unreadable folder the indexes are enough; the loop further down needs the paths too,
  // to find the rows to keep.
  if (unread_.empty()) {
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (!seen_[i] && prior_->at(i).present) ids.push_back(prior_->at(i).id);
    }
    return ids;
  }
  std::size_t i = 0;
  // The counter lines up with seen_ only as long as for_each() visits the entries in index order.
  prior_->for_each([&](std::string_view path, const db::FileSignature& sig) {
    if (!seen_[i] && sig.present && !kept_unread(path)) ids.push_back(sig.id);
    ++i;
  });
  return ids;
}

// An unreadable root keeps every row. Otherwise "a/b/c.jpg" is tested as "a/b", then "a". Stopping
// at a slash in position 0 keeps slash - 1 from wrapping around.
bool MainPass::kept_unread(std::string_view rel_path) const {
  if (unread_.count(".")) return true;
  // Each folder the file lies in, from the nearest up.
  for (std::size_t slash = rel_path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = rel_path.rfind('/', slash - 1)) {
    if (unread_.count(std::string(rel_path.substr(0, slash)))) return true;
  }
  return false;
}

void MainPass::unreadable(const std::string& rel_path) {
  ScanProgress& p = ctx_.progress;
  // The set makes a folder reported twice count once. The counter goes on past the limit on listed
  // paths.
  if (!unread_.insert(rel_path).second) return;
  ++p.unreadable_folders;
  if (p.unreadable_folder_paths.size() < ScanProgress::MAX_LISTED_UNREADABLE) {
    p.unreadable_folder_paths.push_back(rel_path);
  }
}

void MainPass::walk_error(const WalkedDir& dir) {
  const std::error_code ec = dir.error;
  // Every error is counted, but only the first one's text is kept.
  if (walk_errors_++ == 0) first_error_ = fmt::format("{}: {}", ec.message(), dir.abs_path);
  get_logger("inventory.scanner")
      .warning("scan walk error", {{"path", dir.abs_path}, {"error", ec.message()}});
  unreadable(dir.rel_path);
}

// Each path is upserted once per pass and then served from folders_. For "a/b/c" the parent is
// "a/b" and the depth 3; for "a" they are "." and 1; the root has no parent and depth 0.
std::int64_t MainPass::folder_id(const std::string& rel) {
  if (auto it = folders_.find(rel); it != folders_.end()) return it->second;
  std::optional<std::string> parent;
  std::int64_t depth = 0;
  if (rel != ".") {
    const std::size_t slash = rel.rfind('/');
    parent = slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
    depth = std::count(rel.begin(), rel.end(), '/') + 1;
  }
  const std::int64_t id = repos_.folders.upsert(drive_id_, rel, parent, depth, scan_id_);
  folders_.emplace(rel, id);
  return id;
}

void MainPass::add_row(std::int64_t folder, const std::string& rel, std::string_view name,
                       const platform::FileStat& st, bool believed_new) {
  // The batch grows only when no used row is free. A reused row still holds an earlier file, so
  // each field that varies must be set again below.
  if (batch_.size() <= batch_len_) batch_.emplace_back();
  db::FileRow& r = batch_[batch_len_++];
  // Assigning into the reused strings keeps their buffers: no allocation per file.
  r.drive_id = drive_id_;
  r.folder_id = folder;
  r.relative_path.assign(rel);
  r.name.assign(name);
  if (!r.extension) r.extension.emplace();
  *r.extension = file_extension(name);
  if (!r.category) r.category.emplace();
  r.category->assign(category_of_extension(*r.extension));
  r.size_bytes = st.size;
  r.mtime = st.mtime;
  r.ctime = st.ctime;
  r.inode = static_cast<std::int64_t>(st.ino);
  r.scan_id = scan_id_;
  r.believed_new = believed_new;
}

void MainPass::flush_batch() {
  if (batch_len_ == 0) return;
  // bulk_insert() receives the whole vector, so leftover rows beyond batch_len_ would be written a
  // second time.
  if (batch_.size() > batch_len_) batch_.resize(batch_len_);  // the last, partial batch
  repos_.files.bulk_insert(batch_);
  const ScanProgress& p = ctx_.progress;
  repos_.scans.update_progress(scan_id_, p.files_seen, p.folders_seen, p.bytes_seen);  // commits
  batch_len_ = 0;
}

void MainPass::flush_unchanged() {
  if (unchanged_.empty()) return;
  // The prior signatures say which rows were absent; when none of these was, the rows
  // need their scan stamp only.
  repos_.files.touch_seen(unchanged_, scan_id_, unchanged_all_present_);
  // Reset only after the call above has used it, so the next group starts from true.
  unchanged_all_present_ = true;
  repos_.db.commit();
  unchanged_.clear();
}

void MainPass::flush_all() {
  flush_batch();
  flush_unchanged();
  // Needed even when both flushes return early, so that folder rows upserted since the last commit
  // are covered.
  repos_.db.commit();
}

bool MainPass::visit(const WalkedDir& dir) {
  if (ctx_.cancelled()) {
    interrupted_ = true;
    return false;
  }
  ScanProgress& p = ctx_.progress;
  const std::int64_t folder = folder_id(dir.rel_path);
  ++p.folders_seen;
  p.current_path = dir.abs_path;
  if (dir.denied) {
    // Listed, but its files cannot be examined: their rows stay as they were.
    get_logger("inventory.scanner")
        .warning("scan folder unreadable; its files are skipped",
                 {{"path", dir.abs_path}, {"error", dir.denied.message()}});
    unreadable(dir.rel_path);
  }

  // Children's relative paths share the directory's part; rel_ keeps it between files.
  rel_.clear();
  if (dir.rel_path != ".") rel_.append(dir.rel_path).push_back('/');
  // For "a/b" rel_ holds "a/b/" and dir_len is 4; each file cuts back to that length before adding
  // its name.
  const std::size_t dir_len = rel_.size();

  for (const WalkedDir::File& f : dir.files) {
    const platform::FileStat& st = f.status;
    if (!st.is_regular()) continue;
    if (ctx_.cfg.skip_cloud_files && is_cloud_placeholder(st.status_record(), f.placeholders)) {
      ++p.skipped_cloud;
      continue;
    }
    const std::string_view name = dir.name_of(f);
    rel_.resize(dir_len);
    rel_.append(name);
    const std::size_t at = prior_ ? prior_->index_of(rel_) : db::SignatureMap::npos;
    const db::FileSignature* prior = at == db::SignatureMap::npos ? nullptr : &prior_->at(at);
    // Marked before the comparison, so a changed file also counts as met.
    if (prior) seen_[at] = true;
    p.files_seen += 1;
    p.bytes_seen += st.size;
    // Exact comparison: a change in the fraction of a second is a change of content.
    if (prior && prior->mtime && *prior->mtime == st.mtime && prior->size_bytes == st.size) {
      ++p.skipped_unchanged;
      unchanged_.push_back(prior->id);
      unchanged_all_present_ = unchanged_all_present_ && prior->present;
      if (unchanged_.size() >= batch_size_) flush_unchanged();
      continue;
    }
    // A full scan has no prior map to judge by, so believed_new is false there, while new_paths_
    // still counts the file.
    add_row(folder, rel_, name, st, prior_ && !prior);
    if (!prior) ++new_paths_;
    if (prior) modified_.add(prior->id, st.size);
    if (batch_len_ >= batch_size_) {
      flush_batch();
      ctx_.report();
      // Testing after each full batch lets a scan stop inside a very large folder.
      if (ctx_.cancelled()) {
        interrupted_ = true;
        return false;
      }
    }
  }
  // Small folders may take long to fill a batch, so progress is also reported by folder count.
  if (p.folders_seen % REPORT_EVERY_FOLDERS == 0) ctx_.report();
  return true;
}

}  // namespace pilvar::inventory::detail

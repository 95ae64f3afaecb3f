/*
 * Walks directories on a helper thread and passes them to one consumer through a bounded queue.
 * The helper takes a buffer, waiting while the queue is full, fills it and publishes it; next()
 * hands it out and recycles it on the following call. One mutex guards the queue, the spare
 * buffers and the flags, with one condition variable for each direction. A stop reaches the walk
 * through a null buffer or a refused publish, either of which makes the visitor return false.
 */
#include "pilvar/inventory/scan_prefetch.h"

#include <utility>

#include "pilvar/inventory/scan_walk.h"

namespace pilvar::inventory::detail {

namespace {

bool is_permission_error(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

// The helper thread's visitor: filters one listed directory and hands it over.
class WalkPrefetch::Producer : public WalkVisitor {
 public:
  Producer(WalkPrefetch& owner, TreeWalk& walk) : owner_(owner), walk_(walk) {}

  bool visit_dir() override {
    // Full child paths are built only when there is something to exclude.
    if (!owner_.exclusions_.empty()) {
      walk_.drop_subdirs([&](const std::string& name) {
        return owner_.exclusions_.count(walk_.child_abs(name)) > 0;
      });
    }
    walk_.drop_subdirs([&](const std::string& name) { return owner_.ignore_.matches(name); });

    // Waiting for room comes before the status calls, so a full queue or a stop holds back that
    // work too.
    std::unique_ptr<WalkedDir> dir = owner_.take_buffer();
    if (!dir) return false;
    dir->abs_path.assign(walk_.abs_path());
    dir->rel_path.assign(walk_.rel_path());
    // A recycled buffer still holds its previous directory, so every field must be reset; clearing
    // can keep the capacity for reuse.
    dir->error.clear();
    dir->names.clear();
    dir->files.clear();
    dir->denied.clear();
    for (FileItem& f : walk_.files()) {
      const std::string& name = walk_.name_of(f);
      if (owner_.ignore_.matches(name)) continue;
      if (!walk_.stat_file(f)) {
        // Vanished, a dangling link, a link into a closed folder: skipped silently. But a
        // refusal for an entry that is not a link says the folder itself cannot be
        // searched, and none of its files can be examined.
        if (!f.is_link && !dir->denied && is_permission_error(f.status_error)) {
          dir->denied = f.status_error;
        }
        continue;
      }
      const platform::FileStat& st = f.status;
      const bool sizeless = st.blocks && *st.blocks == 0 && st.size > 0;
      // The offset is the length of names before this name is appended: "a.txt" then "bb" give
      // offsets 0 and 5.
      dir->files.push_back({static_cast<std::uint32_t>(dir->names.size()),
                            static_cast<std::uint32_t>(name.size()), st,
                            sizeless ? owner_.placeholders(st.dev, walk_.child_abs(name))
                                     : PlaceholderFs::impossible});
      dir->names.append(name);
    }
    return owner_.publish(std::move(dir));
  }

  void walk_error(const std::string& abs_path, std::error_code ec) override {
    std::unique_ptr<WalkedDir> dir = owner_.take_buffer();
    if (!dir) return;  // stopped; the next visit ends the walk
    dir->abs_path.assign(abs_path);
    dir->rel_path.assign(walk_.rel_path());
    dir->error = ec;
    dir->denied.clear();
    dir->names.clear();
    dir->files.clear();
    owner_.publish(std::move(dir));
  }

 private:
  WalkPrefetch& owner_;
  TreeWalk& walk_;
};

// thread_ is the last member, so the mutex, queue and flags already exist when the helper starts
// using them.
WalkPrefetch::WalkPrefetch(platform::FileSystem& fs, const platform::FileSystemKinds& kinds,
                           bool follow_symlinks, std::vector<WalkRoot> roots,
                           const IgnoreRules& ignore,
                           const std::unordered_set<std::string>& exclusions)
    : fs_(fs),
      kinds_(kinds),
      follow_(follow_symlinks),
      roots_(std::move(roots)),
      ignore_(ignore),
      exclusions_(exclusions),
      thread_([this] { produce(); }) {}

WalkPrefetch::~WalkPrefetch() {
  // The helper may be waiting for room, and joining without a stop would then never return.
  stop();
  if (thread_.joinable()) thread_.join();
}

void WalkPrefetch::produce() {
  try {
    TreeWalk walk(fs_, follow_);
    Producer producer(*this, walk);
    for (const WalkRoot& r : roots_) {
      if (!walk.run(r.path, r.prefix, producer)) break;
    }
  } catch (...) {
    std::lock_guard lock(mu_);
    // An exception leaving the thread function would end the process, so it is stored for next()
    // to rethrow.
    failure_ = std::current_exception();
  }
  std::lock_guard lock(mu_);
  // Set after success and failure alike; without it next() would wait forever on an empty queue.
  finished_ = true;
  ready_.notify_one();
}

PlaceholderFs WalkPrefetch::placeholders(std::uint64_t dev, const std::string& path) {
  auto it = placeholder_devs_.find(dev);
  if (it == placeholder_devs_.end())
    it = placeholder_devs_.emplace(dev, kinds_.placeholders(path)).first;
  return it->second;
}

std::unique_ptr<WalkedDir> WalkPrefetch::take_buffer() {
  std::unique_lock lock(mu_);
  // Only the helper adds to the queue, so the room found here is still there when it publishes.
  room_.wait(lock, [&] { return stopping_ || queue_.size() < QUEUE_DIRS; });
  if (stopping_) return nullptr;
  if (spare_.empty()) return std::make_unique<WalkedDir>();
  std::unique_ptr<WalkedDir> dir = std::move(spare_.back());
  spare_.pop_back();
  return dir;
}

bool WalkPrefetch::publish(std::unique_ptr<WalkedDir> dir) {
  std::lock_guard lock(mu_);
  // A stop can arrive while the buffer is being filled; that directory is then dropped.
  if (stopping_) return false;
  queue_.push_back(std::move(dir));
  ready_.notify_one();
  return true;
}

const WalkedDir* WalkPrefetch::next() {
  std::unique_lock lock(mu_);
  // This ends the validity of the pointer returned last, and happens before the wait so the helper
  // can reuse the buffer.
  if (current_) spare_.push_back(std::move(current_));
  // After a stop, directories still queued are not delivered.
  if (stopping_) return nullptr;
  ready_.wait(lock, [&] { return !queue_.empty() || finished_; });
  if (queue_.empty()) {
    // Directories queued before a failure are delivered first. The exchange clears the failure, so
    // it is thrown once and a later call returns nullptr.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return nullptr;
  }
  current_ = std::move(queue_.front());
  queue_.pop_front();
  room_.notify_one();
  return current_.get();
}

void WalkPrefetch::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  room_.notify_all();
}

}  // namespace pilvar::inventory::detail

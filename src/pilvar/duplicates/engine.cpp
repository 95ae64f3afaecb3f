// DuplicateEngine: the run as a whole and the exact tier.
//
// The exact tier walks the candidate sizes in batches: a size with many files is a batch
// of its own, small sizes are taken together until a batch holds about BATCH_FILES files.
// A batch is hashed on the read pool in two rounds (quick hashes, then the SHA-256 of the
// quick-hash collisions), then finished size by size on this thread (hashes stored, groups
// recorded, progress and the stop test exactly as for one size at a time). Commits follow
// batches at most every COMMIT_INTERVAL: each commit of scattered hash updates rewrites
// index pages (and may checkpoint the log), so committing every small batch would make a
// run over a hundred thousand small files mostly commits. A small file is read whole for its
// quick hash anyway; its bytes are kept until it is known whether its quick hash collides,
// so its SHA-256, when needed, costs no second read.
#include "pilvar/duplicates/engine.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <unordered_map>
#include <utility>

#include "pilvar/database/background_checkpoint.h"
#include "pilvar/duplicates/engine_detail.h"
#include "pilvar/duplicates/work_pool.h"
#include "pilvar/util/log.h"

namespace pilvar::duplicates {
namespace {

constexpr std::int64_t BATCH_FILES = 512;

const Logger& logger() {
  return get_logger("duplicates.engine");
}

// Groups `items` by key in order of first appearance.
template <class T, class Key>
std::vector<std::vector<T*>> group_by(std::vector<T*>& items, Key key) {
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::vector<T*>> groups;
  for (T* item : items) {
    auto [it, added] = index.try_emplace(key(*item), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(item);
  }
  return groups;
}

}  // namespace

std::string join_mount(const std::string& mount, const std::string& relative) {
  if (relative == ".") return mount;
  // The usual joining rule: an absolute second part replaces the first.
  if (!relative.empty() && relative.front() == '/') return relative;
  std::string out;
  out.reserve(mount.size() + 1 + relative.size());
  out += mount;
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

const std::optional<std::string>& DuplicateEngine::path_of(Candidate& c) {
  if (!c.path_known) {
    c.path = absolute_path(c.rec.drive_id, c.rec.relative_path);
    c.path_known = true;
  }
  return c.path;
}

DetectionSettings DetectionSettings::from(const SettingsData& s) {
  DetectionSettings d;
  d.hashing.quick_hash_bytes =
      static_cast<std::size_t>(std::max<std::int64_t>(0, s.quick_hash_bytes));
  d.hashing.hash_read_size = static_cast<std::size_t>(std::max<std::int64_t>(0, s.hash_read_size));
  d.hashing.io_timeout_seconds = s.io_timeout_seconds;
  d.perceptual_threshold = s.perceptual_threshold;
  return d;
}

DuplicateEngine::DuplicateEngine(db::RepositoryBundle& repos, const SettingsData& settings)
    : DuplicateEngine(repos, DetectionSettings::from(settings)) {}

DuplicateEngine::DuplicateEngine(db::RepositoryBundle& repos, DetectionSettings settings)
    : repos_(repos), settings_(std::move(settings)) {}

DuplicateEngine::~DuplicateEngine() = default;

void DuplicateEngine::commit_now_and_then() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_commit_ < COMMIT_INTERVAL) return;
  repos_.db.commit();
  last_commit_ = now;
}

const db::Drive* DuplicateEngine::drive(std::int64_t drive_id) {
  auto it = drives_.find(drive_id);
  if (it == drives_.end()) it = drives_.emplace(drive_id, repos_.drives.get(drive_id)).first;
  return it->second ? &*it->second : nullptr;
}

std::optional<std::string> DuplicateEngine::absolute_path(std::int64_t drive_id,
                                                          const std::string& relative) {
  const db::Drive* d = drive(drive_id);
  if (d == nullptr || !d->mount_path || d->mount_path->empty()) return std::nullopt;
  return join_mount(*d->mount_path, relative);
}

DuplicateReport DuplicateEngine::detect(const std::vector<std::int64_t>& drive_ids,
                                        const DetectProgressFn& on_progress,
                                        const DetectCancelFn& should_cancel) {
  repos_.duplicates.clear();  // commits: readers see no stale group from here on
  // Hash write-backs are committed in large batches: the log is copied back on a helper.
  const db::BackgroundCheckpoint checkpoints(repos_.db);
  report_ = {};
  byte_hashes_.clear();
  drives_.clear();
  const unsigned threads =
      settings_.read_threads ? settings_.read_threads : WorkPool::default_concurrency();
  pool_ = std::make_unique<WorkPool>(threads);
  last_commit_ = std::chrono::steady_clock::now();

  std::int64_t total_sizes = 0;
  exact_stage(drive_ids, on_progress, should_cancel, total_sizes);
  similar_stage(drive_ids);  // runs even after a cancelled exact stage
  similar_asset_stage(drive_ids, should_cancel);
  repos_.db.commit();

  const db::Row summary = repos_.duplicates.summary();
  report_.reclaimable_bytes = summary.value("reclaimable", std::int64_t{0});
  logger().info("duplicate detection complete", {{"exact_groups", report_.exact_groups},
                                                 {"similar_groups", report_.similar_groups},
                                                 {"reclaimable_bytes", report_.reclaimable_bytes}});
  if (on_progress) on_progress("done", total_sizes, total_sizes);
  pool_.reset();
  return report_;
}

bool DuplicateEngine::exact_stage(const std::vector<std::int64_t>& scope,
                                  const DetectProgressFn& on_progress,
                                  const DetectCancelFn& should_cancel, std::int64_t& total_sizes) {
  std::vector<db::SizeCount> sizes;
  repos_.files.iter_candidates_by_size(1, scope, [&](const db::SizeCount& c) {
    sizes.push_back(c);
    return true;
  });
  total_sizes = static_cast<std::int64_t>(sizes.size());
  logger().info("duplicate candidates by size",
                {{"size_groups", sizes.size()}, {"scoped_drives", scope.size()}});

  // One batch is hashed on a helper thread (which drives the read pool) while this thread
  // records the batch before it, so file reads and database writes overlap. The helper
  // touches only its batch: every path is worked out here first, since that may query the
  // drives.
  struct Batch {
    std::size_t first = 0, end = 0;
    std::vector<std::vector<Candidate>> sizes;
  };
  auto fetch = [&](std::size_t first) {
    auto batch = std::make_unique<Batch>();
    batch->first = batch->end = first;
    std::int64_t files = 0;
    do {
      files += sizes[batch->end++].n;
    } while (batch->end < sizes.size() && files + sizes[batch->end].n <= BATCH_FILES);
    batch->sizes.resize(batch->end - first);
    std::vector<std::int64_t> batch_sizes;
    std::unordered_map<std::int64_t, std::size_t> slot;  // size -> index in the batch
    for (std::size_t k = first; k < batch->end; ++k) {
      batch_sizes.push_back(sizes[k].size_bytes);
      slot.emplace(sizes[k].size_bytes, k - first);
    }
    for (db::FileRecord& rec : repos_.files.files_with_sizes(batch_sizes, scope)) {
      Candidate c;
      c.quick = rec.quick_hash;
      c.full = rec.full_hash;
      c.rec = std::move(rec);
      path_of(c);
      batch->sizes[slot.at(c.rec.size_bytes)].push_back(std::move(c));
    }
    return batch;
  };
  auto hash_async = [this](Batch& batch) {
    return std::async(std::launch::async, [this, &batch] { hash_batch(batch.sizes); });
  };
  // Declared before the future, so that an exception here waits for the helper (the
  // future's destructor) before the batches it reads go.
  std::unique_ptr<Batch> current, next;
  std::future<void> hashing;

  if (sizes.empty() || (should_cancel && should_cancel())) {
    repos_.db.commit();
    return sizes.empty();
  }
  current = fetch(0);
  hashing = hash_async(*current);
  for (bool first_batch = true; current; first_batch = false) {
    // Every batch is tested before its files are read, and again before it is recorded.
    bool stop = false;
    next.reset();
    if (current->end < sizes.size()) {
      if (should_cancel && should_cancel()) {
        stop = true;
      } else {
        next = fetch(current->end);
      }
    }
    hashing.get();
    if (next) hashing = hash_async(*next);
    if (stop || (!first_batch && should_cancel && should_cancel())) {
      if (hashing.valid()) hashing.wait();
      repos_.db.commit();
      return false;
    }
    for (std::size_t k = 0; k < current->sizes.size(); ++k) {
      if (k > 0 && should_cancel && should_cancel()) {
        if (hashing.valid()) hashing.wait();
        repos_.db.commit();
        return false;
      }
      finish_size(current->sizes[k]);
      const std::size_t index = current->first + k;
      if (index % 10 == 0 && on_progress) {
        on_progress("exact", static_cast<std::int64_t>(index + 1), total_sizes);
      }
    }
    commit_now_and_then();
    current = std::move(next);
  }
  repos_.db.commit();
  return true;
}

void DuplicateEngine::hash_batch(std::vector<std::vector<Candidate>>& sizes) {
  const HashSettings& hs = settings_.hashing;
  const std::uint64_t whole_limit = 2 * static_cast<std::uint64_t>(hs.quick_hash_bytes);

  // Round 1: quick hashes the rows do not have yet (keeping the bytes of small files).
  std::vector<Candidate*> todo;
  for (auto& files : sizes) {
    for (Candidate& c : files) {
      if (!c.quick && path_of(c)) todo.push_back(&c);
    }
  }
  pool_->for_each(todo.size(), [&](std::size_t i) {
    Candidate& c = *todo[i];
    const bool small = static_cast<std::uint64_t>(c.rec.size_bytes) <= whole_limit &&
                       static_cast<std::uint64_t>(c.rec.size_bytes) <= KEEP_CONTENT_BYTES &&
                       !c.full;
    FileHashes h = guarded_hashes(*c.path, small ? HashWant::kQuickAndKeep : HashWant::kQuick, hs);
    c.quick = std::move(h.quick);
    c.new_quick = c.quick.has_value();
    c.content = std::move(h.content);
  });

  // Round 2: the SHA-256 of every file whose quick hash is shared within its size, from the
  // bytes kept in round 1 or from a guarded read.
  todo.clear();
  for (auto& files : sizes) {
    std::unordered_map<std::string, int> counts;
    for (Candidate& c : files) {
      if (c.quick) ++counts[*c.quick];
    }
    for (Candidate& c : files) {
      c.needs_full = c.quick && counts[*c.quick] >= 2;
      if (!c.needs_full) c.content.reset();
      if (c.needs_full && !c.full && (c.content || path_of(c))) todo.push_back(&c);
    }
  }
  pool_->for_each(todo.size(), [&](std::size_t i) {
    Candidate& c = *todo[i];
    if (c.content) {
      c.full = sha256_text(*c.content);
      c.content.reset();
    } else {
      c.full = guarded_hashes(*c.path, HashWant::kFull, hs).full;
    }
    c.new_full = c.full.has_value();
  });
}

void DuplicateEngine::finish_size(std::vector<Candidate>& files) {
  std::vector<Candidate*> with_full;
  for (Candidate& c : files) {
    if (!c.quick) continue;  // no quick hash: out of the tier
    ++report_.files_hashed;
    if (c.new_quick || c.new_full) {
      repos_.files.set_hashes(*c.rec.id, c.new_quick ? c.quick : std::nullopt,
                              c.new_full ? c.full : std::nullopt);
    }
    if (!c.needs_full || !c.full) continue;
    byte_hashes_[*c.rec.id] = *c.full;
    with_full.push_back(&c);
  }
  // Quick-hash buckets split by SHA-256 (stored values are taken as they stand, so both
  // keys count even where they might disagree).
  auto key = [](const Candidate& c) { return *c.quick + '\0' + *c.full; };
  for (auto& bucket : group_by(with_full, key)) {
    if (bucket.size() >= 2) record_exact_group(bucket, *bucket.front()->full);
  }
}

void DuplicateEngine::record_exact_group(std::vector<Candidate*>& bucket, const std::string& sha) {
  auto order = [](const Candidate* a, const Candidate* b) {
    const std::size_t la = char_length(a->rec.relative_path);
    const std::size_t lb = char_length(b->rec.relative_path);
    return la != lb ? la < lb : *a->rec.id < *b->rec.id;
  };
  // One representative per physical file: two locations over one volume, or hard links,
  // must never make a file its own duplicate.
  std::unordered_map<std::string, Candidate*> physical;
  for (Candidate* c : bucket) {
    const db::Drive* d = drive(c->rec.drive_id);
    std::string key;
    if (d && d->volume_uuid && !d->volume_uuid->empty() && c->rec.inode && *c->rec.inode != 0) {
      key = "ino\x1f" + *d->volume_uuid + "\x1f" + std::to_string(*c->rec.inode);
    } else if (path_of(*c)) {
      key = "path\x1f" + *c->path;
    } else {
      key = "fid\x1f" + std::to_string(*c->rec.id);
    }
    auto [it, added] = physical.try_emplace(std::move(key), c);
    if (!added && order(c, it->second)) it->second = c;
  }
  if (physical.size() < 2) return;
  std::vector<Candidate*> members;
  for (auto& [key, c] : physical) members.push_back(c);
  std::sort(members.begin(), members.end(), order);
  std::vector<std::int64_t> ids, sizes;
  for (const Candidate* c : members) {
    ids.push_back(*c->rec.id);
    sizes.push_back(c->rec.size_bytes);
  }
  repos_.duplicates.create_group(MATCH_EXACT, sha, ids, sizes, ids.front());
  ++report_.exact_groups;
}

}  // namespace pilvar::duplicates

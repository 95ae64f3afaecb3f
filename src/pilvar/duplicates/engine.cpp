// DuplicateEngine: the run as a whole and the exact tier.
//
// A run starts with one pass over the inventory (load): every present file in scope, sorted
// into the candidate sizes, plus the documents that the similar_asset tier buckets by name
// on a helper thread while the exact tier runs.
//
// The exact tier walks the candidate sizes in batches: a size with many files is a batch
// of its own, small sizes are taken together until a batch holds about BATCH_FILES files.
// A batch is hashed in two rounds (quick hashes, then the SHA-256 of the quick-hash
// collisions) on one of READERS helper threads, which hands the reads to the time-out
// guard several files at a time; then it is finished size by size on this thread (groups
// recorded, progress and the stop test exactly as for one size at a time). New hashes wait in a
// buffer and are written in id order, a hundred thousand at a time or every WRITE_INTERVAL;
// commits follow batches at most every COMMIT_INTERVAL: scattered hash updates, each
// committed, would make a run over a hundred thousand small files mostly page rewrites. A small file is read whole for its quick
// hash anyway; its SHA-256 is taken from the same read, at once (cheaper than keeping the
// bytes until it is known whether the quick hash collides, or reading the file again), and
// so is a text's fingerprint for the similar_asset tier.
#include "pilvar/duplicates/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pilvar/database/background_checkpoint.h"
#include "pilvar/duplicates/engine_detail.h"
#include "pilvar/duplicates/signature_kinds.h"
#include "pilvar/duplicates/work_pool.h"
#include "pilvar/util/log.h"
#include "pilvar/util/permute.h"
#include "pilvar/util/timeout.h"

namespace pilvar::duplicates {
namespace {

constexpr std::int64_t BATCH_FILES = 512;
// Batches the reader may hash before this thread records them: enough to keep reading
// through a commit of the hashes written so far.
constexpr std::size_t READ_AHEAD = 32;
// Helper threads that read batches, each batch whole and in turn: while one waits for the
// last reads of its batch, the other keeps the pool busy.
constexpr std::size_t READERS = 2;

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

// What the file system says, at grouping time, about one inventoried name of a file.
struct NameStatus {
  bool known = false;  // the file's device and inode could be read
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool is_link = false;  // the name itself is a symbolic link (to a regular file)
};

NameStatus name_status(const std::string& path) {
  NameStatus out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  out.is_link = S_ISLNK(st.st_mode);
  if (out.is_link && ::stat(path.c_str(), &st) != 0) return out;
  if (!S_ISREG(st.st_mode) || st.st_ino == 0) return out;  // some FUSE mounts report 0
  out.known = true;
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

// Guarded like a hash read: a status call on a stalled network mount blocks as a read does.
NameStatus guarded_name_status(const std::string& path, double seconds) {
  try {
    return run_with_timeout(name_status, seconds, path);
  } catch (const IOTimeout&) {
    return {};
  }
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
    c.path = absolute_path(c.drive_id, c.relative_path);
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

void DuplicateEngine::write_hashes(std::int64_t file_id, const std::optional<std::string>& quick,
                                   const std::optional<std::string>& full) {
  if (quick || full) pending_writes_.push_back({file_id, quick, full});
}

void DuplicateEngine::commit() {
  flush_writes();
  repos_.db.commit();
  last_commit_ = last_write_ = std::chrono::steady_clock::now();
}

void DuplicateEngine::flush_writes() {
  // In id order, one statement per row: the quick hash of the exact stage and the full
  // hash of a later stage go in together.
  std::stable_sort(pending_writes_.begin(), pending_writes_.end(),
                   [](const HashWrite& a, const HashWrite& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < pending_writes_.size();) {
    HashWrite& w = pending_writes_[i];
    std::size_t j = i + 1;
    for (; j < pending_writes_.size() && pending_writes_[j].id == w.id; ++j) {
      if (pending_writes_[j].quick) w.quick = std::move(pending_writes_[j].quick);
      if (pending_writes_[j].full) w.full = std::move(pending_writes_[j].full);
    }
    repos_.files.set_hashes(w.id, w.quick, w.full);
    i = j;
  }
  pending_writes_.clear();  // the room stays for the next commit's writes
  std::sort(pending_signatures_.begin(), pending_signatures_.end(),
            [](const auto& a, const auto& b) { return a.file_id < b.file_id; });
  if (!pending_signatures_.empty()) repos_.signatures.put_many(pending_signatures_);
  pending_signatures_.clear();
}

void DuplicateEngine::commit_now_and_then() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_commit_ < COMMIT_INTERVAL) return;
  if (pending_writes_.size() + pending_signatures_.size() >= WRITE_ROWS ||
      now - last_write_ >= WRITE_INTERVAL) {
    commit();
    return;
  }
  repos_.db.commit();  // the groups recorded so far become visible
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
  const std::string key = run_key(drive_ids);
  report_ = {};
  if (keep_last_run(key, drive_ids, on_progress, should_cancel)) return report_;
  repos_.detection_runs.forget();
  repos_.duplicates.clear();  // commits: readers see no stale group from here on
  // Hash write-backs are committed in large batches: the log is copied back on a helper.
  const db::BackgroundCheckpoint checkpoints(repos_.db);
  byte_hashes_.clear();
  drives_.clear();
  pending_writes_.clear();
  pending_signatures_.clear();
  incomplete_ = false;
  const unsigned threads =
      settings_.read_threads ? settings_.read_threads : WorkPool::default_concurrency();
  pool_ = std::make_unique<WorkPool>(threads);
  last_commit_ = last_write_ = std::chrono::steady_clock::now();

  text_facts_.clear();
  load(drive_ids);
  bool complete = true;
  {
    // The documents are bucketed beside the exact stage: neither touches what the other
    // writes, and drives are only read from the cache load() filled.
    auto bucketing = std::async(std::launch::async, [this] { bucket_documents(); });
    complete = exact_stage(on_progress, should_cancel);
    bucketing.get();
  }
  by_size_.clear();
  std::vector<Candidate>().swap(candidates_);
  similar_stage(drive_ids);  // runs even after a cancelled exact stage
  complete = similar_asset_stage(should_cancel) && complete;
  asset_buckets_.clear();
  text_facts_.clear();
  commit();
  std::vector<HashWrite>().swap(pending_writes_);
  std::vector<db::CachedSignature>().swap(pending_signatures_);
  if (complete && !incomplete_) remember_run(key);
  finish_run(static_cast<std::int64_t>(sizes_.size()), on_progress);
  pool_.reset();
  return report_;
}

void DuplicateEngine::finish_run(std::int64_t total_sizes, const DetectProgressFn& on_progress) {
  const db::Row summary = repos_.duplicates.summary();
  report_.reclaimable_bytes = summary.value("reclaimable", std::int64_t{0});
  logger().info("duplicate detection complete", {{"exact_groups", report_.exact_groups},
                                                 {"similar_groups", report_.similar_groups},
                                                 {"reclaimable_bytes", report_.reclaimable_bytes}});
  if (on_progress) on_progress("done", total_sizes, total_sizes);
}

std::string DuplicateEngine::run_key(const std::vector<std::int64_t>& scope) const {
  std::vector<std::int64_t> ids = scope;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The rules are part of the key, so groups stored by an older engine are worked out anew:
  // "names=status", exact groups collapse the names of one file by its status; "similar=clique",
  // a similar group holds only members within the threshold of one another.
  std::string key = "names=status;similar=clique;threshold=" +
                    std::to_string(settings_.perceptual_threshold) + ";scope=";
  for (std::int64_t id : ids) key += std::to_string(id) + ',';
  return key;
}

bool DuplicateEngine::keep_last_run(const std::string& key, const std::vector<std::int64_t>& scope,
                                    const DetectProgressFn& on_progress,
                                    const DetectCancelFn& should_cancel) {
  if (!settings_.keep_unchanged_groups) return false;
  const std::optional<db::DetectionRun> last = repos_.detection_runs.last();
  if (!last || last->key != key) return false;
  if (repos_.detection_runs.inputs_digest() != last->digest) return false;
  // Documents are read by every run, so a document grouped last time that is gone now
  // would drop out of its group: then the groups are worked out anew.
  for (const db::MemberLocation& m : repos_.detection_runs.member_locations(MATCH_SIMILAR_ASSET)) {
    if (!m.mount_path || m.mount_path->empty()) return false;
    std::error_code ec;
    if (!std::filesystem::exists(join_mount(*m.mount_path, m.relative_path), ec)) return false;
  }
  // A run asked to stop at once stops as any run would, leaving what it recorded.
  if (should_cancel && should_cancel()) return false;
  report_.exact_groups = last->exact_groups;
  report_.similar_groups = last->similar_groups;
  report_.similar_asset_groups = last->similar_asset_groups;
  report_.files_hashed = last->files_hashed;
  logger().info("duplicate candidates by size",
                {{"size_groups", last->size_groups}, {"scoped_drives", scope.size()}});
  logger().info("duplicate detection inputs unchanged; stored groups kept",
                {{"exact_groups", report_.exact_groups}});
  finish_run(last->size_groups, on_progress);
  return true;
}

void DuplicateEngine::remember_run(const std::string& key) {
  db::DetectionRun run;
  run.key = key;
  run.digest = repos_.detection_runs.inputs_digest();
  run.exact_groups = report_.exact_groups;
  run.similar_groups = report_.similar_groups;
  run.similar_asset_groups = report_.similar_asset_groups;
  run.files_hashed = report_.files_hashed;
  run.size_groups = static_cast<std::int64_t>(sizes_.size());
  repos_.detection_runs.remember(run);
}

void DuplicateEngine::load(const std::vector<std::int64_t>& scope) {
  // One pass over the inventory in id order. The sizes that occur more than once are the
  // candidate sizes (what iter_candidates_by_size returns: ascending), and each keeps its
  // files in the order files_with_size gives them.
  std::vector<Candidate> all;
  // Room for every row at once: growing by doubling would move each record several times
  // and touch fresh memory for every copy. Rows never met (out of scope, absent) cost
  // only address space.
  all.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, repos_.files.max_id())));
  documents_.clear();
  repos_.files.detection_files(scope, [&](db::DetectionFile& f) {
    const bool media = f.category == "image" || f.category == "video" || f.category == "audio";
    // A document of a type that has no content signature never takes part in the
    // similar_asset tier (its name bucket holds only files of its extension, none of
    // which can be signed), so it is not kept for that tier.
    const detail::SignatureKind kind = f.category && !media
                                           ? detail::signature_kind(f.name, f.extension)
                                           : detail::SignatureKind::kNone;
    Candidate& c = all.emplace_back();
    c.id = f.id;
    c.drive_id = f.drive_id;
    c.size = f.size_bytes;
    c.inode = f.inode;
    c.quick = std::move(f.quick_hash);
    if (kind != detail::SignatureKind::kNone) {
      // A text's facts are worth taking from the exact tier's read of it.
      c.wants_text_facts = kind == detail::SignatureKind::kText;
      c.relative_path = f.relative_path;
      c.full = f.full_hash;
      documents_.push_back(std::move(f));
    } else {
      c.relative_path = std::move(f.relative_path);
      c.full = std::move(f.full_hash);
    }
    return true;
  });
  // The candidates, sorted by size (stable: ascending id within a size), are moved within
  // this one array rather than into a second one: a million records held twice were most
  // of a detection's memory. Files of a size met once are dropped.
  std::vector<std::uint32_t> order(all.size());
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return all[a].size < all[b].size; });
  std::vector<std::uint32_t> kept, dropped;
  kept.reserve(order.size());
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [first, end) within `kept`
  sizes_.clear();
  for (std::size_t first = 0; first < order.size();) {
    std::size_t end = first + 1;
    while (end < order.size() && all[order[end]].size == all[order[first]].size) ++end;
    if (end - first >= 2) {
      sizes_.push_back(all[order[first]].size);
      ranges.emplace_back(kept.size(), kept.size() + (end - first));
      kept.insert(kept.end(), order.begin() + static_cast<std::ptrdiff_t>(first),
                  order.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      dropped.push_back(order[first]);
    }
    first = end;
  }
  const std::size_t candidates = kept.size();
  std::vector<std::uint32_t>().swap(order);
  kept.insert(kept.end(), dropped.begin(), dropped.end());
  std::vector<std::uint32_t>().swap(dropped);
  permute_in_place(all, kept);  // all[k] = old all[kept[k]]
  std::vector<std::uint32_t>().swap(kept);
  all.resize(candidates);
  // Reserved for every row id; give the room back when many rows were not candidates.
  if (all.capacity() > candidates + candidates / 4) all.shrink_to_fit();
  candidates_ = std::move(all);
  by_size_.clear();
  by_size_.reserve(ranges.size());
  for (const auto& [first, end] : ranges) {
    by_size_.emplace_back(candidates_.data() + first, end - first);
  }
  // Room for every entry the exact stage may make, at once: the maps would otherwise rehash
  // as they grow. Here, before the documents go to the bucketing helper.
  byte_hashes_.reserve(candidates);
  text_facts_.reserve(documents_.size());
  logger().info("duplicate candidates by size",
                {{"size_groups", sizes_.size()}, {"scoped_drives", scope.size()}});
  // Every drive is looked up here, on this thread: the stages after may share the cache
  // between threads, but only to read it.
  for (const auto& files : by_size_) {
    for (const Candidate& c : files) drive(c.drive_id);
  }
  for (const db::DetectionFile& f : documents_) drive(f.drive_id);
}

bool DuplicateEngine::exact_stage(const DetectProgressFn& on_progress,
                                  const DetectCancelFn& should_cancel) {
  const auto total_sizes = static_cast<std::int64_t>(sizes_.size());
  if (sizes_.empty() || (should_cancel && should_cancel())) {
    commit();
    return sizes_.empty();
  }
  // Batches of whole sizes, about BATCH_FILES files each.
  struct Batch {
    std::size_t first = 0, end = 0;
    std::vector<std::span<Candidate>> sizes;
    bool hashed = false;
    std::exception_ptr error;
  };
  std::vector<Batch> batches;
  for (std::size_t first = 0; first < by_size_.size();) {
    Batch& b = batches.emplace_back();
    b.first = b.end = first;
    std::size_t files = 0;
    do {
      files += by_size_[b.end++].size();
    } while (b.end < by_size_.size() &&
             files + by_size_[b.end].size() <= static_cast<std::size_t>(BATCH_FILES));
    first = b.end;
  }

  // Helper threads read and hash the batches (each takes every READERS-th batch, in order),
  // up to READ_AHEAD batches ahead of this thread, which records them in order: the reads
  // go on while this thread commits. Every batch is allowed to be read only after a stop
  // test here (the callback stays on this thread), and is tested again before it is
  // recorded. A helper touches only the batches it was allowed, each batch's candidates
  // only its own; drives are only read from the cache load() filled.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t allowed = 1;  // the test above allowed the first batch
  bool quit = false;
  auto read_batches = [&](std::size_t first_batch, std::size_t stride) {
    for (std::size_t i = first_batch; i < batches.size(); i += stride) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return quit || allowed > i; });
        if (quit) return;
      }
      Batch& b = batches[i];
      try {
        for (std::size_t k = b.first; k < b.end; ++k) {
          for (Candidate& c : by_size_[k]) {
            if (!c.quick || !c.full) path_of(c);  // a file with both hashes is never read
          }
          b.sizes.push_back(by_size_[k]);
        }
        hash_batch(b.sizes);
      } catch (...) {
        b.error = std::current_exception();
      }
      {
        std::lock_guard lock(mu);
        b.hashed = true;
      }
      cv.notify_all();
      if (b.error) return;
    }
  };
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < READERS; ++r) readers.emplace_back(read_batches, r, READERS);
  // Stops the helpers and waits for them on every way out, exceptions included.
  struct Join {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& quit;
    std::vector<std::thread>& readers;
    ~Join() {
      {
        std::lock_guard lock(mu);
        quit = true;
      }
      cv.notify_all();
      for (std::thread& t : readers) t.join();
    }
  } join{mu, cv, quit, readers};
  auto stop = [&] {
    commit();
    return false;
  };

  for (std::size_t i = 0; i < batches.size(); ++i) {
    // Allow reads ahead, each after its own stop test.
    while (true) {
      {
        std::lock_guard lock(mu);
        if (allowed >= batches.size() || allowed > i + READ_AHEAD) break;
      }
      if (should_cancel && should_cancel()) return stop();
      {
        std::lock_guard lock(mu);
        ++allowed;
      }
      cv.notify_all();
    }
    Batch& b = batches[i];
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return b.hashed; });
    }
    if (b.error) std::rethrow_exception(b.error);
    if (i > 0 && should_cancel && should_cancel()) return stop();
    for (std::size_t k = 0; k < b.sizes.size(); ++k) {
      if (k > 0 && should_cancel && should_cancel()) return stop();
      finish_size(b.sizes[k]);
      const std::size_t index = b.first + k;
      if (index % 10 == 0 && on_progress) {
        on_progress("exact", static_cast<std::int64_t>(index + 1), total_sizes);
      }
    }
    // The batch is done: its records give back what they hold (paths, hashes).
    for (std::span<Candidate> files : b.sizes) {
      for (Candidate& c : files) c = Candidate{};
    }
    b.sizes.clear();
    commit_now_and_then();
  }
  commit();
  return true;
}

void DuplicateEngine::hash_batch(std::vector<std::span<Candidate>>& sizes) {
  const HashSettings& hs = settings_.hashing;
  const std::uint64_t whole_limit = 2 * static_cast<std::uint64_t>(hs.quick_hash_bytes);

  // Round 1: quick hashes the rows do not have yet (with the SHA-256 of small files).
  std::vector<Candidate*> todo;
  std::vector<HashJob> jobs;
  for (auto& files : sizes) {
    for (Candidate& c : files) {
      if (c.quick || !c.path) continue;  // paths were worked out by fetch
      const auto size = static_cast<std::uint64_t>(c.size);
      const bool small = size <= whole_limit && size <= SMALL_FULL_BYTES && !c.full;
      todo.push_back(&c);
      jobs.push_back({*c.path, small ? HashWant::kQuickAndSmallFull : HashWant::kQuick,
                      std::min(size, whole_limit), small && c.wants_text_facts, size});
    }
  }
  guarded_hashes_each(std::move(jobs), hs, [&](std::size_t i, FileHashes&& h) {
    Candidate& c = *todo[i];
    c.quick = std::move(h.quick);
    c.new_quick = c.quick.has_value();
    if (h.full) {
      c.read = std::make_unique<Candidate::Read>();
      if (h.fingerprint) c.read->text_facts = TextFacts{*h.fingerprint, *h.full};
      c.read->full = std::move(h.full);
    }
  });

  // Round 2: the SHA-256 of every file whose quick hash is shared within its size, from
  // round 1 or from a guarded read.
  jobs.clear();  // moved from
  std::vector<Candidate*> reads;
  for (auto& files : sizes) {
    std::unordered_map<std::string, int> counts;
    for (Candidate& c : files) {
      if (c.quick) ++counts[*c.quick];
    }
    for (Candidate& c : files) {
      c.needs_full = c.quick && counts[*c.quick] >= 2;
      if (c.needs_full && !c.full && c.read && c.read->full) {
        c.full = std::move(c.read->full);
        c.new_full = true;
      } else if (c.needs_full && !c.full && c.path) {
        reads.push_back(&c);
        jobs.push_back({*c.path, HashWant::kFull, static_cast<std::uint64_t>(c.size)});
      }
      if (c.read) c.read->full.reset();
    }
  }
  guarded_hashes_each(std::move(jobs), hs, [&](std::size_t i, FileHashes&& h) {
    Candidate& c = *reads[i];
    c.full = std::move(h.full);
    c.new_full = c.full.has_value();
  });
}

void DuplicateEngine::finish_size(std::span<Candidate> files) {
  std::vector<Candidate*> with_full;
  for (Candidate& c : files) {
    if (c.read && c.read->text_facts) text_facts_.emplace(c.id, std::move(*c.read->text_facts));
    c.read.reset();
    if (!c.quick) {  // no quick hash: out of the tier
      incomplete_ = true;
      if (c.path) ++report_.files_unread;  // a read was tried
      continue;
    }
    ++report_.files_hashed;
    write_hashes(c.id, c.new_quick ? c.quick : std::nullopt, c.new_full ? c.full : std::nullopt);
    if (!c.needs_full) continue;
    if (!c.full) {
      incomplete_ = true;
      ++report_.files_unread;
      continue;
    }
    byte_hashes_[c.id] = *c.full;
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
    const std::size_t la = char_length(a->relative_path);
    const std::size_t lb = char_length(b->relative_path);
    return la != lb ? la < lb : a->id < b->id;
  };
  // One representative per physical file: hard links, a symbolic link and its target, and
  // one file reached through two overlapping locations are names of one file, and a file is
  // never its own duplicate. The file is identified by the device and inode its names lead
  // to now, whatever kind of location holds it (a folder root has no volume UUID to go by);
  // a name whose status cannot be read falls back to the stored identity: the volume UUID
  // with the recorded inode, else the absolute path, else the row.
  struct Name {
    Candidate* c;
    bool is_link;
  };
  // The file's own name is preferred as its representative over a link to it, then the
  // usual order (shortest path, lowest id).
  auto better = [&](const Name& a, const Name& b) {
    return a.is_link != b.is_link ? !a.is_link : order(a.c, b.c);
  };
  std::unordered_map<std::string, Name> physical;
  for (Candidate* c : bucket) {
    NameStatus live;
    if (path_of(*c)) live = guarded_name_status(*c->path, settings_.hashing.io_timeout_seconds);
    const db::Drive* d = drive(c->drive_id);
    std::string key;
    if (live.known) {
      key = "dev\x1f" + std::to_string(live.dev) + "\x1f" + std::to_string(live.ino);
    } else if (d && d->volume_uuid && !d->volume_uuid->empty() && c->inode && *c->inode != 0) {
      key = "ino\x1f" + *d->volume_uuid + "\x1f" + std::to_string(*c->inode);
    } else if (c->path) {
      key = "path\x1f" + *c->path;
    } else {
      key = "fid\x1f" + std::to_string(c->id);
    }
    const Name name{c, live.is_link};
    auto [it, added] = physical.try_emplace(std::move(key), name);
    if (!added && better(name, it->second)) it->second = name;
  }
  // A file whose only names here are symbolic links lies outside every scanned location
  // (or in a folder the scan skips): the inventory holds no copy of it, only a name of it.
  // Such a link is left out of the tier, so a clean-up never counts it as space to reclaim,
  // never keeps it as the one remaining copy of a group, and never acts on it, which keeps
  // the file behind it out of reach of any clean-up.
  for (auto it = physical.begin(); it != physical.end();) {
    it = it->second.is_link ? physical.erase(it) : std::next(it);
  }
  if (physical.size() < 2) return;
  std::vector<Candidate*> members;
  for (auto& [key, name] : physical) members.push_back(name.c);
  std::sort(members.begin(), members.end(), order);
  std::vector<std::int64_t> ids, sizes;
  for (const Candidate* c : members) {
    ids.push_back(c->id);
    sizes.push_back(c->size);
  }
  repos_.duplicates.create_group(MATCH_EXACT, sha, ids, sizes, ids.front());
  ++report_.exact_groups;
}

}  // namespace pilvar::duplicates

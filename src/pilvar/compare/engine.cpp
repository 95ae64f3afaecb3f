#include "pilvar/compare/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pilvar/compare/paths.h"
#include "pilvar/util/guarded_batch.h"
#include "pilvar/util/hash_key.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/log.h"

namespace pilvar::compare {

namespace {

// Files hashed per hand-off to the guard, and bytes: a cohort is never split, so a batch
// ends at the first cohort boundary past either bound.
constexpr std::size_t BATCH_FILES = 2048;
constexpr std::int64_t BATCH_BYTES = std::int64_t{256} << 20;
// Computed hashes are kept in memory and stored together this often (and at the end, and
// when the run stops early), in one short transaction sorted by row. The rows of a cohort
// lie scattered over the files table and its hash index, so every commit rewrites about a
// page per row into the log: one commit per 512 files wrote about 7 GB of log pages for
// 200,000 files, and its syncs cost as much as the hashing. Holding them back instead of
// writing them at once keeps the write lock free for other connections in between. A
// failed run loses at most this much work.
constexpr std::chrono::seconds COMMIT_EVERY{5};

const Logger& logger() { return get_logger("compare.engine"); }

// One file of either side, compact: its relative path lives in the side's arena, its hash
// as a fixed-size key. The full record is read back only for files that end one-sided,
// unreadable or in a conflict.
struct Entry {
  std::int64_t id = 0;
  std::int64_t drive_id = 0;
  std::int64_t size = 0;
  std::size_t rel_at = 0;
  std::uint32_t rel_len = 0;
  bool hashed = false;
  bool unreadable = false;  // tried and failed
  HashKey hash;
};

struct Side {
  std::vector<Entry> files;
  std::string arena;  // relative paths, back to back
  std::string_view rel(const Entry& e) const {
    return std::string_view(arena).substr(e.rel_at, e.rel_len);
  }
};

using SizeIndex = std::unordered_map<std::int64_t, std::vector<std::uint32_t>>;

SizeIndex by_size(const std::vector<Entry>& side) {
  SizeIndex index;
  for (std::uint32_t i = 0; i < side.size(); ++i) index[side[i].size].push_back(i);
  return index;
}

struct HashTask {
  std::string path;
  std::size_t read_size = 0;
};

}  // namespace

double read_deadline_seconds(double base_seconds, std::int64_t size_bytes) {
  if (!(base_seconds > 0)) return 0;
  return base_seconds + static_cast<double>(std::max<std::int64_t>(size_bytes, 0)) /
                            SLOWEST_READ_BYTES_PER_SECOND;
}

ABComparer::ABComparer(db::RepositoryBundle& repos, const SettingsData& settings)
    : repos_(repos), settings_(settings) {
  for (const db::Drive& d : repos_.drives.list_all()) {
    if (d.id) drives_.emplace(*d.id, d);
  }
}

ABResult ABComparer::compare(const std::vector<std::int64_t>& a_ids,
                             const std::vector<std::int64_t>& b_ids, const ProgressFn& on_progress,
                             const CancelFn& should_cancel) {
  ABResult result;
  result.a_ids = a_ids;
  result.b_ids = b_ids;
  auto label_of = [&](const std::vector<std::int64_t>& ids) {
    std::vector<std::string> known;
    for (std::int64_t id : ids) {
      if (auto it = drives_.find(id); it != drives_.end()) known.push_back(it->second.label);
    }
    return side_label(known);
  };
  result.a_label = label_of(a_ids);
  result.b_label = label_of(b_ids);

  HashKeys keys;
  auto load = [&](const std::vector<std::int64_t>& ids) {
    Side side;
    repos_.files.content_keys(ids, [&](db::ContentKey& k) {
      Entry e;
      e.id = k.id;
      e.drive_id = k.drive_id;
      e.size = k.size_bytes;
      e.rel_at = side.arena.size();
      e.rel_len = static_cast<std::uint32_t>(k.relative_path.size());
      side.arena += k.relative_path;
      if (k.full_hash) {
        e.hashed = true;
        e.hash = keys.key(*k.full_hash);
      }
      side.files.push_back(e);
      return true;
    });
    side.arena.shrink_to_fit();
    return side;
  };
  Side a_side = load(a_ids);
  Side b_side = load(b_ids);
  std::vector<Entry>& a = a_side.files;
  std::vector<Entry>& b = b_side.files;
  result.a_total = static_cast<std::int64_t>(a.size());
  result.b_total = static_cast<std::int64_t>(b.size());

  const SizeIndex a_sizes = by_size(a), b_sizes = by_size(b);
  std::vector<std::int64_t> shared;
  std::int64_t total = 0;
  for (const auto& [size, list] : a_sizes) {
    auto it = b_sizes.find(size);
    if (it == b_sizes.end()) continue;
    shared.push_back(size);
    total += static_cast<std::int64_t>(list.size() + it->second.size());
  }
  std::sort(shared.begin(), shared.end());

  // Which bucket each file ended in; files of sizes never examined stay unsorted.
  enum class Fate : std::uint8_t { none, matched, one_sided, unreadable };
  std::vector<Fate> a_fate(a.size(), Fate::none), b_fate(b.size(), Fate::none);
  for (const auto& [size, list] : a_sizes) {
    if (!b_sizes.count(size)) {
      for (auto i : list) a_fate[i] = Fate::one_sided;
    }
  }
  for (const auto& [size, list] : b_sizes) {
    if (!a_sizes.count(size)) {
      for (auto i : list) b_fate[i] = Fate::one_sided;
    }
  }

  const std::size_t read_size =
      settings_.hash_read_size > 0 ? static_cast<std::size_t>(settings_.hash_read_size)
                                   : DEFAULT_HASH_READ_SIZE;
  std::int64_t done = 0;
  std::size_t next = 0;
  auto stored_at = std::chrono::steady_clock::now();
  std::vector<std::pair<std::int64_t, std::string>> unstored;  // computed, not yet stored
  auto store = [&] {
    if (unstored.empty()) return;
    std::sort(unstored.begin(), unstored.end());
    repos_.db.transaction([&] {
      for (const auto& [id, hash] : unstored) repos_.files.set_hashes(id, std::nullopt, hash);
    });
    unstored.clear();
    stored_at = std::chrono::steady_clock::now();
  };
  while (next < shared.size()) {
    if (should_cancel && should_cancel()) {
      result.cancelled = true;
      break;
    }
    // One batch of whole cohorts.
    std::size_t end = next;
    std::size_t files = 0;
    std::int64_t bytes = 0;
    while (end < shared.size() && files < BATCH_FILES && bytes < BATCH_BYTES) {
      const std::int64_t size = shared[end];
      const std::size_t n = a_sizes.at(size).size() + b_sizes.at(size).size();
      files += n;
      bytes += size * static_cast<std::int64_t>(n);
      ++end;
    }

    // Read what has no stored hash.
    std::vector<Entry*> wanted;
    std::vector<const Side*> wanted_side;
    std::vector<HashTask> tasks;
    std::vector<std::uint64_t> weights;
    std::int64_t largest = 0;
    auto want = [&](Entry& e, const Side& side) {
      if (e.hashed) return;
      auto drive = drives_.find(e.drive_id);
      std::optional<std::filesystem::path> path;
      if (drive != drives_.end() && drive->second.mount_path && !drive->second.mount_path->empty()) {
        path = join_under(*drive->second.mount_path, side.rel(e));
      }
      if (!path) {
        e.unreadable = true;
        return;
      }
      wanted.push_back(&e);
      wanted_side.push_back(&side);
      tasks.push_back(HashTask{path->string(), read_size});
      weights.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(e.size, 1)));
      largest = std::max(largest, e.size);
    };
    for (std::size_t k = next; k < end; ++k) {
      for (auto i : a_sizes.at(shared[k])) want(a[i], a_side);
      for (auto i : b_sizes.at(shared[k])) want(b[i], b_side);
    }
    if (!tasks.empty()) {
      run_each_with_timeout(
          std::move(tasks), std::move(weights),
          [](const HashTask& t) { return full_hash(t.path, t.read_size); },
          read_deadline_seconds(settings_.io_timeout_seconds, largest),
          [&](std::size_t i, GuardedResult<std::string>&& r) {
            if (r.value) {
              wanted[i]->hashed = true;
              wanted[i]->hash = keys.key(*r.value);
              unstored.emplace_back(wanted[i]->id, std::move(*r.value));
            } else {
              wanted[i]->unreadable = true;
              if (r.timed_out) {
                logger().warning("hash timed out; skipping file",
                                 {{"path", std::string(wanted_side[i]->rel(*wanted[i]))}});
              }
            }
          });
      if (std::chrono::steady_clock::now() - stored_at >= COMMIT_EVERY) store();
    }

    for (std::size_t k = next; k < end; ++k) {
      const std::int64_t size = shared[k];
      const auto& as = a_sizes.at(size);
      const auto& bs = b_sizes.at(size);
      std::unordered_set<HashKey, HashKeyHash> a_hashes, b_hashes;
      for (auto i : as) {
        if (a[i].hashed) a_hashes.insert(a[i].hash);
      }
      for (auto i : bs) {
        if (b[i].hashed) b_hashes.insert(b[i].hash);
      }
      for (auto i : as) {
        const Entry& e = a[i];
        if (!e.hashed) {
          a_fate[i] = Fate::unreadable;
        } else if (b_hashes.count(e.hash)) {
          a_fate[i] = Fate::matched;
          result.matched_count += 1;
          result.matched_bytes += size;
          result.matched_a_ids.push_back(e.id);
        } else {
          a_fate[i] = Fate::one_sided;
        }
      }
      for (auto i : bs) {
        const Entry& e = b[i];
        if (!e.hashed) {
          b_fate[i] = Fate::unreadable;
        } else if (a_hashes.count(e.hash)) {
          b_fate[i] = Fate::matched;
          result.matched_b_ids.push_back(e.id);
        } else {
          b_fate[i] = Fate::one_sided;
        }
      }
      done = std::min(total, done + static_cast<std::int64_t>(as.size() + bs.size()));
      if (on_progress) on_progress(done, total);
    }
    next = end;
  }
  store();

  // Exact duplicates among the files whose content is known (see the header).
  {
    std::unordered_map<std::int64_t, std::vector<const Entry*>> all;
    for (const Entry& e : a) all[e.size].push_back(&e);
    for (const Entry& e : b) all[e.size].push_back(&e);
    std::unordered_map<HashKey, std::int64_t, HashKeyHash> per_hash;
    for (const auto& [size, list] : all) {
      if (list.size() < 2) continue;
      per_hash.clear();
      for (const Entry* e : list) {
        if (e->hashed) per_hash[e->hash] += 1;
      }
      for (const auto& [hash, n] : per_hash) {
        if (n < 2) continue;
        result.exact_dupes += n;
        result.exact_dupe_bytes += size * n;
      }
    }
  }

  // Conflicts: one-sided files at the same relative path on both sides (the last one of a
  // side when several share a path).
  std::unordered_map<std::string_view, std::uint32_t> a_at, b_at;
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    if (a_fate[i] == Fate::one_sided) a_at[a_side.rel(a[i])] = i;
  }
  for (std::uint32_t i = 0; i < b.size(); ++i) {
    if (b_fate[i] == Fate::one_sided) b_at[b_side.rel(b[i])] = i;
  }
  std::unordered_set<std::string_view> conflict_paths;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> conflict_pairs;
  for (const auto& [path, ai] : a_at) {
    auto it = b_at.find(path);
    if (it == b_at.end()) continue;
    conflict_paths.insert(path);
    conflict_pairs.emplace_back(ai, it->second);
  }

  // The full records of every file the result lists.
  std::unordered_map<std::int64_t, ABFile> listed;
  {
    db::IdList ids;
    for (std::uint32_t i = 0; i < a.size(); ++i) {
      if (a_fate[i] == Fate::one_sided || a_fate[i] == Fate::unreadable) ids.push_back(a[i].id);
    }
    for (std::uint32_t i = 0; i < b.size(); ++i) {
      if (b_fate[i] == Fate::one_sided || b_fate[i] == Fate::unreadable) ids.push_back(b[i].id);
    }
    repos_.files.records_by_ids(ids, [&](const db::FileRecord& r) {
      if (r.id) listed.emplace(*r.id, ABFile::of(r));
      return true;
    });
  }
  auto file_of = [&](const Entry& e, const Side& side) {
    if (auto it = listed.find(e.id); it != listed.end()) return it->second;
    // The row went away meanwhile: what the comparison saw of it.
    ABFile f;
    f.file_id = e.id;
    f.drive_id = e.drive_id;
    f.relative_path = std::string(side.rel(e));
    f.name = std::filesystem::path(f.relative_path).filename().string();
    f.size_bytes = e.size;
    return f;
  };

  for (const auto& [ai, bi] : conflict_pairs) {
    result.conflicts.push_back(
        ABConflict{std::string(a_side.rel(a[ai])), file_of(a[ai], a_side), file_of(b[bi], b_side)});
  }
  std::sort(result.conflicts.begin(), result.conflicts.end(),
            [](const ABConflict& x, const ABConflict& y) { return x.relative_path < y.relative_path; });
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    if (a_fate[i] == Fate::unreadable) result.a_unreadable.push_back(file_of(a[i], a_side));
    if (a_fate[i] != Fate::one_sided || conflict_paths.count(a_side.rel(a[i]))) continue;
    result.a_only.push_back(file_of(a[i], a_side));
  }
  for (std::uint32_t i = 0; i < b.size(); ++i) {
    if (b_fate[i] == Fate::unreadable) result.b_unreadable.push_back(file_of(b[i], b_side));
    if (b_fate[i] != Fate::one_sided || conflict_paths.count(b_side.rel(b[i]))) continue;
    result.b_only.push_back(file_of(b[i], b_side));
  }

  try {
    repos_.db.commit();
  } catch (const std::exception&) {
    // The hashes were stored and committed above; nothing of the result depends on this.
  }
  logger().info("ab compare done", {{"a_only", result.a_only.size()},
                                    {"b_only", result.b_only.size()},
                                    {"conflicts", result.conflicts.size()},
                                    {"matched", result.matched_count},
                                    {"unreadable", result.a_unreadable.size() + result.b_unreadable.size()},
                                    {"cancelled", result.cancelled}});
  return result;
}

}  // namespace pilvar::compare

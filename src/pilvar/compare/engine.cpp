#include "pilvar/compare/engine.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pilvar/compare/paths.h"
#include "pilvar/util/guarded_batch.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/log.h"

namespace pilvar::compare {

namespace {

// Files hashed per hand-off to the guard, and bytes: a cohort is never split, so a batch
// ends at the first cohort boundary past either bound. Hashes are committed per batch.
constexpr std::size_t BATCH_FILES = 512;
constexpr std::int64_t BATCH_BYTES = std::int64_t{256} << 20;

const Logger& logger() { return get_logger("compare.engine"); }

struct Entry {
  ABFile file;              // its full_hash is the known content hash
  bool unreadable = false;  // tried and failed
};

using SizeIndex = std::unordered_map<std::int64_t, std::vector<std::uint32_t>>;

SizeIndex by_size(const std::vector<Entry>& side) {
  SizeIndex index;
  for (std::uint32_t i = 0; i < side.size(); ++i) index[side[i].file.size_bytes].push_back(i);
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

  auto load = [&](const std::vector<std::int64_t>& ids) {
    std::vector<Entry> side;
    repos_.files.present_for_drives(ids, [&](const db::FileRecord& r) {
      Entry e{ABFile::of(r), false};
      side.push_back(std::move(e));
      return true;
    });
    return side;
  };
  std::vector<Entry> a = load(a_ids);
  std::vector<Entry> b = load(b_ids);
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
    std::vector<HashTask> tasks;
    std::vector<std::uint64_t> weights;
    std::int64_t largest = 0;
    auto want = [&](Entry& e) {
      if (e.file.full_hash) return;
      auto drive = drives_.find(e.file.drive_id);
      std::optional<std::filesystem::path> path;
      if (drive != drives_.end() && drive->second.mount_path && !drive->second.mount_path->empty()) {
        path = join_under(*drive->second.mount_path, e.file.relative_path);
      }
      if (!path) {
        e.unreadable = true;
        return;
      }
      wanted.push_back(&e);
      tasks.push_back(HashTask{path->string(), read_size});
      weights.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(e.file.size_bytes, 1)));
      largest = std::max(largest, e.file.size_bytes);
    };
    for (std::size_t k = next; k < end; ++k) {
      for (auto i : a_sizes.at(shared[k])) want(a[i]);
      for (auto i : b_sizes.at(shared[k])) want(b[i]);
    }
    if (!tasks.empty()) {
      run_each_with_timeout(
          std::move(tasks), std::move(weights),
          [](const HashTask& t) { return full_hash(t.path, t.read_size); },
          read_deadline_seconds(settings_.io_timeout_seconds, largest),
          [&](std::size_t i, GuardedResult<std::string>&& r) {
            if (r.value) {
              wanted[i]->file.full_hash = std::move(*r.value);
            } else {
              wanted[i]->unreadable = true;
              if (r.timed_out) {
                logger().warning("hash timed out; skipping file",
                                 {{"path", wanted[i]->file.relative_path}});
              }
            }
          });
      // Keep what was computed, whatever happens next.
      repos_.db.transaction([&] {
        for (Entry* e : wanted) {
          if (e->file.full_hash && e->file.file_id) {
            repos_.files.set_hashes(*e->file.file_id, std::nullopt, e->file.full_hash);
          }
        }
      });
    }

    for (std::size_t k = next; k < end; ++k) {
      const std::int64_t size = shared[k];
      const auto& as = a_sizes.at(size);
      const auto& bs = b_sizes.at(size);
      std::unordered_set<std::string> a_hashes, b_hashes;
      for (auto i : as) {
        if (a[i].file.full_hash) a_hashes.insert(*a[i].file.full_hash);
      }
      for (auto i : bs) {
        if (b[i].file.full_hash) b_hashes.insert(*b[i].file.full_hash);
      }
      for (auto i : as) {
        Entry& e = a[i];
        if (!e.file.full_hash) {
          a_fate[i] = Fate::unreadable;
        } else if (b_hashes.count(*e.file.full_hash)) {
          a_fate[i] = Fate::matched;
          result.matched_count += 1;
          result.matched_bytes += size;
          if (e.file.file_id) result.matched_a_ids.push_back(*e.file.file_id);
        } else {
          a_fate[i] = Fate::one_sided;
        }
      }
      for (auto i : bs) {
        Entry& e = b[i];
        if (!e.file.full_hash) {
          b_fate[i] = Fate::unreadable;
        } else if (a_hashes.count(*e.file.full_hash)) {
          b_fate[i] = Fate::matched;
          if (e.file.file_id) result.matched_b_ids.push_back(*e.file.file_id);
        } else {
          b_fate[i] = Fate::one_sided;
        }
      }
      done = std::min(total, done + static_cast<std::int64_t>(as.size() + bs.size()));
      if (on_progress) on_progress(done, total);
    }
    next = end;
  }

  // Exact duplicates among the files whose content is known (see the header).
  {
    std::unordered_map<std::int64_t, std::vector<const Entry*>> all;
    for (const Entry& e : a) all[e.file.size_bytes].push_back(&e);
    for (const Entry& e : b) all[e.file.size_bytes].push_back(&e);
    for (const auto& [size, list] : all) {
      if (list.size() < 2) continue;
      std::unordered_map<std::string, std::int64_t> per_hash;
      for (const Entry* e : list) {
        if (e->file.full_hash) per_hash[*e->file.full_hash] += 1;
      }
      for (const auto& [hash, n] : per_hash) {
        if (n < 2) continue;
        result.exact_dupes += n;
        result.exact_dupe_bytes += size * n;
      }
    }
  }

  // Conflicts: one-sided files at the same relative path on both sides.
  std::unordered_map<std::string, std::uint32_t> a_at, b_at;
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    if (a_fate[i] == Fate::one_sided) a_at[a[i].file.relative_path] = i;
  }
  for (std::uint32_t i = 0; i < b.size(); ++i) {
    if (b_fate[i] == Fate::one_sided) b_at[b[i].file.relative_path] = i;
  }
  std::unordered_set<std::string> conflict_paths;
  for (const auto& [path, ai] : a_at) {
    auto it = b_at.find(path);
    if (it == b_at.end()) continue;
    conflict_paths.insert(path);
    result.conflicts.push_back(ABConflict{path, a[ai].file, b[it->second].file});
  }
  std::sort(result.conflicts.begin(), result.conflicts.end(),
            [](const ABConflict& x, const ABConflict& y) { return x.relative_path < y.relative_path; });
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    if (a_fate[i] == Fate::unreadable) result.a_unreadable.push_back(a[i].file);
    if (a_fate[i] != Fate::one_sided || conflict_paths.count(a[i].file.relative_path)) continue;
    result.a_only.push_back(std::move(a[i].file));
  }
  for (std::uint32_t i = 0; i < b.size(); ++i) {
    if (b_fate[i] == Fate::unreadable) result.b_unreadable.push_back(b[i].file);
    if (b_fate[i] != Fate::one_sided || conflict_paths.count(b[i].file.relative_path)) continue;
    result.b_only.push_back(std::move(b[i].file));
  }

  try {
    repos_.db.commit();
  } catch (const std::exception&) {
    // The hashes were committed per batch; nothing of the result depends on this.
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

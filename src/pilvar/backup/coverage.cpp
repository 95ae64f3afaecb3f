#include "pilvar/backup/coverage.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "pilvar/platform/location_check.h"
#include "pilvar/util/guarded_batch.h"
#include "pilvar/util/hash_key.h"
#include "pilvar/util/hashing.h"

namespace pilvar::backup {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One backup hash of one size.
struct SizedKey {
  std::int64_t size = 0;
  HashKey hash;
  bool operator==(const SizedKey&) const = default;
};

struct SizedKeyHash {
  std::size_t operator()(const SizedKey& k) const {
    return hash_of(k.hash, k.size);
  }
};

// One file of either side, compact: the relative path lives in a shared arena and the
// absolute path is built only for a file that must be read.
struct Entry {
  std::int64_t id = 0;
  std::int64_t drive_id = 0;
  std::int64_t size = 0;
  std::size_t rel_at = 0;
  std::uint32_t rel_len = 0;
  bool hashed = false;
  bool tried = false;  // a read was attempted this run
  HashKey hash;
};

struct Stopped {};

struct HashCall {
  std::size_t read_size;
  std::string operator()(const std::string& path) const { return full_hash(path, read_size); }
};

// Master files per round: the backup cohorts they meet first and the masters themselves
// are read in one hand-off to the guard's pool.
constexpr std::size_t WINDOW = 1024;

}  // namespace

CoverageEngine::CoverageEngine(db::RepositoryBundle& repos, SettingsData settings,
                               CoverageOptions options)
    : repos_(repos), settings_(std::move(settings)), options_(options) {
  for (db::Drive& d : repos_.drives.list_all()) {
    if (d.id) drives_.emplace(*d.id, std::move(d));
  }
}

CoverageReport CoverageEngine::onsite_coverage(const std::vector<std::int64_t>& master_ids,
                                               const std::vector<std::int64_t>& backup_ids,
                                               const OffsiteIndex* offsite, std::size_t gap_limit,
                                               const ProgressFn& on_progress,
                                               const CancelFn& should_cancel) {
  CoverageReport report;
  if (offsite) {
    report.offsite_tracked = true;
    report.offsite_generated_at = offsite->generated_at;
    report.offsite_malformed = offsite->malformed;
  }
  if (master_ids.empty()) return report;

  const auto mount_of = [&](std::int64_t drive_id) -> std::optional<std::string> {
    const auto it = drives_.find(drive_id);
    if (it == drives_.end() || !it->second.mount_path || it->second.mount_path->empty()) {
      return std::nullopt;
    }
    return *it->second.mount_path;
  };

  // Overlapping folders share physical files: say so. Without an overlap a master file and
  // a backup file are never the same file, so paths need not be compared.
  bool overlap = false;
  for (std::int64_t m : master_ids) {
    for (std::int64_t b : backup_ids) {
      const auto mm = mount_of(m), bm = mount_of(b);
      if (!mm || !bm) continue;
      if (platform::path_within(*mm, *bm) || platform::path_within(*bm, *mm)) {
        overlap = true;
        report.warnings.push_back("Master folder " + drives_.at(m).label +
                                  " overlaps the onsite backup " + drives_.at(b).label +
                                  " — a file is never counted as its own backup.");
      }
    }
  }

  HashKeys keys;
  std::string arena;  // relative paths of all entries, back to back
  const auto to_entry = [&](const db::ContentKey& f) {
    Entry e;
    e.id = f.id;
    e.drive_id = f.drive_id;
    e.size = f.size_bytes;
    e.rel_at = arena.size();
    e.rel_len = static_cast<std::uint32_t>(f.relative_path.size());
    arena += f.relative_path;
    if (f.full_hash) {
      e.hashed = true;
      e.hash = keys.key(*f.full_hash);
    }
    return e;
  };
  const auto rel_of = [&](const Entry& e) {
    return std::string_view(arena).substr(e.rel_at, e.rel_len);
  };
  // The absolute path on disk; empty when the location has no mount path.
  const auto path_of = [&](const Entry& e) -> std::string {
    const auto mount = mount_of(e.drive_id);
    if (!mount) return {};
    const std::string_view rel = rel_of(e);
    return platform::normal_path(rel == "." ? *mount : (fs::path(*mount) / rel).string());
  };

  // Backup files grouped by size: one sorted list and the range of each size.
  std::vector<Entry> backups;
  if (!backup_ids.empty()) {
    repos_.files.content_keys(backup_ids, [&](db::ContentKey& f) {
      backups.push_back(to_entry(f));
      return true;
    });
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Entry& x, const Entry& y) { return x.size < y.size; });
  std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> cohort_of;
  for (std::size_t i = 0; i < backups.size();) {
    std::size_t j = i;
    while (j < backups.size() && backups[j].size == backups[i].size) ++j;
    cohort_of.emplace(backups[i].size, std::make_pair(i, j));
    i = j;
  }
  std::vector<Entry> masters;
  repos_.files.content_keys(master_ids, [&](db::ContentKey& f) {
    masters.push_back(to_entry(f));
    return true;
  });
  arena.shrink_to_fit();
  const std::int64_t total = static_cast<std::int64_t>(masters.size());

  std::unordered_set<std::int64_t> cohorts_seen;
  std::unordered_set<SizedKey, SizedKeyHash> known;  // every hash of a cohort already read
  Clock::time_point last_commit = Clock::now();
  const auto maybe_commit = [&](bool force) {
    if (force || Clock::now() - last_commit >=
                     std::chrono::duration<double>(options_.commit_every_seconds)) {
      repos_.db.commit();
      last_commit = Clock::now();
    }
  };
  const HashCall call{static_cast<std::size_t>(std::max<std::int64_t>(settings_.hash_read_size, 1))};

  // Reads the entries that have no stored hash (once per run each) and writes back what
  // was computed.
  const auto hash_all = [&](const std::vector<Entry*>& wanted) {
    std::vector<Entry*> todo;
    std::vector<std::string> paths;
    std::vector<std::uint64_t> weights;
    for (Entry* e : wanted) {
      if (e->hashed || e->tried) continue;
      e->tried = true;
      std::string path = path_of(*e);
      if (path.empty()) continue;
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      todo.push_back(e);
      paths.push_back(std::move(path));
      weights.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(e->size, 1)));
    }
    if (todo.empty()) return;
    run_each_with_timeout(std::move(paths), std::move(weights), call, settings_.io_timeout_seconds,
                          [&](std::size_t k, GuardedResult<std::string>&& r) {
                            if (should_cancel && should_cancel()) throw Stopped{};
                            ++report.files_read;
                            if (!r.value) return;
                            todo[k]->hashed = true;
                            todo[k]->hash = keys.key(*r.value);
                            repos_.files.set_hashes(todo[k]->id, std::nullopt, *r.value);
                            maybe_commit(false);
                          });
  };

  // With overlapping folders: is some backup copy of the master's content another file?
  const auto has_other_copy = [&](const Entry& m) {
    const std::string mine = path_of(m);
    if (mine.empty()) return true;
    const auto range = cohort_of.at(m.size);
    for (std::size_t i = range.first; i < range.second; ++i) {
      const Entry& b = backups[i];
      if (b.hashed && b.hash == m.hash && path_of(b) != mine) return true;
    }
    return false;
  };

  try {
    for (std::size_t start = 0; start < masters.size(); start += WINDOW) {
      const std::size_t end = std::min(masters.size(), start + WINDOW);
      // First the cohorts this window meets for the first time, then its master files.
      std::vector<Entry*> wanted;
      std::vector<std::int64_t> new_sizes;
      for (std::size_t i = start; i < end; ++i) {
        const auto b = cohort_of.find(masters[i].size);
        if (b == cohort_of.end()) continue;
        if (cohorts_seen.insert(masters[i].size).second) {
          new_sizes.push_back(masters[i].size);
          for (std::size_t k = b->second.first; k < b->second.second; ++k) {
            wanted.push_back(&backups[k]);
          }
        }
      }
      for (std::size_t i = start; i < end; ++i) {
        if (cohort_of.count(masters[i].size)) wanted.push_back(&masters[i]);
      }
      hash_all(wanted);
      for (std::int64_t size : new_sizes) {
        const auto range = cohort_of.at(size);
        for (std::size_t k = range.first; k < range.second; ++k) {
          if (backups[k].hashed) known.insert(SizedKey{size, backups[k].hash});
        }
      }

      for (std::size_t i = start; i < end; ++i) {
        if (should_cancel && should_cancel()) throw Stopped{};
        const Entry& m = masters[i];
        ++report.master_files;
        // The same physical file is never its own backup.
        const bool onsite = m.hashed && known.count(SizedKey{m.size, m.hash}) &&
                            (!overlap || has_other_copy(m));
        const bool off = offsite && offsite->has(rel_of(m), m.size);
        if (onsite) ++report.backed_up;
        if (off) ++report.offsite;
        if (onsite && off) ++report.fully_protected;
        const bool covered = onsite && (!offsite || off);
        if (!covered) {
          report.gap_file_ids.push_back(m.id);
          if (report.gaps.size() < gap_limit) {
            const auto d = drives_.find(m.drive_id);
            GapRecord gap{m.id, {}, m.size, std::nullopt,
                          d == drives_.end() ? "?" : d->second.label, std::string(rel_of(m)),
                          onsite, off};
            if (const auto row = repos_.files.get(m.id)) {
              gap.name = row->name;
              gap.category = row->category;
            } else {
              gap.name = fs::path(gap.relative_path).filename().string();
            }
            report.gaps.push_back(std::move(gap));
          }
        }
        const std::int64_t done = report.master_files;
        if (on_progress && (done == 1 || (done - 1) % 25 == 0 || done == total)) {
          on_progress(done, total);
        }
      }
    }
  } catch (const Stopped&) {
    report.cancelled = true;
  }
  maybe_commit(true);
  return report;
}

}  // namespace pilvar::backup

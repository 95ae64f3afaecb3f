#include "pilvar/backup/coverage.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "pilvar/platform/location_check.h"
#include "pilvar/util/guarded_batch.h"
#include "pilvar/util/hashing.h"

namespace pilvar::backup {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Entry {
  std::int64_t id = 0;
  std::int64_t drive_id = 0;
  std::int64_t size = 0;
  std::string rel;
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> hash;
  std::string path;  // absolute path on disk, empty when the location has no mount path
  bool tried = false;  // a read was attempted this run
};

// The hashes of one backup size cohort, each with one physical path and how many
// distinct paths hold it.
struct Holder {
  std::string path;
  int paths = 0;
};
using Cohort = std::unordered_map<std::string, Holder>;

struct Stopped {};

struct HashCall {
  std::size_t read_size;
  std::string operator()(const std::string& path) const { return full_hash(path, read_size); }
};

constexpr std::size_t WINDOW = 256;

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

  // Overlapping folders share physical files: say so.
  for (std::int64_t m : master_ids) {
    for (std::int64_t b : backup_ids) {
      const auto mm = mount_of(m), bm = mount_of(b);
      if (!mm || !bm) continue;
      if (platform::path_within(*mm, *bm) || platform::path_within(*bm, *mm)) {
        report.warnings.push_back("Master folder " + drives_.at(m).label +
                                  " overlaps the onsite backup " + drives_.at(b).label +
                                  " — a file is never counted as its own backup.");
      }
    }
  }

  const auto to_entry = [&](const db::FileRecord& f) {
    Entry e;
    e.id = f.id.value_or(0);
    e.drive_id = f.drive_id;
    e.size = f.size_bytes;
    e.rel = f.relative_path;
    e.name = f.name;
    e.category = f.category;
    e.hash = f.full_hash;
    if (const auto mount = mount_of(f.drive_id)) {
      e.path = platform::normal_path(f.relative_path == "." ? *mount
                                                            : (fs::path(*mount) / f.relative_path)
                                                                  .string());
    }
    return e;
  };

  std::unordered_map<std::int64_t, std::vector<Entry>> backups;
  if (!backup_ids.empty()) {
    repos_.files.present_for_drives(backup_ids, [&](const db::FileRecord& f) {
      backups[f.size_bytes].push_back(to_entry(f));
      return true;
    });
  }
  std::vector<Entry> masters;
  repos_.files.present_for_drives(master_ids, [&](const db::FileRecord& f) {
    masters.push_back(to_entry(f));
    return true;
  });
  const std::int64_t total = static_cast<std::int64_t>(masters.size());

  std::unordered_map<std::int64_t, Cohort> cohorts;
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
  const auto hash_all = [&](std::vector<Entry*>& wanted) {
    std::vector<Entry*> todo;
    std::vector<std::string> paths;
    std::vector<std::uint64_t> weights;
    for (Entry* e : wanted) {
      if (e->hash || e->tried || e->path.empty()) continue;
      e->tried = true;
      std::error_code ec;
      if (!fs::exists(e->path, ec)) continue;
      todo.push_back(e);
      paths.push_back(e->path);
      weights.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(e->size, 1)));
    }
    if (todo.empty()) return;
    run_each_with_timeout(std::move(paths), std::move(weights), call, settings_.io_timeout_seconds,
                          [&](std::size_t k, GuardedResult<std::string>&& r) {
                            if (should_cancel && should_cancel()) throw Stopped{};
                            ++report.files_read;
                            if (!r.value) return;
                            todo[k]->hash = std::move(*r.value);
                            repos_.files.set_hashes(todo[k]->id, std::nullopt, *todo[k]->hash);
                            maybe_commit(false);
                          });
  };

  try {
    for (std::size_t start = 0; start < masters.size(); start += WINDOW) {
      const std::size_t end = std::min(masters.size(), start + WINDOW);
      // First the cohorts this window meets for the first time, then its master files.
      std::vector<Entry*> wanted;
      std::vector<std::int64_t> new_sizes;
      for (std::size_t i = start; i < end; ++i) {
        const auto b = backups.find(masters[i].size);
        if (b == backups.end()) continue;
        if (!cohorts.count(masters[i].size) &&
            std::find(new_sizes.begin(), new_sizes.end(), masters[i].size) == new_sizes.end()) {
          new_sizes.push_back(masters[i].size);
          for (Entry& e : b->second) wanted.push_back(&e);
        }
      }
      for (std::size_t i = start; i < end; ++i) {
        if (backups.count(masters[i].size)) wanted.push_back(&masters[i]);
      }
      hash_all(wanted);
      for (std::int64_t size : new_sizes) {
        Cohort& c = cohorts[size];
        for (const Entry& e : backups[size]) {
          if (!e.hash) continue;
          Holder& h = c[*e.hash];
          if (h.paths == 0 || h.path != e.path) {
            if (h.paths == 0) h.path = e.path;
            ++h.paths;
          }
        }
      }

      for (std::size_t i = start; i < end; ++i) {
        if (should_cancel && should_cancel()) throw Stopped{};
        const Entry& m = masters[i];
        ++report.master_files;
        bool onsite = false;
        if (m.hash) {
          const auto c = cohorts.find(m.size);
          if (c != cohorts.end()) {
            const auto h = c->second.find(*m.hash);
            // The same physical file is never its own backup.
            onsite = h != c->second.end() && (h->second.paths > 1 || h->second.path != m.path ||
                                              m.path.empty());
          }
        }
        const bool off = offsite && offsite->has(m.rel, m.size);
        if (onsite) ++report.backed_up;
        if (off) ++report.offsite;
        if (onsite && off) ++report.fully_protected;
        const bool covered = onsite && (!offsite || off);
        if (!covered) {
          report.gap_file_ids.push_back(m.id);
          if (report.gaps.size() < gap_limit) {
            const auto d = drives_.find(m.drive_id);
            report.gaps.push_back(GapRecord{m.id, m.name, m.size, m.category,
                                            d == drives_.end() ? "?" : d->second.label, m.rel,
                                            onsite, off});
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

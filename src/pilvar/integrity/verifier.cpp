/*
 * Hashes the selected files again and compares each result with the hash in the database, sorting
 * files into verified, baselined, drift, unreadable and skipped. verify loads the rows into
 * memory, then goes through them in windows: ProbeCall stats and hashes under a time limit, and
 * the result callback does the counting and the database writes. A cursor over the rows keeps
 * files that need no read in sequence with the others. Updates and events wait for flush to commit
 * them, by elapsed time and once at the end, also after a stop.
 */
#include "pilvar/integrity/verifier.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "pilvar/platform/fs.h"
#include "pilvar/platform/location_check.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/clock.h"
#include "pilvar/util/guarded_batch.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/log.h"

namespace pilvar::integrity {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One selected file, compact: a run may select millions.
struct Target {
  std::int64_t file_id = 0;
  std::int64_t size = 0;
  std::optional<double> mtime;
  std::optional<std::string> stored;
  std::string path;  // empty: no path (no mount path)
  bool online = true;
};

// What the pool thread found: the status first, then the hash.
struct Probe {
  enum class Kind { hashed, placeholder, failed } kind = Kind::failed;
  std::string hash;
  std::int64_t size = 0;
  double mtime = 0;
};

// Carries its settings by value and refers to nothing in the verifier, so reads on other threads
// share no state with the run. kind becomes hashed only once full_hash has returned; a failed stat
// leaves it at failed.
struct ProbeCall {
  bool skip_cloud = true;
  std::size_t read_size = DEFAULT_HASH_READ_SIZE;
  Probe operator()(const std::string& path) const {
    Probe p;
    platform::FileStat st;
    if (platform::real_file_system().stat(path, st) || !st.is_regular()) return p;
    // Decided from the stat alone, before any read, since reading a placeholder can make the cloud
    // client download it. The callback counts it as unreadable.
    if (skip_cloud && is_cloud_placeholder(st.status_record())) {
      p.kind = Probe::Kind::placeholder;
      return p;
    }
    p.size = st.size;
    p.mtime = st.mtime;
    p.hash = full_hash(path, read_size);
    p.kind = Probe::Kind::hashed;
    return p;
  }
};

// Thrown from the result callback to abandon the reads in flight when the run is stopped.
struct Stopped {};

// Files handed to the guard at once: a window bounds what a stop leaves running, and its
// largest file sets its deadline.
constexpr std::size_t WINDOW_FILES = 512;
constexpr std::int64_t WINDOW_BYTES = std::int64_t{512} << 20;

}  // namespace

// A base that is zero, negative or NaN gives 0. Otherwise the limit grows with the size up to ten
// times the base: a base of 30 gives 30 to 300 seconds.
double read_deadline(double base_seconds, std::int64_t size_bytes) {
  if (!(base_seconds > 0)) return 0;
  const double grown = base_seconds + static_cast<double>(std::max<std::int64_t>(size_bytes, 0)) /
                                          MIN_BYTES_PER_SECOND;
  return std::min(grown, base_seconds * 10);
}

IntegrityVerifier::IntegrityVerifier(db::RepositoryBundle& repos, SettingsData settings,
                                     const platform::Volumes* volumes, VerifierOptions options)
    : repos_(repos),
      settings_(std::move(settings)),
      volumes_(volumes ? *volumes : platform::system_volumes()),
      options_(options) {}

IntegrityReport IntegrityVerifier::verify(const std::vector<std::int64_t>& drive_ids,
                                          const ProgressFn& on_progress,
                                          const CancelFn& should_cancel) {
  IntegrityReport report;
  const Logger& log = get_logger("pilvar.integrity");

  // Which locations are really there, once per run.
  std::unordered_map<std::int64_t, bool> online;
  for (const db::Drive& d : repos_.drives.list_all()) {
    if (!d.id) continue;
    online[*d.id] = d.mount_path && platform::location_state(*d.mount_path, d.volume_uuid,
                                                             volumes_) ==
                                        platform::LocationState::online;
  }

  // All rows are copied out first: this gives the total for progress, and the updates below never
  // run inside this query.
  std::vector<Target> targets;
  repos_.files.present_for_integrity(drive_ids, [&](const db::Row& row) {
    Target t;
    t.file_id = row["file_id"].get<std::int64_t>();
    t.size = row["size_bytes"].is_null() ? 0 : row["size_bytes"].get<std::int64_t>();
    if (!row["mtime"].is_null()) t.mtime = row["mtime"].get<double>();
    if (!row["full_hash"].is_null()) t.stored = row["full_hash"].get<std::string>();
    if (!row["mount_path"].is_null()) {
      const std::string mount = row["mount_path"].get<std::string>();
      const std::string rel = row["relative_path"].get<std::string>();
      // With "." the location is itself the file; joining would turn /a/b.txt into /a/b.txt/.,
      // which does not open.
      if (!mount.empty()) t.path = rel == "." ? mount : (fs::path(mount) / rel).string();
    }
    const auto it = online.find(row["drive_id"].get<std::int64_t>());
    t.online = it != online.end() && it->second;
    targets.push_back(std::move(t));
    return true;
  });
  report.total = static_cast<std::int64_t>(targets.size());

  std::vector<db::IntegrityEvent> events;
  Clock::time_point last_commit = Clock::now();
  const auto flush = [&] {
    repos_.integrity.record(events);
    events.clear();
    repos_.db.commit();
    last_commit = Clock::now();
  };
  const auto unreadable = [&](const Target& t) {
    events.push_back({t.file_id, "unreadable", std::nullopt, std::nullopt, 0});
    ++report.unreadable;
  };

  // A read size of zero or less is raised to 1; a negative one would turn huge as size_t.
  const ProbeCall call{settings_.skip_cloud_files,
                       static_cast<std::size_t>(std::max<std::int64_t>(settings_.hash_read_size, 1))};
  const double base = settings_.io_timeout_seconds;

  std::size_t next = 0;
  try {
    while (next < targets.size()) {
      // The window: consecutive files, read together.
      std::vector<std::size_t> index;
      std::vector<std::string> paths;
      std::vector<std::uint64_t> weights;
      std::int64_t bytes = 0, largest = 0;
      std::size_t end = next;
      // bytes is tested before a file is added, so one larger than the limit still gets in and
      // next always moves on. Of three files of 300 MiB, two go in and the third waits.
      for (; end < targets.size() && index.size() < WINDOW_FILES && bytes < WINDOW_BYTES; ++end) {
        const Target& t = targets[end];
        if (!t.online || t.path.empty()) continue;
        index.push_back(end);
        paths.push_back(t.path);
        weights.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(t.size, 1)));
        bytes += t.size;
        largest = std::max(largest, t.size);
      }
      // Files before each read's position that need no read are handled in order too.
      std::size_t cursor = next;
      // Needs results in the order of index: if a later one came first, an online file still being
      // read would land in the no-path branch.
      const auto handle_unread = [&](std::size_t upto) {
        for (; cursor < upto; ++cursor) {
          if (should_cancel && should_cancel()) throw Stopped{};
          const Target& t = targets[cursor];
          if (!t.online) {
            ++report.skipped;
          } else {
            unreadable(t);  // no path
          }
        }
      };
      run_each_with_timeout(
          std::move(paths), std::move(weights), call, read_deadline(base, largest),
          [&](std::size_t k, GuardedResult<Probe>&& r) {
            const std::size_t i = index[k];
            handle_unread(i);
            if (should_cancel && should_cancel()) throw Stopped{};
            cursor = i + 1;
            Target& t = targets[i];
            if (r.timed_out) {
              log.warning("integrity hash timed out", {{"path", t.path}});
              unreadable(t);
            } else if (r.error || !r.value || r.value->kind != Probe::Kind::hashed) {
              unreadable(t);
            } else {
              const Probe& p = *r.value;
              if (!t.stored) {
                repos_.files.set_hashes(t.file_id, std::nullopt, p.hash);
                repos_.files.set_verified(t.file_id);
                events.push_back({t.file_id, "baseline", std::nullopt, p.hash, t.size});
                ++report.baselined;
              } else if (*t.stored == p.hash) {
                // An equal hash settles it, even when size or mtime differ from the row.
                repos_.files.set_verified(t.file_id);
                ++report.verified;
              } else if (p.size != t.size || !t.mtime || p.mtime != *t.mtime) {
                // Content and metadata both differ, or the row has no mtime: taken as an ordinary
                // edit, so the new hash replaces the old one, which the event keeps. A row with
                // size 100 and mtime 5.0 ends here if the file now has mtime 6.0.
                repos_.files.set_hashes(t.file_id, std::nullopt, p.hash);
                repos_.files.set_verified(t.file_id);
                events.push_back({t.file_id, "baseline", t.stored, p.hash, p.size});
                ++report.baselined;
              } else {
                // Other content under the same size and mtime. The stored hash stays and the file
                // is not marked verified, so a later run compares with the same hash.
                events.push_back({t.file_id, "drift", t.stored, p.hash, t.size});
                ++report.drift;
              }
              // i is the position in targets, so reports come at 0, 50, 100 and so on, and only if
              // that file was hashed.
              if (i % 50 == 0 && on_progress) {
                on_progress(static_cast<std::int64_t>(i) + 1, report.total);
              }
            }
            if (Clock::now() - last_commit >=
                std::chrono::duration<double>(options_.commit_every_seconds)) {
              flush();
            }
          });
      // With reads at 2 and 5 in a window of 0 to 9, the callback has covered 0 to 5; this handles
      // 6 to 9, or the whole window if nothing needed a read.
      handle_unread(end);
      next = end;
    }
  } catch (const Stopped&) {
    report.cancelled = true;
  }
  flush();
  if (on_progress && !report.cancelled) on_progress(report.total, report.total);
  log.info("integrity verify complete", {{"verified", report.verified},
                                         {"baselined", report.baselined},
                                         {"drift", report.drift},
                                         {"unreadable", report.unreadable},
                                         {"skipped", report.skipped}});
  return report;
}

}  // namespace pilvar::integrity

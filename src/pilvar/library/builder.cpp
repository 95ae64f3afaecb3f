#include "pilvar/library/builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pilvar/platform/volumes.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/clock.h"
#include "pilvar/util/log.h"

namespace pilvar::library {

namespace fs = std::filesystem;

namespace {

const Logger& logger() { return get_logger("pilvar.library"); }

constexpr int MAX_NAME_ATTEMPTS = 1000;

void add_message(std::vector<std::string>& messages, std::string text) {
  if (messages.size() < MAX_MESSAGES) messages.push_back(std::move(text));
}

}  // namespace

// One candidate, as lean as the decisions need: what naming and filing read is fetched only
// for the files a batch copies. A file the library holds already keeps no path or hash.
struct MasterLibraryBuilder::Candidate {
  std::int64_t file_id = 0;
  std::int64_t size_bytes = 0;
  std::optional<double> mtime;
  std::string relative_path;
  std::optional<std::string> full_hash;
  const Location* location = nullptr;
  bool held_source = false;     // the library holds a copy of this very file
  bool inside_library = false;  // the file lies in a library folder (never a candidate)

  const std::optional<std::string>& mount_path() const { return location->mount_path; }
};

namespace {

// Counts a file that could not be copied: a permission refusal as cloud-only, a full disk as
// a failure that stops the build, anything else as a failure with its reason.
void count_failure(LibraryResult& result, bool& stop, const std::string& name, const fs::path& src,
                   const fs::path& dir, const std::error_code& ec) {
  if (is_permission(ec)) {
    ++result.cloud_skipped;
    logger().info("library skip (unreadable/cloud-only)", {{"path", src.string()}});
    add_message(result.messages, name + ": skipped — not downloaded (cloud-only) or unreadable");
  } else if (is_disk_full(ec)) {
    ++result.failed;
    result.disk_full = true;
    stop = true;
    logger().error("library disk full", {{"path", dir.string()}});
    add_message(result.messages,
                fmt::format("The library's disk is full — stopped after {} copied file(s).", result.copied));
  } else {
    ++result.failed;
    logger().error("library copy failed", {{"path", src.string()}, {"error", ec.message()}});
    const std::string why = ec == std::errc::io_error ? std::string("changed while copying or could not be verified")
                                                      : ec.message();
    add_message(result.messages, name + ": " + why);
  }
}

}  // namespace

fs::path MasterLibraryBuilder::source_path(const Candidate& c) {
  const std::string& mount = *c.mount_path();
  return c.relative_path == "." ? fs::path(mount) : fs::path(mount) / c.relative_path;
}

std::string offline_message(const std::string& label) {
  return label + " is offline — reconnect its drive and try again.";
}

void prepare_library_folder(const fs::path& dir, bool has_items, LibraryIo& io) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  const std::string label = dir.filename().string();
  if (has_items) throw LibraryError(offline_message(label));
  const fs::path parent = dir.parent_path();
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw LibraryError(offline_message(label));
  }
  if (auto ec = io.make_folders(parent, dir)) {
    throw LibraryError(fmt::format("Cannot create the library folder {}: {}", dir.string(), ec.message()));
  }
}

std::error_code place_copy(LibraryIo& io, const fs::path& temp, const fs::path& folder,
                           const NameParts& parts, const std::string& hash,
                           const std::unordered_set<std::string>& indexed, fs::path& placed,
                           bool& reused) {
  for (int n = 0; n < MAX_NAME_ATTEMPTS; ++n) {
    const fs::path target = folder / candidate_name(parts, hash, n);
    const std::error_code ec = io.publish(temp, target);
    if (!ec) {
      placed = target;
      reused = false;
      return {};
    }
    if (ec != std::errc::file_exists) {
      io.discard(temp);
      return ec;
    }
    // Taken: reuse it only for the same content that no item names (a copy whose row a
    // crash lost), else try the next name.
    if (indexed.count(target.string())) continue;
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string there;
    if (!io.hash_file(target, there) && there == hash) {
      io.discard(temp);
      placed = target;
      reused = true;
      return {};
    }
  }
  io.discard(temp);
  return std::make_error_code(std::errc::file_exists);
}

std::string sidecar_text(const ItemFacts& item, const std::string& mount, const std::string& hash,
                         const std::string& archived_at) {
  nlohmann::ordered_json j;
  j["original_name"] = item.name;
  j["original_relative_path"] = item.relative_path;
  j["source_mount"] = mount;
  j["category"] = item.category.empty() ? std::string(classify(item.name)) : item.category;
  j["size_bytes"] = item.size_bytes;
  j["sha256"] = hash;
  j["capture_date"] = item.taken_at ? nlohmann::ordered_json(*item.taken_at) : nullptr;
  j["archived_at"] = archived_at;
  j["archived_by"] = "Pilvar";
  return j.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

MasterLibraryBuilder::MasterLibraryBuilder(db::RepositoryBundle& repos, const SettingsData& settings,
                                           fs::path library_dir,
                                           std::optional<std::int64_t> library_id,
                                           std::optional<std::string> strategy, bool dedupe,
                                           LibraryIo& io, std::vector<fs::path> library_folders)
    : repos_(repos),
      settings_(settings),
      dir_(std::move(library_dir)),
      library_id_(library_id),
      strategy_(strategy && !strategy->empty() ? *strategy : settings.library_folder_strategy),
      dedupe_(dedupe),
      io_(io),
      library_folders_(std::move(library_folders)),
      now_(static_cast<std::int64_t>(std::time(nullptr))) {
  library_folders_.push_back(dir_);
  free_space = [](const fs::path& p) -> std::optional<std::int64_t> {
    if (auto space = platform::statvfs_space(p)) return space->free_bytes;
    return std::nullopt;
  };
}

fs::path MasterLibraryBuilder::target_folder_of(const ItemFacts& item) const {
  return target_folder(dir_, strategy_, item, now_);
}

bool MasterLibraryBuilder::inside_a_library(const Candidate& c) {
  // Decided once per location: most lie outside every library and hold none.
  const std::string& mount_path = *c.mount_path();
  auto it = mounts_.find(mount_path);
  if (it == mounts_.end()) {
    const fs::path mount(mount_path);
    std::pair<bool, std::vector<fs::path>> facts{false, {}};
    for (const fs::path& lib : library_folders_) {
      if (lies_within(mount, lib)) facts.first = true;
      else if (lies_within(lib, mount)) facts.second.push_back(lib);
    }
    it = mounts_.emplace(mount_path, std::move(facts)).first;
  }
  if (it->second.first) return true;
  if (it->second.second.empty()) return false;
  const fs::path src = source_path(c);
  for (const fs::path& lib : it->second.second) {
    if (lies_within(src, lib)) return true;
  }
  return false;
}

std::vector<MasterLibraryBuilder::Candidate> MasterLibraryBuilder::load_candidates(
    const BuildScope& scope, const std::vector<std::int64_t>& sources) {
  std::vector<Candidate> out;
  std::unordered_map<std::int64_t, const Location*> by_drive;
  repos_.files.library_candidates(scope.drive_ids, scope.categories, [&](db::LibraryCandidate& r) {
    Candidate c;
    c.file_id = r.id;
    c.size_bytes = r.size_bytes;
    c.mtime = r.mtime;
    auto at = by_drive.find(r.drive_id);
    if (at == by_drive.end()) {
      Location& loc = locations_.emplace_back();
      if (auto d = repos_.drives.get(r.drive_id)) {
        loc.label = d->label;
        if (d->mount_path && !d->mount_path->empty()) loc.mount_path = d->mount_path;
      }
      at = by_drive.emplace(r.drive_id, &loc).first;
    }
    c.location = at->second;
    c.relative_path = std::move(r.relative_path);
    if (r.full_hash && !r.full_hash->empty()) c.full_hash = std::move(r.full_hash);
    c.inside_library = c.mount_path() && inside_a_library(c);
    c.held_source = std::binary_search(sources.begin(), sources.end(), c.file_id);
    if (c.held_source) {
      // Skipped without a look: nothing more of it is read.
      c.relative_path = std::string();
      c.full_hash.reset();
    }
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

LibraryPlan MasterLibraryBuilder::estimate(const std::vector<Candidate>& rows,
                                           const std::unordered_set<std::string>& hashes) {
  LibraryPlan plan;
  plan.strategy = strategy_;
  std::unordered_set<std::string> planned;  // stored hashes of the files counted to copy
  for (const Candidate& c : rows) {
    if (c.inside_library) continue;
    ++plan.total_candidates;
    if (c.held_source ||
        (dedupe_ && c.full_hash && (hashes.count(*c.full_hash) || planned.count(*c.full_hash)))) {
      ++plan.already_present;
      continue;
    }
    ++plan.to_copy;
    plan.bytes_to_copy += c.size_bytes;
    if (c.full_hash) planned.insert(*c.full_hash);
  }
  return plan;
}

LibraryPlan MasterLibraryBuilder::plan(const BuildScope& scope) {
  std::unordered_set<std::string> hashes;
  if (dedupe_) hashes = repos_.library.existing_hashes(library_id_);
  return estimate(load_candidates(scope, repos_.library.sorted_source_ids(library_id_)), hashes);
}

// The state of one build, shared by its batches.
struct MasterLibraryBuilder::Run {
  LibraryResult result;
  std::vector<Candidate> rows;
  std::unordered_set<std::string> hashes;      // content the library holds (dedupe on)
  std::unordered_set<std::string> indexed;     // paths the index names (read at the first copy)
  bool indexed_read = false;
  std::unordered_set<std::string> folders;     // folders made (or found) in this build
  std::vector<std::size_t> retry;              // rows changed since hashed: copied next
  bool sidecars = false;
  bool pending = false;                        // index or hash rows not committed yet
  bool unsynced = false;                       // copies published since the last flush
  bool stop = false;                           // the disk is full
};

LibraryResult MasterLibraryBuilder::build(const BuildScope& scope, const ProgressFn& on_progress,
                                          const CancelFn& should_cancel) {
  Run run;
  if (dedupe_) run.hashes = repos_.library.existing_hashes(library_id_);
  const std::vector<std::int64_t> sources = repos_.library.sorted_source_ids(library_id_);
  prepare_library_folder(dir_, !sources.empty() || (library_id_ && repos_.library.has_items(library_id_)), io_);
  const LibraryJobLock lock(io_, dir_);  // also clears what a killed job left here

  run.rows = load_candidates(scope, sources);
  {
    const LibraryPlan plan = estimate(run.rows, run.hashes);
    const std::optional<std::int64_t> free = free_space ? free_space(dir_) : std::nullopt;
    if (free && plan.bytes_to_copy > *free) {
      throw LibraryError(fmt::format(
          "Not enough free space for this build: {} to copy, {} free in {}.",
          human_size(plan.bytes_to_copy), human_size(*free), dir_.string()));
    }
  }
  run.sidecars = settings_.library_use_sidecars;
  const std::size_t total = run.rows.size();
  auto last_commit = std::chrono::steady_clock::now();
  db::Database& db = repos_.db;

  std::size_t idx = 0;
  bool cancelled = false;
  auto commit = [&] {
    if (run.unsynced) (void)io_.sync_folder(dir_);  // the copies first, then the rows that name them
    db.commit();
    run.pending = run.unsynced = false;
    last_commit = std::chrono::steady_clock::now();
  };
  while ((idx < total || !run.retry.empty()) && !cancelled && !run.stop) {
    if (run.pending &&
        std::chrono::steady_clock::now() - last_commit > std::chrono::duration<double>(commit_seconds)) {
      commit();
    }
    // Gather a batch: the next candidates that need copying (or a look), in order.
    std::vector<BatchEntry> batch;
    for (std::size_t row : run.retry) batch.push_back({row, false});
    run.retry.clear();
    std::unordered_set<std::string> bringing;  // stored hashes the batch is about to bring
    std::int64_t bytes = 0;
    std::size_t copies = batch.size();
    while (idx < total && copies < BATCH_FILES && batch.size() < BATCH_LOOKS && bytes < BATCH_BYTES) {
      const Candidate& c = run.rows[idx];
      const bool held = dedupe_ && c.full_hash && run.hashes.count(*c.full_hash);
      const bool new_content = dedupe_ && c.full_hash && !held;
      // Whether it is a duplicate depends on how the batch ends: decided in the next one.
      if (new_content && bringing.count(*c.full_hash)) break;
      if (should_cancel && should_cancel()) {
        cancelled = true;
        break;
      }
      if (idx % 25 == 0 && on_progress) {
        on_progress(static_cast<std::int64_t>(idx) + 1, static_cast<std::int64_t>(total));
      }
      ++idx;
      if (c.held_source || !c.mount_path() || c.inside_library) {
        ++run.result.skipped;
        continue;
      }
      if (new_content) bringing.insert(*c.full_hash);
      // Content the library holds needs no copy while the row still describes the file.
      batch.push_back({idx - 1, held});
      if (!held) {
        bytes += c.size_bytes;
        ++copies;
      }
    }
    if (!batch.empty()) copy_batch(run, batch);
  }
  commit();
  if (on_progress) on_progress(static_cast<std::int64_t>(total), static_cast<std::int64_t>(total));
  logger().info("library build complete", {{"copied", run.result.copied},
                                           {"skipped", run.result.skipped},
                                           {"failed", run.result.failed}});
  return std::move(run.result);
}

void MasterLibraryBuilder::copy_batch(Run& run, const std::vector<BatchEntry>& batch) {
  LibraryResult& result = run.result;
  // What naming and filing read, for the files this batch copies (not for looks).
  std::vector<ItemFacts> facts(batch.size());
  {
    std::vector<std::int64_t> ids;
    for (const BatchEntry& e : batch) {
      if (!e.probe) ids.push_back(run.rows[e.row].file_id);
    }
    std::unordered_map<std::int64_t, db::LibraryFileFacts> found;
    if (!ids.empty()) {
      for (db::LibraryFileFacts& f : repos_.files.library_facts(ids)) found.emplace(f.id, std::move(f));
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (batch[k].probe) continue;
      const Candidate& c = run.rows[batch[k].row];
      ItemFacts& item = facts[k];
      item.mtime = c.mtime;
      item.relative_path = c.relative_path;
      item.drive_label = c.location->label;
      item.size_bytes = c.size_bytes;
      if (auto it = found.find(c.file_id); it != found.end()) {
        item.name = std::move(it->second.name);
        item.extension = std::move(it->second.extension);
        item.category = std::move(it->second.category);
        item.taken_at = std::move(it->second.taken_at);
      } else {
        item.name = fs::path(c.relative_path).filename().string();  // the row went meanwhile
      }
    }
  }
  std::vector<CopyRequest> requests;
  std::vector<std::error_code> folder_errors;
  requests.reserve(batch.size());
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const BatchEntry& e = batch[k];
    const Candidate& c = run.rows[e.row];
    CopyRequest q;
    q.src = source_path(c);
    q.known_hash = c.full_hash;
    q.known_size = c.size_bytes;
    q.known_mtime = c.mtime;
    q.probe_only = e.probe;
    std::error_code fec;
    if (!e.probe) {
      q.folder = target_folder_of(facts[k]);
      if (!run.folders.count(q.folder.string())) {
        fec = io_.make_folders(dir_, q.folder);
        if (!fec) run.folders.insert(q.folder.string());
      }
    }
    folder_errors.push_back(fec);
    requests.push_back(std::move(q));
  }
  std::vector<TempCopy> copies = io_.copy_to_temps(requests);
  // Whatever a failure or a stop leaves unpublished goes.
  struct Discard {
    LibraryIo& io;
    std::vector<TempCopy>& copies;
    ~Discard() {
      for (TempCopy& t : copies) io.discard(t.temp);
    }
  } discard_rest{io_, copies};

  for (std::size_t k = 0; k < batch.size() && !run.stop; ++k) {
    const Candidate& c = run.rows[batch[k].row];
    TempCopy& t = copies[k];
    if (folder_errors[k]) {
      t.error = folder_errors[k];
      t.source_error = false;
      io_.discard(t.temp);
      t.temp.clear();
    }
    if (batch[k].probe) {
      // Unreachable, or the same file as when hashed: its content is in the library. A file
      // changed since is copied in the next batch.
      if (t.error || t.matches_known) {
        ++result.skipped;
      } else {
        run.retry.push_back(batch[k].row);
      }
      continue;
    }
    const fs::path& src = requests[k].src;
    const bool hash_was_current = c.full_hash && t.matches_known;
    if (t.error) {
      if (t.source_error && !hash_was_current && !is_permission(t.error)) {
        ++result.skipped;  // not reachable, or unreadable while its hash was taken
      } else {
        count_failure(result, run.stop, facts[k].name, src, dir_, t.error);
      }
      continue;
    }
    if (t.matches_known && !c.full_hash) {
      repos_.files.set_hashes(c.file_id, std::nullopt, t.hash);
      run.pending = true;
    }
    if (dedupe_ && run.hashes.count(t.hash)) {
      io_.discard(t.temp);
      t.temp.clear();
      ++result.skipped;
      continue;
    }
    fs::path placed;
    bool reused = false;
    const fs::path temp = std::move(t.temp);
    t.temp.clear();
    if (!run.indexed_read) {
      // Read once a copy is to be placed: a build that copies nothing never needs it. Rows
      // this build added are in it (the same connection reads its own writes).
      if (library_id_) run.indexed = repos_.library.item_paths(*library_id_);
      run.indexed_read = true;
    }
    if (auto ec = place_copy(io_, temp, requests[k].folder, name_parts(facts[k]), t.hash, run.indexed,
                             placed, reused)) {
      count_failure(result, run.stop, facts[k].name, src, dir_, ec);
      continue;
    }
    // A reused copy gets its sidecar too when a crash left it without one (never replaced).
    if (run.sidecars) {
      (void)io_.write_new_file(placed.string() + ".json", sidecar_text(facts[k], *c.mount_path(), t.hash, utc_now_iso()));
    }
    repos_.library.add(t.hash, c.file_id, placed.string(), c.size_bytes, library_id_);
    run.pending = run.unsynced = true;
    run.hashes.insert(t.hash);
    run.indexed.insert(placed.string());
    ++result.copied;
    result.bytes_copied += c.size_bytes;
  }
}

}  // namespace pilvar::library

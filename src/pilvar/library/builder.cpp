#include "pilvar/library/builder.h"

#include <sys/stat.h>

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

std::string text_or(const db::Row& row, const char* key, std::string fallback = {}) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::optional<double> real_of(const db::Row& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::int64_t int_or(const db::Row& row, const char* key, std::int64_t fallback = 0) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return fallback;
  return it->get<std::int64_t>();
}

void add_message(std::vector<std::string>& messages, std::string text) {
  if (messages.size() < MAX_MESSAGES) messages.push_back(std::move(text));
}

}  // namespace

struct MasterLibraryBuilder::Candidate {
  std::int64_t file_id = 0;
  ItemFacts facts;
  std::optional<std::string> full_hash;
  std::optional<std::string> mount_path;
};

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

std::error_code place_copy(LibraryIo& io, const fs::path& src, const fs::path& folder,
                           const NameParts& parts, const std::string& hash,
                           const std::unordered_set<std::string>& indexed, fs::path& placed,
                           bool& reused) {
  for (int n = 0; n < MAX_NAME_ATTEMPTS; ++n) {
    const fs::path target = folder / candidate_name(parts, hash, n);
    if (!io.exists(target)) {
      std::string copied;
      const std::error_code ec = io.copy_verified(src, target, hash, copied);
      if (ec == std::errc::file_exists) continue;  // taken meanwhile: try the next name
      if (ec) return ec;
      placed = target;
      reused = false;
      return {};
    }
    if (indexed.count(target.string())) continue;
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string there;
    if (!io.hash_file(target, there) && there == hash) {
      placed = target;
      reused = true;
      return {};
    }
  }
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

bool MasterLibraryBuilder::inside_a_library(const fs::path& p) const {
  for (const fs::path& lib : library_folders_) {
    if (lies_within(p, lib)) return true;
  }
  return false;
}

std::vector<MasterLibraryBuilder::Candidate> MasterLibraryBuilder::load_candidates(
    const BuildScope& scope) {
  std::vector<Candidate> out;
  repos_.files.iter_for_library(scope.drive_ids, scope.categories, [&](const db::Row& r) {
    Candidate c;
    c.file_id = int_or(r, "file_id");
    c.facts.name = text_or(r, "name");
    c.facts.extension = text_or(r, "extension");
    c.facts.category = text_or(r, "category");
    if (auto it = r.find("taken_at"); it != r.end() && it->is_string()) c.facts.taken_at = *it;
    c.facts.mtime = real_of(r, "mtime");
    c.facts.relative_path = text_or(r, "relative_path");
    c.facts.drive_label = text_or(r, "drive_label");
    c.facts.size_bytes = int_or(r, "size_bytes");
    if (auto h = text_or(r, "full_hash"); !h.empty()) c.full_hash = h;
    if (auto m = text_or(r, "mount_path"); !m.empty()) c.mount_path = m;
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

LibraryPlan MasterLibraryBuilder::plan(const BuildScope& scope) {
  LibraryPlan plan;
  plan.strategy = strategy_;
  std::unordered_set<std::string> hashes;
  if (dedupe_) hashes = repos_.library.existing_hashes(library_id_);
  const std::unordered_set<std::int64_t> sources = repos_.library.existing_source_ids(library_id_);
  for (const Candidate& c : load_candidates(scope)) {
    if (c.mount_path && inside_a_library(fs::path(*c.mount_path) / c.facts.relative_path)) continue;
    ++plan.total_candidates;
    if (sources.count(c.file_id) || (dedupe_ && c.full_hash && hashes.count(*c.full_hash))) {
      ++plan.already_present;
      continue;
    }
    ++plan.to_copy;
    plan.bytes_to_copy += c.facts.size_bytes;
    if (c.full_hash) hashes.insert(*c.full_hash);
  }
  return plan;
}

LibraryResult MasterLibraryBuilder::build(const BuildScope& scope, const ProgressFn& on_progress,
                                          const CancelFn& should_cancel) {
  LibraryResult result;
  std::unordered_set<std::string> hashes;
  if (dedupe_) hashes = repos_.library.existing_hashes(library_id_);
  std::unordered_set<std::int64_t> sources = repos_.library.existing_source_ids(library_id_);
  std::unordered_set<std::string> indexed;
  if (library_id_) indexed = repos_.library.item_paths(*library_id_);
  prepare_library_folder(dir_, !sources.empty() || !indexed.empty(), io_);

  {
    const LibraryPlan estimate = plan(scope);
    const std::optional<std::int64_t> free = free_space ? free_space(dir_) : std::nullopt;
    if (free && estimate.bytes_to_copy > *free) {
      throw LibraryError(fmt::format(
          "Not enough free space for this build: {} to copy, {} free in {}.",
          human_size(estimate.bytes_to_copy), human_size(*free), dir_.string()));
    }
  }

  const std::vector<Candidate> rows = load_candidates(scope);
  const auto total = static_cast<std::int64_t>(rows.size());
  const bool sidecars = settings_.library_use_sidecars;
  auto last_commit = std::chrono::steady_clock::now();
  db::Database& db = repos_.db;

  for (std::int64_t idx = 0; idx < total; ++idx) {
    if (should_cancel && should_cancel()) break;
    if (idx % 25 == 0 && on_progress) on_progress(idx + 1, total);
    if (std::chrono::steady_clock::now() - last_commit >
        std::chrono::duration<double>(INDEX_COMMIT_SECONDS)) {
      (void)io_.sync_folder(dir_);  // the copies first, then the rows that name them
      db.commit();
      last_commit = std::chrono::steady_clock::now();
    }
    const Candidate& c = rows[static_cast<std::size_t>(idx)];
    if (sources.count(c.file_id) || !c.mount_path) {
      ++result.skipped;
      continue;
    }
    const fs::path src = c.facts.relative_path == "." ? fs::path(*c.mount_path)
                                                      : fs::path(*c.mount_path) / c.facts.relative_path;
    if (inside_a_library(src)) {
      ++result.skipped;
      continue;
    }
    struct stat st;
    if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ++result.skipped;
      continue;
    }
    const double disk_mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    const bool row_current = st.st_size == c.facts.size_bytes && c.facts.mtime && *c.facts.mtime == disk_mtime;

    try {
      std::string hash;
      if (c.full_hash && row_current) {
        hash = *c.full_hash;
      } else {
        if (auto ec = io_.hash_file(src, hash)) {
          if (is_permission(ec)) throw std::system_error(ec);
          ++result.skipped;
          continue;
        }
        if (row_current) repos_.files.set_hashes(c.file_id, std::nullopt, hash);
      }
      if (dedupe_ && hashes.count(hash)) {
        ++result.skipped;
        continue;
      }
      const fs::path folder = target_folder_of(c.facts);
      if (auto ec = io_.make_folders(dir_, folder)) throw std::system_error(ec);
      fs::path placed;
      bool reused = false;
      if (auto ec = place_copy(io_, src, folder, name_parts(c.facts), hash, indexed, placed, reused)) {
        throw std::system_error(ec);
      }
      if (!reused && sidecars) {
        const fs::path side = placed.string() + ".json";
        (void)io_.write_new_file(side, sidecar_text(c.facts, *c.mount_path, hash, utc_now_iso()));
      }
      repos_.library.add(hash, c.file_id, placed.string(), c.facts.size_bytes, library_id_);
      hashes.insert(hash);
      sources.insert(c.file_id);
      indexed.insert(placed.string());
      ++result.copied;
      result.bytes_copied += c.facts.size_bytes;
    } catch (const std::system_error& e) {
      if (is_permission(e.code())) {
        ++result.cloud_skipped;
        logger().info("library skip (unreadable/cloud-only)", {{"path", src.string()}});
        add_message(result.messages,
                    c.facts.name + ": skipped — not downloaded (cloud-only) or unreadable");
      } else if (is_disk_full(e.code())) {
        ++result.failed;
        result.disk_full = true;
        logger().error("library disk full", {{"path", dir_.string()}});
        add_message(result.messages, fmt::format("The library's disk is full — stopped after {} copied file(s).", result.copied));
        break;
      } else {
        ++result.failed;
        logger().error("library copy failed", {{"path", src.string()}, {"error", e.code().message()}});
        const std::string why = e.code() == std::errc::io_error
                                    ? std::string("changed while copying or could not be verified")
                                    : e.code().message();
        add_message(result.messages, c.facts.name + ": " + why);
      }
    }
  }
  if (result.copied > 0) (void)io_.sync_folder(dir_);
  db.commit();
  if (on_progress) on_progress(total, total);
  logger().info("library build complete", {{"copied", result.copied},
                                           {"skipped", result.skipped},
                                           {"failed", result.failed}});
  return result;
}

}  // namespace pilvar::library

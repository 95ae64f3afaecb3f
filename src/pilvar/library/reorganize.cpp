/*
 * Moves a library's copies into another folder layout and keeps the item rows in step with the
 * disk. reorganize first moves each copy into the staging folder under a name that starts with its
 * row id, then file_staged moves the staged copies to the places naming.h works out. resume skips
 * the first pass: it repairs rows whose copy reached staging unrecorded, then runs the same second
 * pass. The staging path in a row is what marks a copy as still to be filed, so the passes need no
 * other record of progress.
 */
#include "pilvar/library/reorganize.h"

#include <sys/stat.h>

#include <ctime>

#include "pilvar/library/naming.h"
#include "pilvar/library/teardown.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/log.h"

namespace pilvar::library {

namespace fs = std::filesystem;

namespace {

const Logger& logger() { return get_logger("pilvar.library"); }

// An absent key and a value that is not a string, such as null, both read as empty, which lets
// facts_of_item use one test for its fallbacks.
std::string text(const db::Row& r, const char* key) {
  const auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::error_code lstat_code(const fs::path& p) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as present. An empty
  // code means that the entry exists.
  if (::lstat(p.c_str(), &st) == 0) return {};
  return {errno, std::generic_category()};
}

// The copy's own name: a staged copy drops its "{id}_" prefix.
std::string own_name(const db::Row& r) {
  std::string name = fs::path(text(r, "library_path")).filename().string();
  const fs::path parent = fs::path(text(r, "library_path")).parent_path();
  if (parent.filename() == STAGING_DIR) {
    const std::string prefix = std::to_string(r.value("li_id", std::int64_t{0})) + "_";
    // The prefix is dropped only inside staging, because elsewhere a name such as "12_a.jpg" may
    // really be the copy's own. For row 12 in staging it becomes "a.jpg".
    if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  }
  return name;
}

}  // namespace

ItemFacts facts_of_item(const db::Row& r) {
  ItemFacts f;
  const std::string copy = own_name(r);
  f.name = text(r, "name").empty() ? copy : text(r, "name");
  f.extension = text(r, "extension").empty() ? file_extension(f.name) : text(r, "extension");
  // The fallback category comes from the copy's own extension, not from f.extension, which may be
  // the source's.
  f.category = text(r, "category").empty() ? std::string(category_of_extension(file_extension(copy)))
                                           : text(r, "category");
  if (auto it = r.find("taken_at"); it != r.end() && it->is_string()) f.taken_at = it->get<std::string>();
  if (auto it = r.find("mtime"); it != r.end() && it->is_number()) f.mtime = it->get<double>();
  // A bare file name has no slash, so under preserve the copy lands directly in the label folder.
  f.relative_path = text(r, "relative_path").empty() ? f.name : text(r, "relative_path");
  f.drive_label = text(r, "drive_label").empty() ? std::string("Library") : text(r, "drive_label");
  f.size_bytes = r.value("size_bytes", std::int64_t{0});
  return f;
}

// Keeps references to repos and io, so both must outlive this object.
LibraryReorganizer::LibraryReorganizer(db::RepositoryBundle& repos, std::int64_t library_id,
                                       fs::path folder, bool dedupe, LibraryIo& io)
    : repos_(repos), id_(library_id), folder_(std::move(folder)), dedupe_(dedupe), io_(io) {}

ReorgResult LibraryReorganizer::reorganize(const std::string& new_strategy,
                                           const ProgressFn& on_progress,
                                           const CancelFn& should_cancel) {
  ReorgResult result;
  // Returns before the strategy is recorded or a file is moved, so a cancelled call leaves the
  // library as it was.
  if (should_cancel && should_cancel()) return result;
  struct stat st;
  // Must come before the loop: with the library folder gone, each copy would look missing and its
  // row would be deleted.
  if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw LibraryError(offline_message(folder_.filename().string()));
  }
  const LibraryJobLock lock(io_, folder_);  // also clears what a killed job left here
  const fs::path staging = folder_ / std::string(STAGING_DIR);
  if (auto ec = io_.make_folders(folder_, staging)) {
    throw LibraryError("Cannot create the staging folder " + staging.string() + ": " + ec.message());
  }
  // Recorded first: an interrupted run is finished into the new layout.
  repos_.libraries.set_options(id_, new_strategy, std::nullopt);
  const std::vector<db::Row> items = repos_.library.items_with_source(id_);
  const auto total = static_cast<std::int64_t>(items.size());
  db::Database& db = repos_.db;

  for (const db::Row& item : items) {
    const fs::path path(text(item, "library_path"));
    const std::int64_t li = item.value("li_id", std::int64_t{0});
    // The comparison is by spelling, so stored paths must begin with the same form of folder_.
    // file_staged picks these rows up.
    if (path.parent_path() == staging) continue;  // staged by an earlier run
    if (const std::error_code ec = lstat_code(path)) {
      if (is_not_found(ec)) {
        repos_.library.delete_item(li);
        db.commit();
        ++result.missing;
      } else {
        // Errors other than not found, such as a denied permission, do not prove that the copy is
        // gone, so the row stays.
        ++result.failed;
      }
      continue;
    }
    // The row id keeps equal file names apart: rows 3 and 9, both "a.jpg", become "3_a.jpg" and
    // "9_a.jpg". adopt_staged_orphans rebuilds this name, so the two must stay alike.
    const fs::path staged = staging / (std::to_string(li) + "_" + path.filename().string());
    if (io_.move_file(path, staged)) {
      ++result.failed;
      continue;
    }
    // Recorded only after the move succeeded, so a refused move leaves the row at the old path,
    // where the file still is.
    repos_.library.update_item(li, id_, staged.string());
    db.commit();
    const fs::path side = path.string() + ".json";
    // A sidecar that cannot be moved does not make the item count as failed.
    if (io_.exists(side)) (void)io_.move_file(side, staged.string() + ".json");
  }
  file_staged(new_strategy, result, on_progress, total);
  // file_staged reports only every 25th item, so this call brings the progress to its end.
  if (on_progress) on_progress(total, total);
  logger().info("library reorganized",
                {{"library_id", id_}, {"strategy", new_strategy}, {"moved", result.moved}});
  return result;
}

ReorgResult LibraryReorganizer::resume(const std::string& strategy) {
  ReorgResult result;
  const fs::path staging = folder_ / std::string(STAGING_DIR);
  if (!io_.exists(staging)) return result;
  const LibraryJobLock lock(io_, folder_);
  // Must run first, because file_staged looks only at rows whose path is already in staging.
  adopt_staged_orphans();
  file_staged(strategy, result, {}, 0);
  logger().info("library re-layout resumed", {{"library_id", id_}, {"moved", result.moved}});
  return result;
}

void LibraryReorganizer::adopt_staged_orphans() {
  const fs::path staging = folder_ / std::string(STAGING_DIR);
  for (const db::Row& item : repos_.library.items_with_source(id_)) {
    const fs::path path(text(item, "library_path"));
    // Leaves alone rows already staged, copies still at their old path and copies whose state
    // cannot be read.
    if (path.parent_path() == staging || !is_not_found(lstat_code(path))) continue;
    const std::int64_t li = item.value("li_id", std::int64_t{0});
    const fs::path staged = staging / (std::to_string(li) + "_" + path.filename().string());
    // If the copy is not in staging either, the row stays unchanged; nothing is deleted here.
    if (!lstat_code(staged)) {
      // Moved into staging before its row was committed.
      repos_.library.update_item(li, id_, staged.string());
      repos_.db.commit();
    }
  }
}

void LibraryReorganizer::file_staged(const std::string& strategy, ReorgResult& result,
                                     const ProgressFn& on_progress, std::int64_t total) {
  const fs::path staging = folder_ / std::string(STAGING_DIR);
  // Read once, so items without any date share one month folder even if the run crosses midnight.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Paths that rows already claim. The search by content skips them, so two rows with equal
  // content cannot be given the same file.
  std::unordered_set<std::string> indexed = repos_.library.item_paths(id_);
  db::Database& db = repos_.db;
  std::int64_t idx = 0;
  // Queried again because the first pass changed the paths in the rows.
  for (const db::Row& item : repos_.library.items_with_source(id_)) {
    const fs::path staged(text(item, "library_path"));
    if (staged.parent_path() != staging) continue;
    if (on_progress && idx % 25 == 0) on_progress(idx + 1, total);
    ++idx;
    const std::int64_t li = item.value("li_id", std::int64_t{0});
    const std::string hash = text(item, "full_hash");
    const ItemFacts facts = facts_of_item(item);
    const fs::path folder = target_folder(folder_, strategy, facts, now);
    const NameParts parts = name_parts(facts);
    const std::error_code missing = lstat_code(staged);
    if (missing && !is_not_found(missing)) {
      ++result.failed;
      continue;
    }
    bool done = false;
    if (missing) {
      // Filed by a run that ended before recording it: find it by its content.
      for (int n = 0; n < 50 && !done; ++n) {
        const fs::path cand = folder / candidate_name(parts, hash, n);
        // A gap in the series does not end the search, since an earlier candidate may have been
        // removed after this copy was filed.
        if (!io_.exists(cand) || indexed.count(cand.string())) continue;
        std::string there;
        if (!io_.hash_file(cand, there) && there == hash) {
          repos_.library.update_item(li, id_, cand.string());
          db.commit();
          indexed.insert(cand.string());
          ++result.moved;
          done = true;
        }
      }
      if (!done) {
        repos_.library.delete_item(li);
        db.commit();
        ++result.missing;
      }
      continue;
    }
    if (io_.make_folders(folder_, folder)) {
      ++result.failed;
      continue;
    }
    for (int n = 0; n < 1000 && !done; ++n) {
      const fs::path cand = folder / candidate_name(parts, hash, n);
      if (io_.exists(cand)) continue;
      const std::error_code ec = io_.move_file(staged, cand);
      // The name was taken between the check and the move, so the next candidate is tried. Other
      // errors end the attempts, as a new name would hardly help.
      if (ec == std::errc::file_exists) continue;
      if (ec) break;
      repos_.library.update_item(li, id_, cand.string());
      db.commit();
      // Keeps the set in step with the rows for the items still to come.
      indexed.erase(staged.string());
      indexed.insert(cand.string());
      const fs::path side = staged.string() + ".json";
      if (io_.exists(side)) (void)io_.move_file(side, cand.string() + ".json");
      ++result.moved;
      done = true;
    }
    if (!done) ++result.failed;  // stays staged, indexed there, for the next run
  }
  (void)io_.remove_empty_folder(staging);  // only when empty
  // Runs last, once the copies have left the folders of the former layout.
  prune_empty(io_, folder_);
}

}  // namespace pilvar::library

/*
 * Runs a merge in three stages: check the libraries and load what the target holds, place each
 * source item, then tear down the sources left without items. merge_problem returns its refusal as
 * text so a caller can ask beforehand; LibraryMerger::merge asks again and throws the same text.
 * Two tables steer the placing: `held` maps a content hash to a target copy, and `indexed` lists
 * the paths the target has rows for. Both grow as copies arrive, so later items are also checked
 * against earlier ones of the same run. Items that fail or are not reached keep their rows, which
 * keeps their source registered for another merge.
 */
#include "pilvar/library/merge.h"

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <unordered_map>

#include "pilvar/library/naming.h"
#include "pilvar/library/reorganize.h"
#include "pilvar/library/teardown.h"
#include "pilvar/util/log.h"

namespace pilvar::library {

namespace fs = std::filesystem;

namespace {

const Logger& logger() { return get_logger("pilvar.library"); }

// An absent key, a null and a non-string value all read as an empty string, so callers need only
// test for empty.
std::string text(const db::Row& r, const char* key) {
  const auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds the name shown in messages, such as PVL3_Photos; a name that safe_name reduces to nothing
// gives PVL3_library.
std::string label_of(const db::Row& r) {
  std::string safe = safe_name(text(r, "name"));
  if (safe.empty()) safe = "library";
  return "PVL" + std::to_string(r.value("id", std::int64_t{0})) + "_" + safe;
}

// An empty path counts as no folder, so a library whose path was never set is reported as offline.
// stat follows links, so a link to a folder is accepted.
bool is_dir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> merge_problem(db::LibrariesRepository& libraries, std::int64_t target_id,
                                         const std::vector<std::int64_t>& source_ids) {
  const auto target = libraries.get(target_id);
  if (!target) return std::string("The target library no longer exists.");
  std::vector<std::pair<std::string, fs::path>> seen;
  // The target goes first, so its own offline message wins over that of a source.
  std::vector<std::int64_t> ids{target_id};
  ids.insert(ids.end(), source_ids.begin(), source_ids.end());
  for (std::int64_t id : ids) {
    const auto row = libraries.get(id);
    // Without a row there is no name to show, so the message falls back on the bare id, as in
    // "library 77".
    if (!row) return offline_message("library " + std::to_string(id));
    if (!is_dir(text(*row, "path"))) return offline_message(label_of(*row));
    seen.emplace_back(label_of(*row), fs::path(text(*row, "path")));
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    for (std::size_t j = 0; j < seen.size(); ++j) {
      // Both orders of each pair are tried, since either library may be the outer one: /m/A/B
      // against /m/A refuses, while two entries for the same folder pass this test.
      if (i != j && seen[i].second.lexically_normal() != seen[j].second.lexically_normal() &&
          lies_within(seen[i].second, seen[j].second)) {
        return seen[i].first + " lies inside " + seen[j].first + " — move it out before merging.";
      }
    }
  }
  return std::nullopt;
}

LibraryMerger::LibraryMerger(db::RepositoryBundle& repos, std::int64_t target_id, LibraryIo& io)
    : repos_(repos), target_id_(target_id), io_(io) {}

MergeResult LibraryMerger::merge(const std::vector<std::int64_t>& source_ids, bool dedupe,
                                 const ProgressFn& on_progress, const CancelFn& should_cancel) {
  if (auto problem = merge_problem(repos_.libraries, target_id_, source_ids)) throw LibraryError(*problem);
  MergeResult result;
  // The dereference relies on the preflight above, which has already refused a target without a
  // row.
  const db::Row target = *repos_.libraries.get(target_id_);
  const fs::path folder(text(target, "path"));
  // Every library the merge writes in is held for its length (and cleared of what a killed
  // job left there).
  std::vector<std::unique_ptr<LibraryJobLock>> locks;
  locks.push_back(std::make_unique<LibraryJobLock>(io_, folder));
  for (std::int64_t s : source_ids) {
    if (const auto row = repos_.libraries.get(s)) {
      locks.push_back(std::make_unique<LibraryJobLock>(io_, fs::path(text(*row, "path"))));
    }
  }
  const std::string strategy = text(target, "strategy").empty() ? "smart" : text(target, "strategy");
  // Taken once, so each item is filed against the same moment however long the merge runs.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  db::Database& db = repos_.db;

  // Content the target holds, with where and at what size.
  std::unordered_map<std::string, std::pair<std::string, std::int64_t>> held;
  for (const db::Row& r : repos_.library.items_with_source(target_id_)) {
    held.emplace(text(r, "full_hash"), std::make_pair(text(r, "library_path"), r.value("size_bytes", std::int64_t{0})));
  }
  std::unordered_set<std::string> indexed = repos_.library.item_paths(target_id_);

  // The rows are collected before the loop because the loop deletes them or hands them to the
  // target. They follow the order of source_ids, so an earlier source gets first pick of the plain
  // names.
  std::vector<db::Row> items;
  for (std::int64_t s : source_ids) {
    for (db::Row& r : repos_.library.items_with_source(s)) items.push_back(std::move(r));
  }
  const auto total = static_cast<std::int64_t>(items.size());
  // The counter and the log take each failure, while the messages stop at MAX_MESSAGES; `failed`
  // can therefore exceed the number of messages.
  auto fail = [&](const std::string& name, const std::string& why, const fs::path& p) {
    ++result.failed;
    if (result.messages.size() < MAX_MESSAGES) result.messages.push_back(name + ": " + why);
    logger().error("merge move failed", {{"path", p.string()}, {"error", why}});
  };

  for (std::int64_t idx = 0; idx < total; ++idx) {
    // Cancelling only ends the placing. The teardown below still runs, and skips sources that have
    // items left.
    if (should_cancel && should_cancel()) break;
    // With 60 items this reports 1, 26 and 51, and the call after the teardown reports 60.
    if (idx % 25 == 0 && on_progress) on_progress(idx + 1, total);
    const db::Row& item = items[static_cast<std::size_t>(idx)];
    const std::int64_t li = item.value("li_id", std::int64_t{0});
    const fs::path path(text(item, "library_path"));
    const std::string hash = text(item, "full_hash");
    const std::int64_t size = item.value("size_bytes", std::int64_t{0});
    struct stat st;
    // lstat looks at the entry itself, so a dangling link still counts as present. Only ENOENT
    // drops the row; another error, such as an I/O error on a failing drive, says nothing about
    // the copy being gone, so the row stays and the item counts as failed.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        repos_.library.delete_item(li);
        db.commit();
        ++result.missing;
      } else {
        fail(path.filename().string(), std::generic_category().message(errno), path);
      }
      continue;
    }
    if (dedupe) {
      const auto it = held.find(hash);
      struct stat tst;
      // The hash match comes from the index, so the disk is asked too: the target copy must be a
      // regular file whose size equals both its recorded size and that of the source copy. If not,
      // the item falls through and is moved in.
      if (it != held.end() && ::stat(it->second.first.c_str(), &tst) == 0 && S_ISREG(tst.st_mode) &&
          tst.st_size == it->second.second && tst.st_size == st.st_size) {
        // The file goes before its row. If the job stops in between, the next merge finds the path
        // missing and clears the row. A file already gone is the wanted end state, not a failure.
        if (const std::error_code ec = io_.remove_file(path); ec && !is_not_found(ec)) {
          fail(path.filename().string(), ec.message(), path);
          continue;
        }
        (void)io_.remove_file(path.string() + ".json");
        repos_.library.delete_item(li);
        db.commit();
        ++result.deduped;
        continue;
      }
    }
    const ItemFacts facts = facts_of_item(item);
    // The folder follows from the target's strategy and the item's facts, not from where the copy
    // lay in its source.
    const fs::path dir = target_folder(folder, strategy, facts, now);
    if (const std::error_code ec = io_.make_folders(folder, dir)) {
      fail(path.filename().string(), ec.message(), path);
      continue;
    }
    const NameParts parts = name_parts(facts);
    bool done = false;
    fs::path placed = path;
    std::error_code last;
    // Candidate 0 is the plain name, and later ones bring in the hash: photo.jpg, then photo__
    // with the hash's first eight digits. After 1000 taken names the item fails and stays in its
    // source.
    for (int n = 0; n < 1000 && !done; ++n) {
      const fs::path cand = dir / candidate_name(parts, hash, n);
      // The copy can already lie at its final path when source and target share a folder; then
      // only the row changes owner. This must come before the exists test, which would take the
      // copy itself for a foreign file.
      if (cand == path) {
        repos_.library.update_item(li, target_id_, path.string());
        db.commit();
        done = true;
        break;
      }
      if (io_.exists(cand)) {
        std::string there;
        // A path with a row belongs to another item and is not adopted, even for equal content;
        // testing that first also saves reading the file. A file that cannot be hashed just counts
        // as a taken name.
        if (!indexed.count(cand.string()) && !io_.hash_file(cand, there) && there == hash) {
          // Same content already there, unrecorded: record it and let the source copy go.
          repos_.library.update_item(li, target_id_, cand.string());
          // Committed before the source copy is removed, so a stop in between leaves a spare file
          // rather than a row without one.
          db.commit();
          (void)io_.remove_file(path);
          (void)io_.remove_file(path.string() + ".json");
          indexed.insert(cand.string());
          placed = cand;
          done = true;
        }
        continue;
      }
      last = io_.move_file(path, cand);
      // Another file took the name after the exists test; try the next one. Other errors would not
      // be cured by a new name, so they end the search.
      if (last == std::errc::file_exists) continue;
      if (last) break;
      repos_.library.update_item(li, target_id_, cand.string());
      db.commit();
      indexed.insert(cand.string());
      // The sidecar is named after the whole file name, a1.txt.json for a1.txt. Its move may fail
      // without failing the item, whose row is already committed.
      const fs::path side = path.string() + ".json";
      if (io_.exists(side)) (void)io_.move_file(side, cand.string() + ".json");
      placed = cand;
      done = true;
    }
    if (!done) {
      fail(path.filename().string(), last ? last.message() : std::string("no free name"), path);
      continue;
    }
    // Content new to the target becomes known here, so with dedupe on a second source copy of it
    // is dropped instead of moved.
    held.emplace(hash, std::make_pair(placed.string(), size));
    // Adopting an unrecorded file and merely changing a row's owner count as moved too.
    ++result.moved;
  }

  for (std::int64_t s : source_ids) {
    // Items left behind by a failure or a cancel keep the source's folder and registry entry, so
    // the merge can be repeated.
    if (repos_.library.stats(s).value("items", std::int64_t{0}) > 0) continue;
    const auto row = repos_.libraries.get(s);
    if (!row) continue;
    const fs::path src(text(*row, "path"));
    // A source that shares the target's folder loses only its registry entry; tearing the folder
    // down would hit the target.
    if (!src.empty() && is_dir(src.string()) && src.lexically_normal() != folder.lexically_normal()) {
      const TeardownResult t = remove_library_copies(io_, src, {}, true);
      if (t.kept && result.messages.size() < MAX_MESSAGES) {
        result.messages.push_back(label_of(*row) + ": " + std::to_string(t.kept) +
                                  " file(s) not from the library were kept in " + src.string());
      }
    }
    // The entry goes even when foreign files were kept, so the message above is what tells the
    // user where they are.
    repos_.libraries.remove(s);
  }
  db.commit();
  if (on_progress) on_progress(total, total);
  logger().info("library merge complete", {{"target", target_id_},
                                           {"moved", result.moved},
                                           {"deduped", result.deduped},
                                           {"failed", result.failed}});
  return result;
}

}  // namespace pilvar::library

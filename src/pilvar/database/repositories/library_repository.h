// The index of copies held in Master Libraries (`library_items`): one row per copy with
// its content hash, the inventory file it came from and its absolute path in the library.
//
// Commits: add(), update_item() and delete_item() leave their writes open so a build,
// merge or re-layout commits once at the end; backfill_library_id() commits.
// Failures: database errors propagate.
// Thread-safety: use on the thread that owns the Database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

// The listing filter shared by count() and query(); every part is optional.
struct LibraryItemFilter {
  // Items whose library_path contains this text (SQL LIKE: % and _ stay wildcards).
  std::string search;
  // "media" = image, video or audio; any other non-empty value = that category. Items
  // whose source row is gone never pass a category condition.
  std::string category;
  std::optional<std::int64_t> drive_id;  // 0 means no condition
  std::optional<std::int64_t> library_id;
};

class LibraryRepository {
 public:
  static constexpr std::int64_t DEFAULT_LIMIT = 100;

  explicit LibraryRepository(Database& db) : db_(db) {}

  // Content hashes of one library's items, or of all items when library_id is absent.
  std::unordered_set<std::string> existing_hashes(std::optional<std::int64_t> library_id);

  // The library_path of every item of one library.
  std::unordered_set<std::string> item_paths(std::int64_t library_id);

  // Non-null source file ids of one library's items (of all items when library_id is
  // absent), ascending, each once: for a merge with candidates read in id order.
  std::vector<std::int64_t> sorted_source_ids(std::optional<std::int64_t> library_id);
  // Whether one library (any library, when library_id is absent) has an item.
  bool has_items(std::optional<std::int64_t> library_id);

  // Inserts one item stamped now; returns its id. No commit.
  std::int64_t add(const std::string& full_hash, std::optional<std::int64_t> source_file_id,
                   const std::string& library_path, std::int64_t size_bytes,
                   std::optional<std::int64_t> library_id);

  // `items` and `bytes` for one library, or for all items when library_id is absent.
  Row stats(std::optional<std::int64_t> library_id);

  std::int64_t count(const LibraryItemFilter& filter = {});
  // One page: `library_path`, `size_bytes`, `created_at`, `category`, `drive_label`,
  // `source_rel`, largest first (then by id, so pages are stable).
  std::vector<Row> query(const LibraryItemFilter& filter = {}, std::int64_t limit = DEFAULT_LIMIT,
                         std::int64_t offset = 0);

  // Every item of one library, unordered: `li_id`, `library_path`, `full_hash`,
  // `size_bytes`, `source_file_id`, the source's `name`, `extension`, `category`,
  // `relative_path`, `mtime`, `drive_label` and the media `taken_at` (null when gone).
  std::vector<Row> items_with_source(std::int64_t library_id);
  // The same rows streamed to fn. fn must not call items_with_source or this function; a
  // re-layout that moves items as it goes should take the list above instead.
  void for_each_item_with_source(std::int64_t library_id,
                                 const std::function<void(const Row&)>& fn);

  // Both no commit.
  void update_item(std::int64_t li_id, std::int64_t library_id, const std::string& library_path);
  void delete_item(std::int64_t li_id);

  // Attaches every item without a library to library_id; commits; returns rows changed.
  std::int64_t backfill_library_id(std::int64_t library_id);

 private:
  Database& db_;
};

}  // namespace pilvar::db

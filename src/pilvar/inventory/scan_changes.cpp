/*
 * Turns what a rescan saw into one ordered change list. Modified entries gather in a bounded log
 * while the scan runs; the list then starts from that log, and added rows are paired with absent
 * ones before the leftovers are listed as removed. The cap comes last and cuts from the front, so
 * modified entries are the first to go.
 */
#include "pilvar/inventory/scan_changes.h"

#include <string_view>
#include <unordered_map>

namespace pilvar::inventory {

void ModifiedLog::add(std::int64_t file_id, std::int64_t size_bytes) {
  // With a limit of 3, the seventh add finds 6 entries, erases the first 3 and appends, leaving 4.
  if (limit_ > 0 && entries_.size() >= 2 * limit_) {
    // Amortised trimming: drop the older half once the log holds twice the limit.
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(limit_));
  }
  entries_.push_back(db::FileChange{file_id, "modified", std::nullopt, size_bytes});
}

std::vector<db::FileChange> ModifiedLog::take() {
  // add() can leave up to twice the limit, so the exact cut is made here.
  if (limit_ > 0 && entries_.size() > limit_) {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(limit_));
  }
  return std::move(entries_);
}

namespace {

// The view borrows the name of a row, so a key is valid only while that row's vector is unchanged.
struct Key {
  std::string_view name;
  std::int64_t size;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return std::hash<std::string_view>()(k.name) ^ (std::size_t(k.size) * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace

std::vector<db::FileChange> build_change_list(std::vector<db::FileChange> modified,
                                              const std::vector<db::FileBrief>& added,
                                              const std::vector<db::FileBrief>& absent,
                                              std::int64_t retention_limit) {
  // Groups of absent rows by (name, size), in order of first appearance.
  std::vector<std::vector<const db::FileBrief*>> groups;
  // Holds indexes, not pointers, because groups may reallocate as it grows.
  std::unordered_map<Key, std::size_t, KeyHash> group_of;
  for (const db::FileBrief& row : absent) {
    auto [it, fresh] = group_of.try_emplace(Key{row.name, row.size_bytes}, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&row);
  }

  std::vector<db::FileChange> out = std::move(modified);
  out.reserve(out.size() + added.size() + absent.size());
  for (const db::FileBrief& row : added) {
    auto it = group_of.find(Key{row.name, row.size_bytes});
    if (it != group_of.end() && !groups[it->second].empty()) {
      const db::FileBrief* old = groups[it->second].back();
      // Popping lets each absent row explain one move only; an emptied group adds nothing to the
      // removed entries.
      groups[it->second].pop_back();
      out.push_back(db::FileChange{row.id, "moved", old->relative_path, row.size_bytes});
    } else {
      out.push_back(db::FileChange{row.id, "added", std::nullopt, row.size_bytes});
    }
  }
  for (const auto& group : groups) {
    for (const db::FileBrief* row : group) {
      out.push_back(db::FileChange{row->id, "removed", std::nullopt, row->size_bytes});
    }
  }
  if (retention_limit > 0 && out.size() > std::size_t(retention_limit)) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(retention_limit));
  }
  return out;
}

}  // namespace pilvar::inventory

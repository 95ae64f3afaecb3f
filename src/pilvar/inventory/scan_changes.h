// The change list a rescan records: files modified in place, added, moved (a new path
// whose name and size match a file that vanished in the same scan) and removed, capped to
// the retention limit. Pure functions over what the scan saw; nothing here touches the
// database.
//
// Thread-safety: values only; use each object from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pilvar/database/repositories/changes_repository.h"
#include "pilvar/database/repositories/files_repository.h"

namespace pilvar::inventory {

// The `modified` entries of a scan, in walk order. Only the last `limit` entries of the
// final list are ever written and modified entries come first, so with a limit above 0 the
// log keeps at most the newest `limit` of them (memory stays bounded on huge rescans).
class ModifiedLog {
 public:
  explicit ModifiedLog(std::int64_t limit) : limit_(limit > 0 ? std::size_t(limit) : 0) {}
  void add(std::int64_t file_id, std::int64_t size_bytes);
  std::vector<db::FileChange> take();

 private:
  std::size_t limit_;  // 0: keep everything
  std::vector<db::FileChange> entries_;
};

// Modified entries first; then, for each added row in order, `moved` (detail = the old
// relative path) when an absent row of the same name and size is left (the last of its
// group is taken), else `added`; then `removed` for every absent row left, group by group
// in order of first appearance. With retention_limit above 0 only the last that many
// entries are kept.
std::vector<db::FileChange> build_change_list(std::vector<db::FileChange> modified,
                                              const std::vector<db::FileBrief>& added,
                                              const std::vector<db::FileBrief>& absent,
                                              std::int64_t retention_limit);

}  // namespace pilvar::inventory

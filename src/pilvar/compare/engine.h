// The A~B comparison: sorts every present file of two sets of locations into matched,
// A-only, B-only and conflict by content (SHA-256), wherever a file sits on the other side.
//
// Hashing is lazy and grouped by size: a size held on one side only cannot match, so such a
// file is never read. Sizes held on both sides are hashed in ascending size order, several
// files at a time on the I/O time-out guard's pool, each under a deadline that grows with
// the file's size; stored hashes are used without reading. Computed hashes are written
// into the inventory at size-cohort boundaries every few seconds and at the end, so a
// cancelled run keeps all the work it did, a failed one all but its last few seconds, and
// a second comparison reads nothing new.
//
// A file of a shared size whose content could not be read is reported apart
// (`a_unreadable` / `b_unreadable`) and placed in no bucket.
//
// Exact duplicates count the files of every size held by two or more files whose hashes are
// known: computed here for shared sizes, stored ones for sizes held on one side only (those
// are not read, see above).
//
// Failure: a database error (loading, storing a hash) propagates. File faults are values.
// Thread-safety: one comparer per thread, over that thread's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "pilvar/compare/types.h"
#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"

namespace pilvar::compare {

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
using CancelFn = std::function<bool()>;

// The slowest sustained read the comparison waits for before it gives up on a file: the
// deadline of a file is the configured time-out plus its size at this rate.
inline constexpr double SLOWEST_READ_BYTES_PER_SECOND = 4.0 * 1024 * 1024;

// The read deadline of a file of `size_bytes` under a base time-out (0 or less: none).
double read_deadline_seconds(double base_seconds, std::int64_t size_bytes);

class ABComparer {
 public:
  ABComparer(db::RepositoryBundle& repos, const SettingsData& settings);

  ABResult compare(const std::vector<std::int64_t>& a_ids, const std::vector<std::int64_t>& b_ids,
                   const ProgressFn& on_progress = {}, const CancelFn& should_cancel = {});

 private:
  db::RepositoryBundle& repos_;
  SettingsData settings_;
  std::map<std::int64_t, db::Drive> drives_;
};

}  // namespace pilvar::compare

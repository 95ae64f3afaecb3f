// Merging libraries: every copy held by the source libraries moves into the target library
// and is re-filed under the target's folder strategy; copies whose content the target
// already holds are dropped when dedupe is on. Only library folders are touched.
//
// Safety: the preflight runs again here (a missing or offline library, or one library's
// folder inside another's, refuses the whole merge before anything moves). A source copy is
// deleted as a duplicate only after a target item with its hash is confirmed on disk at the
// same size; otherwise it is moved in. Moves never replace a file (a taken name is reused
// only for equal content not indexed yet, else the next free name is used); across volumes
// a move copies, verifies, and only then removes. Sidecars travel with their copies. Each
// item row is updated and committed right after its file moves. An emptied source is torn
// down: only its remaining sidecars and empty folders are removed, anything else is kept
// and reported, and its registry entry goes.
//
// Failures: refusals throw LibraryError; per-file failures are counted.
// Thread-safety: one object per thread, on the thread that owns the repositories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/library/builder.h"
#include "pilvar/library/library_io.h"

namespace pilvar::library {

struct MergeResult {
  std::int64_t moved = 0;
  std::int64_t deduped = 0;
  std::int64_t missing = 0;
  std::int64_t failed = 0;
  std::vector<std::string> messages;
};

// Why the merge cannot run, or nothing: "The target library no longer exists.", the
// offline message of the first library not reachable, or the nesting refusal.
std::optional<std::string> merge_problem(db::LibrariesRepository& libraries,
                                         std::int64_t target_id,
                                         const std::vector<std::int64_t>& source_ids);

class LibraryMerger {
 public:
  LibraryMerger(db::RepositoryBundle& repos, std::int64_t target_id, LibraryIo& io);
  MergeResult merge(const std::vector<std::int64_t>& source_ids, bool dedupe,
                    const ProgressFn& on_progress = {}, const CancelFn& should_cancel = {});

 private:
  db::RepositoryBundle& repos_;
  std::int64_t target_id_;
  LibraryIo& io_;
};

}  // namespace pilvar::library

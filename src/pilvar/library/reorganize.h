// Re-layout of a library in place: its own copies are moved (never copied again from the
// originals) into the layout of another folder strategy, in two passes through the staging
// folder `.pv_reorg` inside the library, so copies that trade places never meet.
//
// Crash safety: each item row is updated and committed right after its file moves, in both
// passes, so the index always names where a file is. A staged copy is named
// "{item id}_{file name}"; the next re-layout (or resume()) files any copy still staged,
// including one whose row was not yet committed (the id prefix names its row), and finds a
// copy that was filed but not recorded among the candidate names by its content. Once the
// first pass starts the run goes on to the end of the second (cancellation is honoured only
// before it starts). A row is dropped only when its file is confirmed gone (ENOENT), never
// on any other error. Sidecars move with their copies and are never items themselves. The
// staging folder is removed only when empty; copies that could not be filed stay in it,
// indexed there, and are filed by the next run.
//
// The new strategy is recorded on the library before the first pass, so a resumed run files
// into it.
//
// Failures: per-file failures are counted; database errors propagate.
// Thread-safety: one object per thread, on the thread that owns the repositories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/library/builder.h"
#include "pilvar/library/library_io.h"

namespace pilvar::library {

inline constexpr std::string_view STAGING_DIR = ".pv_reorg";

struct ReorgResult {
  std::int64_t moved = 0;
  std::int64_t missing = 0;
  std::int64_t failed = 0;
};

class LibraryReorganizer {
 public:
  LibraryReorganizer(db::RepositoryBundle& repos, std::int64_t library_id,
                     std::filesystem::path folder, bool dedupe, LibraryIo& io);

  // Re-files every item into new_strategy. Cancellation is checked only before the run.
  ReorgResult reorganize(const std::string& new_strategy, const ProgressFn& on_progress = {},
                         const CancelFn& should_cancel = {});
  // Files whatever an interrupted run left in the staging folder under `strategy`; nothing
  // when there is no staging folder.
  ReorgResult resume(const std::string& strategy);

 private:
  void adopt_staged_orphans();
  void file_staged(const std::string& strategy, ReorgResult& result, const ProgressFn& on_progress,
                   std::int64_t total);

  db::RepositoryBundle& repos_;
  std::int64_t id_;
  std::filesystem::path folder_;
  bool dedupe_;
  LibraryIo& io_;
};

// The rule's facts for a library item row (items_with_source): the source's name,
// extension, category, times, relative path and label, with the copy's own name, its
// extension's category and "Library" as fallbacks.
ItemFacts facts_of_item(const db::Row& item);

}  // namespace pilvar::library

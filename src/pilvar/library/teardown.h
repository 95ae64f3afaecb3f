// Removing a library's copies from disk: only the files the index names (and only inside
// the library folder), each with its sidecar, then the folders left empty, then the library
// folder itself when nothing else is in it. Anything the index does not name stays and is
// reported, so a file a user put there is never lost with the library.
//
// Failures: per-file failures are kept in the result, never thrown.
// Thread-safety: one call per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pilvar/library/library_io.h"

namespace pilvar::library {

struct IndexedCopy {
  std::string path;
  std::int64_t size_bytes = 0;
};

struct TeardownResult {
  std::int64_t removed = 0;      // indexed copies removed (or already gone)
  std::int64_t freed_bytes = 0;  // their sizes
  std::int64_t kept = 0;         // files that stay: not indexed, or not removable
  std::vector<std::string> kept_examples;  // at most 5 paths
  bool folder_removed = false;
};

// Removes empty folders below `root` from the deepest up (the root itself stays); a folder
// that cannot be removed is left.
void prune_empty(LibraryIo& io, const std::filesystem::path& root);

// Tears down the library folder as described above. `remove_folder` false keeps the
// (emptied) folder itself.
TeardownResult remove_library_copies(LibraryIo& io, const std::filesystem::path& folder,
                                     const std::vector<IndexedCopy>& copies, bool remove_folder);

}  // namespace pilvar::library

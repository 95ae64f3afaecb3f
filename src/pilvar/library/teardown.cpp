/*
 * Deletes the listed copies one by one, then walks what is left in the folder to count it, and
 * only then clears away directories. The order matters: copies and sidecars must be gone before
 * the walk, or they would be counted as kept and block the removal of the folder. Deletions go
 * through LibraryIo, while the walks use the filesystem library directly.
 */
#include "pilvar/library/teardown.h"

#include <algorithm>
#include <system_error>

#include "pilvar/library/naming.h"

namespace pilvar::library {

namespace fs = std::filesystem;

void prune_empty(LibraryIo& io, const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // is_directory follows links, so the second test keeps links to directories out of the list.
    if (it->is_directory(tec) && !it->is_symlink(tec)) dirs.push_back(it->path());
  }
  // Deepest first: a longer path below the same root is never a parent of a shorter one.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& d : dirs) (void)io.remove_empty_folder(d);
}

TeardownResult remove_library_copies(LibraryIo& io, const fs::path& folder,
                                     const std::vector<IndexedCopy>& copies, bool remove_folder) {
  TeardownResult r;
  for (const IndexedCopy& c : copies) {
    const fs::path p(c.path);
    if (!lies_within(p, folder) || p.lexically_normal() == folder.lexically_normal()) continue;
    const std::error_code ec = io.remove_file(p);
    // A copy that is already gone counts as removed but frees no bytes, and its sidecar is still
    // cleared.
    if (!ec || is_not_found(ec)) {
      ++r.removed;
      if (!ec) r.freed_bytes += c.size_bytes;
      const std::error_code sec = io.remove_file(c.path + ".json");
      (void)sec;
    }
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // A link to a directory is not skipped here; it goes through the checks below like a file.
    if (it->is_directory(tec) && !it->is_symlink(tec)) continue;
    // A temporary copy left by an interrupted build is ours as well.
    if (is_temp_name(it->path().filename().native()) && !io.remove_file(it->path())) continue;
    ++r.kept;
    if (r.kept_examples.size() < 5) r.kept_examples.push_back(it->path().string());
  }
  prune_empty(io, folder);
  if (remove_folder && r.kept == 0 && !io.remove_empty_folder(folder)) r.folder_removed = true;
  return r;
}

}  // namespace pilvar::library

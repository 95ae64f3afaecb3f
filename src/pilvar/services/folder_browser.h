// The Add folder dialog's folder browser: the subfolders of one absolute host path, so a
// user of the browser form (where no native chooser can open) can walk to a folder and
// type less. Only names of directories are read, never a file's contents or even a file's
// name.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pilvar::services {

enum class FolderListError {
  none,
  not_absolute,  // empty, relative, or holding a NUL byte
  climbs,        // holds a ".." component
  missing,       // nothing there
  not_folder,    // something other than a directory
  unreadable,    // a directory that cannot be listed
};

std::string_view to_string(FolderListError error);

struct HostFolder {
  std::string name;
  std::string path;  // absolute
};

struct FolderListing {
  FolderListError error = FolderListError::none;
  std::string path;    // the folder listed, normalised (no trailing separator but for "/")
  std::string parent;  // its parent; empty for "/"
  std::vector<HostFolder> folders;  // by lower-case name; symbolic links and hidden names left out
  bool truncated = false;           // more than the listing limit
};

// The folder's subfolders, at most `limit` of them. `path` must be absolute ("~" expanded
// first) without "..". A failure part way through keeps what was read. Never throws for
// file-system reasons.
FolderListing list_host_folders(std::string_view path, std::size_t limit = 2000);

}  // namespace pilvar::services

/*
 * Turns a typed path into a sorted list of visible subfolders. Checks on the text come before the
 * folder's status is read, and the first that fails sets the error and returns without folders.
 * Once the path is normalised, `path` and `parent` are filled, so later failures still say which
 * folder was meant.
 */
#include "pilvar/services/folder_browser.h"

#include <algorithm>
#include <filesystem>

#include "pilvar/util/ascii.h"
#include "pilvar/util/user_paths.h"

namespace pilvar::services {

namespace fs = std::filesystem;

std::string_view to_string(FolderListError error) {
  switch (error) {
    case FolderListError::none:
      return "none";
    case FolderListError::not_absolute:
      return "not_absolute";
    case FolderListError::climbs:
      return "climbs";
    case FolderListError::missing:
      return "missing";
    case FolderListError::not_folder:
      return "not_folder";
    case FolderListError::unreadable:
      return "unreadable";
  }
  return "none";
}

FolderListing list_host_folders(std::string_view path, std::size_t limit) {
  FolderListing out;
  // System calls stop at a NUL, so "/tmp\0x" would otherwise be looked up as "/tmp".
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    out.error = FolderListError::not_absolute;
    return out;
  }
  const fs::path raw(expand_user(path));
  if (!raw.is_absolute()) {
    out.error = FolderListError::not_absolute;
    return out;
  }
  // This must precede lexically_normal(), which folds ".." away: "/x/a/../../b" would become "/b"
  // and pass.
  for (const fs::path& part : raw) {
    if (part == "..") {
      out.error = FolderListError::climbs;
      return out;
    }
  }
  fs::path dir = raw.lexically_normal();
  // "/data/box/" normalises to a path with an empty last component, which parent_path() drops; "/"
  // has no relative part and stays.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  out.path = dir.string();
  out.parent = dir == dir.root_path() ? std::string() : dir.parent_path().string();

  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) {
    // An absent path may set `ec` too, so that one code counts as missing and other errors as
    // unreadable.
    out.error = ec && ec != std::errc::no_such_file_or_directory ? FolderListError::unreadable
                                                                 : FolderListError::missing;
    return out;
  }
  if (!fs::is_directory(st)) {
    out.error = FolderListError::not_folder;
    return out;
  }
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    out.error = FolderListError::unreadable;
    return out;
  }
  struct Entry {
    std::string key;
    HostFolder folder;
  };
  std::vector<Entry> entries;
  for (; !ec && it != end; it.increment(ec)) {  // a failure part way keeps what was read
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code tec;
    // is_directory() follows links, so links must be dropped first. The separate `tec` lets one
    // unreadable entry be passed over without ending the loop.
    if (it->is_symlink(tec) || tec) continue;
    if (!it->is_directory(tec) || tec) continue;
    // Tested after the filters, so exactly `limit` folders leave `truncated` false. The cut
    // follows the directory's own order, as sorting comes later.
    if (entries.size() >= limit) {
      out.truncated = true;
      break;
    }
    entries.push_back({ascii_lower(name), {name, it->path().string()}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  out.folders.reserve(entries.size());
  for (Entry& e : entries) out.folders.push_back(std::move(e.folder));
  return out;
}

}  // namespace pilvar::services

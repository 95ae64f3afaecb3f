/*
 * Compares planned files with fresh status reads, once over the whole list and again inside a
 * file-system wrapper. Both passes share one matching function, so they agree on what counts as
 * changed. The wrapper adds the test to stat() alone; its other methods hand the call to the
 * wrapped file system as it is.
 */
#include "pilvar/services/files_cleanup.h"

#include <cmath>

namespace pilvar::services {

namespace fs = std::filesystem;
using duplicates::PlannedFile;

// Size must be equal; a row without a modification time is judged on size alone. With one, a
// difference of 0.0000005 s still matches, while 90 s does not.
bool matches_inventory(const PlannedFile& file, const platform::FileStat& st) {
  if (st.size != file.size_bytes) return false;
  // Both sides come from the same status field; the database keeps it as a real.
  if (file.mtime && std::fabs(*file.mtime - st.mtime) > 1e-6) return false;
  return true;
}

RecheckingFileSystem::RecheckingFileSystem(platform::FileSystem& inner,
                                           const std::vector<PlannedFile>& files)
    : inner_(inner) {
  // Keys are the planned paths as text, so a later stat() is compared only when its path has
  // exactly the same spelling. If two entries share a path, emplace keeps the first.
  for (const PlannedFile& f : files) watched_.emplace(f.abs_path, f);
}

std::error_code RecheckingFileSystem::list_dir(const fs::path& dir,
                                               std::vector<platform::DirEntry>& entries) {
  return inner_.list_dir(dir, entries);
}

std::error_code RecheckingFileSystem::stat(const fs::path& path, platform::FileStat& out) {
  const std::error_code ec = inner_.stat(path, out);
  if (ec) return ec;
  const auto it = watched_.find(path.string());
  if (it != watched_.end() && !matches_inventory(it->second, out)) {
    // By now `out` already holds the real status, so callers must go by the returned code and not
    // by `out`.
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return {};
}

std::error_code RecheckingFileSystem::lstat(const fs::path& path, platform::FileStat& out) {
  return inner_.lstat(path, out);
}

std::error_code RecheckingFileSystem::stat_at(const platform::DirHandle& dir,
                                              const std::string& name, platform::FileStat& out,
                                              bool follow) {
  return inner_.stat_at(dir, name, out, follow);
}

std::error_code RecheckingFileSystem::copy_file_exclusive(const fs::path& src, const fs::path& dst,
                                                          platform::CopyMetadata metadata) {
  return inner_.copy_file_exclusive(src, dst, metadata);
}

std::error_code RecheckingFileSystem::rename_no_replace(const fs::path& from, const fs::path& to) {
  return inner_.rename_no_replace(from, to);
}

std::error_code RecheckingFileSystem::remove_file(const fs::path& path) {
  return inner_.remove_file(path);
}

std::error_code RecheckingFileSystem::make_dirs(const fs::path& path) {
  return inner_.make_dirs(path);
}

std::error_code RecheckingFileSystem::move_to_trash(const fs::path& path) {
  return inner_.move_to_trash(path);
}

std::vector<PlannedFile> split_changed(const std::vector<PlannedFile>& files,
                                       const std::string& mode, platform::FileSystem& fs,
                                       db::RepositoryBundle& repos, std::int64_t& changed) {
  std::vector<PlannedFile> keep;
  keep.reserve(files.size());
  changed = 0;
  for (const PlannedFile& f : files) {
    platform::FileStat st;
    // An error code is true on failure, so a file whose status cannot be read, for whatever
    // reason, falls through to the kept list.
    if (!fs.stat(f.abs_path, st) && !matches_inventory(f, st)) {
      repos.file_actions.record(mode, f.file_id, std::nullopt, f.abs_path, std::nullopt,
                                f.size_bytes, "skipped", std::string("changed since the scan"));
      ++changed;
      continue;
    }
    keep.push_back(f);
  }
  return keep;
}

}  // namespace pilvar::services

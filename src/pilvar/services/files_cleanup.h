// The re-check of a flat clean-up (the Files browser's selection): a file is acted on only
// when it still is the file the user ticked, with the size and modification time its
// inventory row holds. A file replaced or edited since the scan is skipped and recorded as
// such, never trashed, quarantined or deleted.
//
// Two layers: `split_changed` sorts the changed files out before the run (each gets an audit
// row saying why), and `RecheckingFileSystem` repeats the test in the status read the action
// service makes immediately before it touches each file, so a change in between is caught
// too (that file then counts as gone and is skipped).
//
// Thread-safety: one instance per clean-up run, used on the job's thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/duplicates/actions.h"
#include "pilvar/platform/fs.h"

namespace pilvar::services {

// Whether the status read matches what the inventory holds for the file (size, and the
// modification time when the row has one, to a microsecond).
bool matches_inventory(const duplicates::PlannedFile& file, const platform::FileStat& st);

// Forwards everything to `inner`; a status read of a watched path whose size or modification
// time differ from the inventory answers `no_such_file_or_directory`.
class RecheckingFileSystem : public platform::FileSystem {
 public:
  RecheckingFileSystem(platform::FileSystem& inner,
                       const std::vector<duplicates::PlannedFile>& files);

  std::error_code list_dir(const std::filesystem::path& dir,
                           std::vector<platform::DirEntry>& entries) override;
  std::error_code stat(const std::filesystem::path& path, platform::FileStat& out) override;
  std::error_code lstat(const std::filesystem::path& path, platform::FileStat& out) override;
  std::error_code stat_at(const platform::DirHandle& dir, const std::string& name,
                          platform::FileStat& out, bool follow) override;
  std::error_code copy_file_exclusive(const std::filesystem::path& src,
                                      const std::filesystem::path& dst,
                                      platform::CopyMetadata metadata) override;
  std::error_code rename_no_replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to) override;
  std::error_code remove_file(const std::filesystem::path& path) override;
  std::error_code make_dirs(const std::filesystem::path& path) override;
  std::error_code move_to_trash(const std::filesystem::path& path) override;

 private:
  platform::FileSystem& inner_;
  std::map<std::string, duplicates::PlannedFile> watched_;
};

// Splits the planned files into those that still match their inventory rows (returned) and
// those that changed since the scan: each of the latter gets a "skipped" audit row for
// `mode` with the reason "changed since the scan" (left to the caller's commit). Files that
// are gone stay in the list: the action service records them itself. `changed` counts the
// ones sorted out.
std::vector<duplicates::PlannedFile> split_changed(const std::vector<duplicates::PlannedFile>& files,
                                                   const std::string& mode,
                                                   platform::FileSystem& fs,
                                                   db::RepositoryBundle& repos,
                                                   std::int64_t& changed);

}  // namespace pilvar::services

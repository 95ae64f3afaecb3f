// The top-down directory walk shared by the scanner's counting pass and main walk.
//
// Each directory is listed once, its entries are split into subdirectories and files using
// the type the listing reports (a status call only for links and entries of unknown type,
// and that status is handed on so no entry is examined twice), the visitor sees the
// directory and may drop subdirectories, and then the remaining subdirectories are walked
// in listing order, each directory before its subdirectories. Ignored directory names are
// the visitor's business; the walk itself only decides what is a directory.
//
// Links to directories are descended only when follow_symlinks is on; then every directory
// entered is remembered by device and inode, and one seen before (a link cycle, or a second
// link to the same folder) is passed over, so the walk always ends.
//
// Buffers (path strings, entry lists, per-depth frames) are reused from one directory to
// the next, so a walk allocates per directory at most, never per file.
//
// Thread-safety: a TreeWalk is used by one thread; separate walks are independent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "pilvar/platform/fs.h"

namespace pilvar::inventory::detail {

// One non-directory entry of the directory being visited.
struct FileItem {
  FileItem() = default;
  explicit FileItem(std::uint32_t index) : entry(index) {}

  std::uint32_t entry = 0;   // index into the listing
  bool have_status = false;  // status taken while sorting the entry (links, unknown types)
  bool status_failed = false;
  std::error_code status_error;  // why, when status_failed
  bool is_link = false;          // the entry itself is a symbolic link, as far as known
  platform::FileStat status;
};

// What a visitor implements. The directory being visited is described by the walk's
// accessors (abs_path, rel_path, subdirs, files, name_of).
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Called for each listed directory. Return false to end the whole walk at once.
  virtual bool visit_dir() = 0;
  // Called when a directory cannot be listed; its subtree is skipped.
  virtual void walk_error(const std::string& abs_path, std::error_code ec) = 0;
};

class TreeWalk {
 public:
  TreeWalk(platform::FileSystem& fs, bool follow_symlinks) : fs_(fs), follow_(follow_symlinks) {}

  // Walks `root_abs` (absolute, normalised) whose path relative to the drive root is
  // `root_rel` ("." for the drive root). Returns false when the visitor stopped the walk.
  bool run(const std::string& root_abs, const std::string& root_rel, WalkVisitor& visitor);

  // --- the directory being visited ----------------------------------------------------------
  const std::string& abs_path() const { return abs_; }
  const std::string& rel_path() const { return rel_.empty() ? dot_ : rel_; }
  // Subdirectory names, in listing order; the visitor may erase entries to skip them.
  std::vector<std::string>& subdirs() { return frames_[depth_].subdirs; }
  // Erases the subdirectories whose name `pred` accepts, so they are not walked.
  template <class Pred>
  void drop_subdirs(Pred pred) {
    std::vector<std::string>& s = subdirs();
    s.erase(std::remove_if(s.begin(), s.end(), pred), s.end());
  }
  std::vector<FileItem>& files() { return files_; }
  const std::string& name_of(const FileItem& f) const { return entries_[f.entry].name; }

  // Absolute path of a child of the current directory (valid until the next call).
  const std::string& child_abs(std::string_view name);
  // Drive-relative path of a child of the current directory (valid until the next call).
  const std::string& child_rel(std::string_view name);
  // Ensures f.status holds the file's status (following links). False when unreadable.
  bool stat_file(FileItem& f);

 private:
  struct Frame {
    std::vector<std::string> subdirs;
    std::size_t next = 0;
    std::size_t abs_len = 0;
    std::size_t rel_len = 0;
  };
  struct DevIno {
    std::uint64_t dev, ino;
    bool operator==(const DevIno&) const = default;
  };
  struct DevInoHash {
    std::size_t operator()(const DevIno& k) const { return k.dev * 0x9E3779B97F4A7C15ull ^ k.ino; }
  };

  // Lists the directory at abs_ into frames_[depth_] and visits it. Returns false when the
  // visitor stopped the walk.
  bool visit(WalkVisitor& visitor);
  bool first_visit();
  // Status of an entry of the directory being visited (by name, relative to dir_).
  std::error_code status_of(const std::string& name, platform::FileStat& out, bool follow);
  static void append(std::string& base, std::string_view name);

  platform::FileSystem& fs_;
  bool follow_;
  // rel_ is empty for the drive root (shown as "."), so children simply append.
  std::string abs_, rel_, child_abs_, child_rel_;
  const std::string dot_ = ".";
  std::filesystem::path path_;  // reused for every path-based file-system call
  platform::DirHandle dir_;     // the directory being visited, for status by name
  std::vector<platform::DirEntry> entries_;
  std::vector<FileItem> files_;
  std::vector<Frame> frames_;  // frames_[0..depth_] are live; deeper ones keep their buffers
  std::size_t depth_ = 0;
  std::unordered_set<DevIno, DevInoHash> visited_;
};

}  // namespace pilvar::inventory::detail

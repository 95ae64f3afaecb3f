#include "pilvar/inventory/scan_walk.h"

namespace pilvar::inventory::detail {

using platform::FileType;

void TreeWalk::append(std::string& base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
}

const std::string& TreeWalk::child_abs(std::string_view name) {
  child_abs_.assign(abs_);
  append(child_abs_, name);
  return child_abs_;
}

const std::string& TreeWalk::child_rel(std::string_view name) {
  child_rel_.assign(rel_);
  append(child_rel_, name);
  return child_rel_;
}

std::error_code TreeWalk::status_of(const std::string& name, platform::FileStat& out, bool follow) {
  if (dir_.is_open()) return fs_.stat_at(dir_, name, out, follow);
  path_ = child_abs(name);
  return follow ? fs_.stat(path_, out) : fs_.lstat(path_, out);
}

bool TreeWalk::stat_file(FileItem& f) {
  if (!f.have_status) {
    f.have_status = true;
    f.status_error = status_of(entries_[f.entry].name, f.status, true);
    f.status_failed = static_cast<bool>(f.status_error);
  }
  return !f.status_failed;
}

bool TreeWalk::first_visit() {
  platform::FileStat st;
  path_ = abs_;
  // A directory whose status cannot be read is left to the listing, which reports it.
  if (fs_.stat(path_, st)) return true;
  return visited_.insert(DevIno{st.dev, st.ino}).second;
}

bool TreeWalk::visit(WalkVisitor& visitor) {
  if (frames_.size() <= depth_) frames_.resize(depth_ + 1);
  Frame& frame = frames_[depth_];
  frame.subdirs.clear();
  frame.next = 0;
  frame.abs_len = abs_.size();
  frame.rel_len = rel_.size();

  if (follow_ && !first_visit()) return true;  // seen before: a cycle or a second link
  path_ = abs_;
  if (std::error_code ec = fs_.list_dir(path_, entries_)) {
    dir_.close();
    visitor.walk_error(abs_, ec);
    return true;
  }
  // Entries are examined relative to the open directory; where it cannot be opened (it
  // vanished since the listing), by their full paths, which then report the error.
  dir_.open(path_);
  files_.clear();
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    platform::DirEntry& e = entries_[i];
    switch (e.type) {
      case FileType::directory:
        frame.subdirs.push_back(std::move(e.name));
        break;
      case FileType::regular:
      case FileType::other:
        files_.emplace_back(i);
        break;
      case FileType::symlink:
      case FileType::unknown: {
        // Only the status tells what the entry leads to; keep it for the file step. Where
        // the listing gives no type, the link status first tells links from the rest (for
        // anything but a link it is also the status the file step needs).
        FileItem item(i);
        bool is_link = e.type == FileType::symlink;
        if (!is_link) {
          item.have_status = true;
          item.status_error = status_of(e.name, item.status, false);
          item.status_failed = static_cast<bool>(item.status_error);
          is_link = !item.status_failed && item.status.is_symlink();
          if (is_link) item.have_status = false;
        }
        item.is_link = is_link;
        stat_file(item);
        if (!item.status_failed && item.status.is_directory()) {
          // A link to a directory is never a file; it is walked only when links are followed.
          if (!is_link || follow_) frame.subdirs.push_back(std::move(e.name));
        } else {
          files_.push_back(item);
        }
        break;
      }
    }
  }
  return visitor.visit_dir();
}

bool TreeWalk::run(const std::string& root_abs, const std::string& root_rel, WalkVisitor& visitor) {
  visited_.clear();
  depth_ = 0;
  abs_ = root_abs;
  rel_ = root_rel == "." ? std::string() : root_rel;

  if (!visit(visitor)) return false;
  for (;;) {
    Frame& frame = frames_[depth_];
    if (frame.next < frame.subdirs.size()) {
      const std::string& name = frame.subdirs[frame.next++];
      append(abs_, name);
      append(rel_, name);
      ++depth_;
      if (!visit(visitor)) return false;
    } else {
      if (depth_ == 0) return true;
      --depth_;
      abs_.resize(frames_[depth_].abs_len);
      rel_.resize(frames_[depth_].rel_len);
    }
  }
}

}  // namespace pilvar::inventory::detail

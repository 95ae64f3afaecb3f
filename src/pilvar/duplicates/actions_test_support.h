// Test helpers for the actions tests: a file-system double that injects faults into single
// operations, small file helpers, and a fixture with an inventory database whose drives
// are folders of a temporary directory.
// Thread-safety: single-threaded test use only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/database/test_support.h"
#include "pilvar/platform/fs.h"
#include "pilvar/util/hashing.h"

namespace pilvar::duplicates::test {

namespace fs = std::filesystem;

// The real file system with switchable faults. Counters show what was attempted.
class FaultFs : public platform::FileSystem {
 public:
  // A rename between two different folders fails with EXDEV, as between two volumes.
  bool cross_device = false;
  // copy_file_exclusive succeeds but the copy gets an extra byte (a bad copy).
  bool corrupt_copy = false;
  // Renames whose source name starts with this prefix fail with EIO (e.g. the publishing of
  // a temporary copy).
  std::string fail_rename_prefix;
  // remove_file of exactly this path fails with EACCES.
  fs::path fail_remove;
  // move_to_trash: fails with this error when set, else moves the file into trash_dir.
  std::optional<std::error_code> trash_error;
  fs::path trash_dir;
  // Called right before each rename (e.g. to make a file appear at the target).
  std::function<void(const fs::path& from, const fs::path& to)> before_rename;

  // Called after each successful rename, removal or move to the Trash with the source
  // path (e.g. to stop a run right after it changed a file, as a crash would).
  std::function<void(const fs::path&)> after_change;

  int copies = 0;
  int renames = 0;

  std::error_code copy_file_exclusive(const fs::path& src, const fs::path& dst,
                                      platform::CopyMetadata metadata) override {
    ++copies;
    std::error_code ec = FileSystem::copy_file_exclusive(src, dst, metadata);
    if (!ec && corrupt_copy) std::ofstream(dst, std::ios::app) << "!";
    return ec;
  }

  std::error_code rename_no_replace(const fs::path& from, const fs::path& to) override {
    ++renames;
    if (before_rename) before_rename(from, to);
    if (!fail_rename_prefix.empty() && from.filename().string().rfind(fail_rename_prefix, 0) == 0) {
      return std::make_error_code(std::errc::io_error);
    }
    if (cross_device && from.parent_path() != to.parent_path()) {
      return std::make_error_code(std::errc::cross_device_link);
    }
    return changed(from, FileSystem::rename_no_replace(from, to));
  }

  std::error_code remove_file(const fs::path& path) override {
    if (!fail_remove.empty() && path == fail_remove) {
      return std::make_error_code(std::errc::permission_denied);
    }
    return changed(path, FileSystem::remove_file(path));
  }

  std::error_code move_to_trash(const fs::path& path) override {
    if (trash_error) return *trash_error;
    std::error_code ec;
    fs::create_directories(trash_dir, ec);
    if (ec) return ec;
    return changed(path, FileSystem::rename_no_replace(path, trash_dir / path.filename()));
  }

 private:
  std::error_code changed(const fs::path& path, std::error_code ec) {
    if (!ec && after_change) after_change(path);
    return ec;
  }

 public:
};

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file below `dir` (relative paths, sorted), to see that nothing stray was left.
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An inventory whose drives are folders under a temporary directory.
class ActionsFixture : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }

  std::int64_t add_drive(const std::string& label, const fs::path& mount) {
    fs::create_directories(mount);
    db_.execute(
        "INSERT INTO drives (identity_hash, label, mount_path, first_seen, last_seen)"
        " VALUES (?, ?, ?, 't', 't')",
        label + "-" + mount.string(), label, mount.string());
    mounts_[db_.last_insert_rowid()] = mount;
    return db_.last_insert_rowid();
  }

  // Writes the file on the drive and records it as the scanner would (size, mtime, hash).
  std::int64_t add_file(std::int64_t drive_id, const std::string& rel, const std::string& content,
                        const std::string& category = "document") {
    const fs::path p = mounts_.at(drive_id) / rel;
    write_file(p, content);
    platform::FileStat st;
    EXPECT_FALSE(platform::real_file_system().stat(p, st));
    const fs::path rp(rel);
    db_.execute(
        "INSERT INTO files (drive_id, relative_path, name, extension, category, size_bytes,"
        " mtime, ctime, full_hash, is_present) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        drive_id, rel, rp.filename().string(), rp.extension().string(), category,
        static_cast<std::int64_t>(content.size()), st.mtime, st.ctime, full_hash(p));
    return db_.last_insert_rowid();
  }

  void set_mtime_in_db(std::int64_t file_id, std::optional<double> mtime) {
    db_.execute("UPDATE files SET mtime = ? WHERE id = ?", mtime, file_id);
  }

  void add_media(std::int64_t file_id, std::optional<std::int64_t> w, std::optional<std::int64_t> h,
                 std::optional<std::string> taken_at = {}) {
    db_.execute("INSERT INTO media_metadata (file_id, width, height, taken_at) VALUES (?, ?, ?, ?)",
                file_id, w, h, taken_at);
  }

  std::int64_t add_group(const std::string& level, const std::optional<std::string>& hash,
                         const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> sizes(ids.size(), 1);
    const auto id = repos_.duplicates.create_group(level, hash, ids, sizes, ids.front());
    db_.commit();
    return id;
  }

  fs::path path_of(std::int64_t drive_id, const std::string& rel) {
    return mounts_.at(drive_id) / rel;
  }

  bool is_present(std::int64_t file_id) {
    return db::test::count(
               db_, "SELECT is_present FROM files WHERE id = " + std::to_string(file_id)) == 1;
  }

  // Audit rows as seen from another connection (so only committed rows count).
  std::vector<db::Row> audit() {
    db::Database other(root() / "pilvar.db");
    db::Statement st = other.prepare(
        "SELECT action, file_id, group_id, src_path, dst_path, size_bytes, status, reason,"
        " reversed_at FROM file_actions ORDER BY id");
    std::vector<db::Row> out;
    while (st.step()) out.push_back(st.row());
    return out;
  }

  db::test::TempDir dir_;
  db::Database db_{dir_.path() / "pilvar.db"};
  db::RepositoryBundle repos_{db_};
  std::map<std::int64_t, fs::path> mounts_;
};

}  // namespace pilvar::duplicates::test

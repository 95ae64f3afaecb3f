// Test fixture for the comparison and reconciliation: a fresh database and two location
// folders in a temporary directory, with shortcuts that write real files and their
// inventory rows (as a scan would record them) directly.
// Thread-safety: single-threaded test use only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pilvar/compare/engine.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/database/test_support.h"
#include "pilvar/platform/fs.h"

namespace pilvar::compare::test {

namespace fs = std::filesystem;

class CompareTest : public ::testing::Test {
 protected:
  CompareTest()
      : db_(std::make_unique<db::Database>(dir_.path() / "pilvar.db")),
        repos_(std::make_unique<db::RepositoryBundle>(*db_)) {
    a_ = add_drive("A", dir_.path() / "A");
    b_ = add_drive("B", dir_.path() / "B");
    settings_.io_timeout_seconds = 10;
  }

  db::RepositoryBundle& repos() { return *repos_; }
  db::Database& db() { return *db_; }
  fs::path root(std::int64_t drive) const { return dir_.path() / (drive == a_ ? "A" : "B"); }

  std::int64_t add_drive(const std::string& label, const std::optional<fs::path>& mount,
                         const std::optional<std::string>& uuid = std::nullopt) {
    if (mount) fs::create_directories(*mount);
    db().execute(
        "INSERT INTO drives (identity_hash, label, mount_path, volume_uuid, first_seen, last_seen)"
        " VALUES (?, ?, ?, ?, 't', 't')",
        label + "-id", label, mount ? std::optional<std::string>(mount->string()) : std::nullopt,
        uuid);
    db().commit();
    return db().last_insert_rowid();
  }


 public:
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 protected:
  // Writes `content` at the drive's root/rel (unless write is off) and records the row
  // with the content's size and the file's modification time (1.0 when there is no file).
  std::int64_t add_file(std::int64_t drive, const std::string& rel, const std::string& content,
                        bool write_file = true) {
    const fs::path p = root(drive) / rel;
    double mtime = 1.0;
    if (write_file) write(p, content);
    platform::FileStat st;
    if (!platform::real_file_system().lstat(p, st)) mtime = st.mtime;
    const std::string name = fs::path(rel).filename().string();
    db().execute(
        "INSERT INTO files (drive_id, relative_path, name, category, size_bytes, mtime,"
        " is_present) VALUES (?, ?, ?, 'document', ?, ?, 1)",
        drive, rel, name, static_cast<std::int64_t>(content.size()), mtime);
    db().commit();
    return db().last_insert_rowid();
  }

  std::optional<std::string> stored_hash(std::int64_t file_id) {
    db::Statement st = db().prepare("SELECT full_hash FROM files WHERE id = ?");
    st.bind(1, file_id);
    st.step();
    return st.get_opt_text(0);
  }

  ABResult run_compare(const ProgressFn& progress = {}, const CancelFn& cancel = {}) {
    return ABComparer(repos(), settings_).compare({a_}, {b_}, progress, cancel);
  }

  // Every entry below a folder, as generic relative paths, sorted.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      if (!it->is_directory() || it->is_symlink()) {
        out.push_back(fs::relative(it->path(), dir).generic_string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  db::test::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::RepositoryBundle> repos_;
  SettingsData settings_;
  std::int64_t a_ = 0, b_ = 0;
};

}  // namespace pilvar::compare::test

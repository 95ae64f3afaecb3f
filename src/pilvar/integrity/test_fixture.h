// Test fixture of the protection engines: a fresh database and real files in a temporary
// folder, with rows written the way the scanner would (size and modification time taken
// from the file itself), so the engines meet real reads.
// Thread-safety: single-threaded test use only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::protection_test {

namespace fs = std::filesystem;

class ProtectionTest : public ::testing::Test {
 protected:
  ProtectionTest()
      : db_(std::make_unique<db::Database>(dir_.path() / "pilvar.db")),
        repos_(std::make_unique<db::RepositoryBundle>(*db_)) {}

  fs::path root() const { return dir_.path(); }
  db::RepositoryBundle& repos() { return *repos_; }
  db::Database& db() { return *db_; }

  // A location at `mount` (created unless `create` is off).
  std::int64_t add_drive(const std::string& label, const fs::path& mount, bool create = true,
                         const std::optional<std::string>& uuid = std::nullopt) {
    if (create) fs::create_directories(mount);
    db().execute(
        "INSERT INTO drives (identity_hash, label, mount_path, volume_uuid, first_seen, last_seen)"
        " VALUES (?, ?, ?, ?, 't', 't')",
        label + "-" + std::to_string(++serial_), label, mount.string(), uuid);
    db().commit();
    return db().last_insert_rowid();
  }

  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  // Writes the file (unless `write_file` is off) and records its row as a scan would.
  std::int64_t add_file(std::int64_t drive_id, const std::string& rel, const std::string& content,
                        bool write_file = true) {
    const auto d = repos().drives.get(drive_id);
    const fs::path p = fs::path(*d->mount_path) / rel;
    double mtime = 1.0;
    if (write_file) {
      write(p, content);
      struct stat st {};
      ::stat(p.c_str(), &st);
      mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    }
    db().execute(
        "INSERT INTO files (drive_id, relative_path, name, category, size_bytes, mtime,"
        " is_present) VALUES (?, ?, ?, 'document', ?, ?, 1)",
        drive_id, rel, fs::path(rel).filename().string(), static_cast<std::int64_t>(content.size()),
        mtime);
    db().commit();
    return db().last_insert_rowid();
  }

  std::optional<std::string> text(const std::string& sql, std::int64_t id) {
    db::Statement st = db().prepare(sql);
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return st.get_opt_text(0);
  }

  test_support::TempDir dir_{"protect"};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::RepositoryBundle> repos_;
  int serial_ = 0;
};

}  // namespace pilvar::protection_test

// Test fixture for the repository tests: a fresh database file in a temporary folder, a
// second connection for checking what was committed, and shortcuts that write inventory
// rows directly (the inventory repositories are not what these tests are about).
// Thread-safety: single-threaded test use only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pilvar/database/database.h"
#include "pilvar/database/test_support.h"

namespace pilvar::db::test {

class RepoTest : public ::testing::Test {
 protected:
  RepoTest() : db_(std::make_unique<Database>(dir_.path() / "pilvar.db")) {}

  Database& db() { return *db_; }

  // A separate connection on the same file: sees only committed writes.
  std::unique_ptr<Database> other() {
    return std::make_unique<Database>(dir_.path() / "pilvar.db");
  }

  std::int64_t committed_count(const std::string& sql) {
    auto o = other();
    return count(*o, sql);
  }

  std::int64_t add_drive(const std::string& label, const std::string& mount = "/mnt/x") {
    db().execute(
        "INSERT INTO drives (identity_hash, label, mount_path, first_seen, last_seen)"
        " VALUES (?, ?, ?, 't', 't')",
        label + "-id", label, mount);
    return db().last_insert_rowid();
  }

  std::int64_t add_file(std::int64_t drive_id, const std::string& name, std::int64_t size,
                        const std::optional<std::string>& category = "image", bool present = true) {
    db().execute(
        "INSERT INTO files (drive_id, relative_path, name, extension, category, size_bytes,"
        " mtime, ctime, full_hash, is_present) VALUES (?, ?, ?, '.x', ?, ?, 1.5, 2.5, ?, ?)",
        drive_id, "dir/" + name, name, category, size, "h-" + name, present);
    return db().last_insert_rowid();
  }

  void set_present(std::int64_t file_id, bool present) {
    db().execute("UPDATE files SET is_present = ? WHERE id = ?", present, file_id);
  }

 private:
  TempDir dir_;
  std::unique_ptr<Database> db_;
};

}  // namespace pilvar::db::test

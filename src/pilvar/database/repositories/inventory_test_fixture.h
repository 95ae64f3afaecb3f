// Fixture for the drive, scan and folder repository tests: a fresh database in a temporary
// folder, a second connection to see what was committed, and raw row writers for the
// tables these repositories do not own.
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

class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() : db_(dir_.path() / "pilvar.db") {}

  // Counted on another connection, which sees committed rows only.
  std::int64_t committed(const std::string& sql) {
    Database other(dir_.path() / "pilvar.db");
    return count(other, sql);
  }
  std::int64_t pending(const std::string& sql) { return count(db_, sql); }

  std::int64_t raw_drive(const std::string& identity, const std::string& label = "D") {
    db_.execute(
        "INSERT INTO drives (identity_hash, label, mount_path, first_seen, last_seen)"
        " VALUES (?, ?, '/mnt', 't', 't')",
        identity, label);
    return db_.last_insert_rowid();
  }
  std::int64_t raw_scan(std::int64_t drive_id) {
    db_.execute(
        "INSERT INTO scan_sessions (drive_id, root_path, started_at) VALUES (?, '/mnt', 't')",
        drive_id);
    return db_.last_insert_rowid();
  }
  std::int64_t raw_file(std::int64_t drive_id, const std::string& path,
                        std::optional<std::int64_t> folder_id = std::nullopt,
                        std::int64_t size = 10, bool present = true) {
    db_.execute(
        "INSERT INTO files (drive_id, folder_id, relative_path, name, size_bytes, is_present)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        drive_id, folder_id, path, path, size, present);
    return db_.last_insert_rowid();
  }

  TempDir dir_;
  Database db_;
};

}  // namespace pilvar::db::test

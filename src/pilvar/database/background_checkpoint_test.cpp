#include "pilvar/database/background_checkpoint.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "pilvar/database/test_support.h"

namespace pilvar::db {
namespace {

std::uintmax_t log_size(const std::filesystem::path& db_path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(db_path.string() + "-wal", ec);
  return ec ? 0 : n;
}

// Commits enough pages that the helper must run, while this thread keeps writing; every
// row must read back from a fresh connection, and once the helper is gone the writer
// checkpoints by itself again (the log stops growing and starts over from the beginning).
TEST(BackgroundCheckpoint, CopiesTheLogOnTheHelperAndHandsBackOnDestruction) {
  test::TempDir tmp;
  const auto path = tmp.path() / "pilvar.db";
  Database db(path);
  db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, pad BLOB)");
  db.commit();
  // About one page per row, whatever the page size.
  const std::int64_t page = test::count(db, "PRAGMA page_size");
  const std::string insert =
      "INSERT INTO t (pad) VALUES (zeroblob(" + std::to_string(page - 200) + "))";
  {
    BackgroundCheckpoint checkpoints(db, 8);
    ASSERT_TRUE(checkpoints.active());
    for (int i = 0; i < 200; ++i) {
      db.execute(insert);
      db.commit();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (checkpoints.passes() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(checkpoints.passes(), 0);
  }
  Database other(path);
  EXPECT_EQ(test::count(other, "SELECT COUNT(*) FROM t"), 200);

  // Automatic checkpoints are back: 3000 more pages never leave the log at 3000 pages.
  for (int i = 0; i < 3000; ++i) {
    db.execute(insert);
    db.commit();
  }
  EXPECT_LT(log_size(path), static_cast<std::uintmax_t>(2000 * page));
}

TEST(BackgroundCheckpoint, DoesNothingWithoutALogFile) {
  Database db(":memory:");
  BackgroundCheckpoint checkpoints(db);
  EXPECT_FALSE(checkpoints.active());
  db.execute_script("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  db.commit();
  EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
}  // namespace pilvar::db

// Helpers for the database module's tests: a temporary folder removed on scope exit, a raw
// connection for building files by hand, and small query shortcuts.
// Thread-safety: single-threaded test use only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "pilvar/database/database.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::db::test {

using TempDir = pilvar::test_support::TempDir;

// A plain connection without the schema, for writing old or odd files.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("raw open failed");
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "error";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  // The first column of the first row as text ("" when there is no row or it is NULL).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      if (text != nullptr) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The first column of the first row of a query, as an integer.
inline std::int64_t count(Database& db, const std::string& sql) {
  Statement st = db.prepare(sql);
  if (!st.step()) throw std::runtime_error("no row: " + sql);
  return st.get_int(0);
}

// Every schema object's SQL text, in a stable order.
inline std::string schema_dump(Database& db) {
  Statement st = db.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  std::string out;
  while (st.step()) out += st.row().dump() + "\n";
  return out;
}

}  // namespace pilvar::db::test

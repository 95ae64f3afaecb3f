// One connection to the inventory database file, configured for WAL, foreign keys and
// batched writes; creates the schema on first open and migrates older files.
//
// Transactions follow one rule everywhere: a data-changing statement opens a deferred
// transaction when none is open, and it stays open until commit() (by a repository
// operation that commits, an engine, transaction(), or close()).
//
// Thread-safety: a Database may be used from any thread, but by one thread at a time.
// Several Database objects on the same file may live in one process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pilvar/database/sqlite.h"

namespace pilvar::db {

class Database {
 public:
  // Creates the parent directory when missing, opens (or creates) the file, applies the
  // connection settings, then the schema and migrations. Throws DatabaseError naming the
  // path when the file cannot be opened or created.
  explicit Database(const std::filesystem::path& path);
  ~Database();  // close(), errors swallowed
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* connection() const { return db_; }
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return db_ != nullptr; }

  // A new prepared statement on this connection.
  Statement prepare(std::string_view sql);
  // A statement prepared once per connection and reused; it comes back reset with its
  // bindings cleared. Do not hold two uses of the same SQL text at once.
  Statement& cached(const std::string& sql);

  // Runs one statement with the given parameters to completion.
  template <class... A>
  void execute(std::string_view sql, A&&... args) {
    Statement st = prepare(sql);
    st.bind_all(std::forward<A>(args)...);
    st.run();
  }
  // Runs SQL text without parameters, possibly several statements (schema, pragmas).
  void execute_script(const std::string& sql);

  // Commits the open transaction, if any.
  void commit();
  // Rolls back the open transaction, if any.
  void rollback();
  bool in_transaction() const;

  // Runs fn; commits on normal return; on an exception rolls back and re-throws.
  void transaction(const std::function<void()>& fn);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

  // The `settings` table: value for key, or nullopt.
  std::optional<std::string> get_meta(const std::string& key);
  // Inserts or replaces the `settings` row and commits at once.
  void set_meta(const std::string& key, const std::string& value);

  // Commits whatever is pending, then closes (the close happens even if the commit fails,
  // in which case the commit error is re-thrown after closing).
  void close();

 private:
  void apply_connection_settings();

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

}  // namespace pilvar::db

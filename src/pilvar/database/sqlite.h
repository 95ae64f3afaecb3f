// Thin RAII layer over the SQLite C API: prepared statements with bound parameters,
// column access by name, and the error type every database failure raises.
//
// Thread-safety: a Statement belongs to the connection it was prepared on; use it on
// one thread at a time, like its connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace pilvar::db {

// Any SQLite failure: open, prepare, step, busy timeout. `code()` is SQLite's result code.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A result row as a map from column name (or alias) to value, in column order.
using Row = nlohmann::ordered_json;

class Statement {
 public:
  // Prepares `sql` on `db`; throws DatabaseError (with the SQL text) when it does not compile.
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based. Integers are bound as 64-bit, bool as 0/1.
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }
  // Block silent narrowing or surprising conversions.
  Statement& bind(int index, char v) = delete;
  Statement& bind(int index, float v) = delete;
  Statement& bind(int index, unsigned long long v) = delete;

  // Binds the arguments to parameters 1..N.
  template <class... A>
  Statement& bind_all(A&&... args) {
    int i = 0;
    (bind(++i, std::forward<A>(args)), ...);
    return *this;
  }

  // Advances to the next row: true when a row is available, false when done.
  // A data-changing statement (INSERT/UPDATE/DELETE/REPLACE) first opens a deferred
  // transaction when none is open; it stays open until the connection commits.
  bool step();
  // Steps to completion (for statements that return no rows).
  void run();
  // Rewinds the statement and clears its bindings, ready for reuse.
  void reset();

  int column_count() const;
  std::string column_name(int col) const;
  // Index of a result column by name; -1 when absent.
  int find_column(std::string_view name) const;
  // Index of a result column by name; throws DatabaseError when absent.
  int column(std::string_view name) const;

  bool is_null(int col) const;
  std::int64_t get_int(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  std::optional<std::int64_t> get_opt_int(int col) const;
  std::optional<double> get_opt_double(int col) const;
  std::optional<std::string> get_opt_text(int col) const;

  bool is_null(std::string_view name) const { return is_null(column(name)); }
  std::int64_t get_int(std::string_view name) const { return get_int(column(name)); }
  double get_double(std::string_view name) const { return get_double(column(name)); }
  std::string get_text(std::string_view name) const { return get_text(column(name)); }
  std::optional<std::int64_t> get_opt_int(std::string_view name) const { return get_opt_int(column(name)); }
  std::optional<double> get_opt_double(std::string_view name) const { return get_opt_double(column(name)); }
  std::optional<std::string> get_opt_text(std::string_view name) const { return get_opt_text(column(name)); }

  // The current row as a map of every column to its value, in column order
  // (INTEGER -> integer, REAL -> real, TEXT -> string, NULL -> null, BLOB -> string).
  Row row() const;

  sqlite3_stmt* handle() const { return stmt_; }
  const std::string& sql() const { return sql_; }

 private:
  void check_bind(int rc, int index);
  [[noreturn]] void fail(int rc, const char* what) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool is_dml_ = false;
  mutable std::vector<std::string> names_;  // column names, filled on first lookup
};

// True when `sql` begins (after blanks and comments) with INSERT, UPDATE, DELETE or REPLACE.
bool is_data_changing(std::string_view sql);

}  // namespace pilvar::db

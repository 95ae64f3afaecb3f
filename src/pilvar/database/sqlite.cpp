/*
 * Wraps one prepared SQLite statement through its life: compile, bind, step, read columns,
 * finalize. The constructor compiles the text and notes once whether it writes data; step() uses
 * that flag to open a transaction before a write, and leaves ending it to the caller. Bind calls
 * come before the first step, or after reset(), since SQLite refuses them on a statement in
 * progress. Column values are valid to read only after step() has returned true. SQLite errors
 * become DatabaseError, with the text taken from the shared connection.
 */
#include "pilvar/database/sqlite.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pilvar::db {

namespace {

// Stops at the first non-letter, so "insert(" gives "INSERT" and text starting with a digit or
// bracket gives "".
std::string upper_word(std::string_view s) {
  std::string w;
  for (char c : s) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return w;
}

// The first keyword of the SQL text, upper-cased, after blanks and comments.
std::string leading_keyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return upper_word(sql.substr(i));
}

}  // namespace

bool is_data_changing(std::string_view sql) {
  const std::string w = leading_keyword(sql);
  return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "REPLACE";
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
  // Only the first statement in the text is compiled. Blank or comment-only text succeeds with a
  // null stmt_, which step(), reset() and column_count() check for.
  const int rc = sqlite3_prepare_v2(db_, sql_.data(), static_cast<int>(sql_.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // Copied before any further SQLite call can replace the connection's message. The destructor
    // does not run when a constructor throws, so cleanup happens here.
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw DatabaseError(rc, msg + " (in: " + sql_ + ")");
  }
  // A common table expression may lead an INSERT, UPDATE or DELETE; such a statement is
  // one that is not read-only.
  is_dml_ = stmt_ != nullptr && !sqlite3_stmt_readonly(stmt_) &&
            (is_data_changing(sql_) || leading_keyword(sql_) == "WITH");
}

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), sql_(std::move(o.sql_)), is_dml_(o.is_dml_), names_(std::move(o.names_)) {
  // Leaves one owner: the source's destructor then finalizes null, which does nothing.
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    sql_ = std::move(o.sql_);
    is_dml_ = o.is_dml_;
    names_ = std::move(o.names_);
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail(int rc, const char* what) const {
  throw DatabaseError(rc, std::string(what) + ": " + sqlite3_errmsg(db_) + " (in: " + sql_ + ")");
}

void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK) {
    throw DatabaseError(rc, "cannot bind parameter " + std::to_string(index) + ": " +
                                sqlite3_errmsg(db_) + " (in: " + sql_ + ")");
  }
}

Statement& Statement::bind(int index, std::int64_t v) {
  check_bind(sqlite3_bind_int64(stmt_, index, v), index);
  return *this;
}

Statement& Statement::bind(int index, double v) {
  check_bind(sqlite3_bind_double(stmt_, index, v), index);
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer may be a
  // temporary.
  check_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
  return *this;
}

Statement& Statement::bind(int index, const char* v) {
  // A string_view must not be built from a null pointer, so null is bound as SQL NULL instead.
  return v ? bind(index, std::string_view(v)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}

bool Statement::step() {
  if (!stmt_) return false;  // empty SQL text
  // Autocommit is on only while no transaction is open, so later steps and statements join the one
  // begun here. A failing step does not roll it back in this method.
  if (is_dml_ && sqlite3_get_autocommit(db_)) {
    char* err = nullptr;
    const int brc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, &err);
    if (brc != SQLITE_OK) {
      std::string msg = err ? err : "BEGIN failed";
      sqlite3_free(err);
      throw DatabaseError(brc, msg);
    }
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Rewinding ends the failed execution; SQLite reports the same error again from the reset, so
  // fail() still reads the right message.
  sqlite3_reset(stmt_);
  fail(rc, "statement failed");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old values; once cleared, parameters not bound again read as
  // NULL.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

int Statement::find_column(std::string_view name) const {
  // Matching is exact, including case, and the first duplicate wins: for "SELECT 1 AS a, 2 AS a"
  // this returns 0, while row() keeps the last value, 2.
  if (names_.empty()) {
    const int n = column_count();
    names_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) names_.push_back(column_name(i));
  }
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

int Statement::column(std::string_view name) const {
  const int i = find_column(name);
  if (i < 0) throw DatabaseError(SQLITE_RANGE, "no column named " + std::string(name) + " (in: " + sql_ + ")");
  return i;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::get_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::get_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked for after the text, because fetching text may convert the value and change its length.
  // The explicit length preserves embedded NUL characters.
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::int64_t> Statement::get_opt_int(int col) const {
  // Tested first because get_int() would turn NULL into 0.
  if (is_null(col)) return std::nullopt;
  return get_int(col);
}
std::optional<double> Statement::get_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_double(col);
}
std::optional<std::string> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}

Row Statement::row() const {
  Row r = Row::object();
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    const std::string name = column_name(i);
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: r[name] = get_int(i); break;
      case SQLITE_FLOAT: r[name] = get_double(i); break;
      case SQLITE_NULL: r[name] = nullptr; break;
      default: r[name] = get_text(i); break;
    }
  }
  return r;
}

}  // namespace pilvar::db

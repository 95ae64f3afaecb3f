// The single definition of the database file format: tables, indexes, creation order,
// SCHEMA_VERSION and the migrations from every older version.
// Thread-safety: apply_schema runs on the connection's thread while it is being opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pilvar::db {

class Database;

inline constexpr int SCHEMA_VERSION = 11;

// Creates what is missing (tolerating "duplicate column name", "already exists" and
// "no such column") and migrates an older file step by step up to SCHEMA_VERSION. Throws
// DatabaseError, changing nothing, for a file of a newer program, a version that is not a
// whole number, or a read-only file that would need creating or upgrading.
void apply_schema(Database& db);

// True when the connection cannot write its file (a file or folder the process may not
// change, which SQLite opens read-only without saying so): reads work, writes fail.
bool is_read_only(const Database& db);

// Table names in creation order, and index names (for tests and maintenance).
const std::vector<std::string_view>& table_names();
const std::vector<std::string_view>& index_names();

// "CREATE INDEX IF NOT EXISTS ..." for one of index_names(); throws std::logic_error for a
// name that is not one of them.
std::string create_index_statement(std::string_view name);

}  // namespace pilvar::db

// The registry of named, numbered Master Libraries (`libraries`) and their receipts
// (`library_events`). A library's number is its id: allocated by AUTOINCREMENT and never
// reused, because it is part of the library's folder name.
//
// Commits: every write here commits at once. Failures: database errors propagate (a
// forced id that is already taken fails with a constraint violation).
// Thread-safety: use on the thread that owns the Database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

class LibrariesRepository {
 public:
  static constexpr std::int64_t DEFAULT_EVENT_LIMIT = 25;

  explicit LibrariesRepository(Database& db) : db_(db) {}

  // Registers a library stamped now; with `id` the row takes that id (used only to give a
  // library that predates the registry number 1). Commits; returns the id.
  std::int64_t create(const std::string& name, const std::string& path,
                      const std::string& strategy = "smart", bool dedupe = true,
                      std::optional<std::int64_t> id = std::nullopt);

  // All columns of one library, or nullopt.
  std::optional<Row> get(std::int64_t library_id);
  // Every library with all its columns plus `items` and `bytes`, by id ascending.
  std::vector<Row> list();
  std::int64_t count();

  void set_path(std::int64_t library_id, const std::string& path);
  // Always refreshes updated_at; strategy and dedupe change only when given.
  void set_options(std::int64_t library_id, const std::optional<std::string>& strategy,
                   std::optional<bool> dedupe);
  void touch(std::int64_t library_id);
  // Deletes the library's items, then the library row (the folder on disk is the
  // caller's business).
  void remove(std::int64_t library_id);

  // Appends a receipt stamped now; returns its id.
  std::int64_t record_event(const std::string& kind, std::optional<std::int64_t> library_id,
                            const std::optional<std::string>& library_name,
                            const std::optional<std::string>& detail);
  // All columns of the newest events, by `at` descending, then id descending.
  std::vector<Row> recent_events(std::int64_t limit = DEFAULT_EVENT_LIMIT);

 private:
  Database& db_;
};

}  // namespace pilvar::db

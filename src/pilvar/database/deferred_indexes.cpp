#include "pilvar/database/deferred_indexes.h"

#include <exception>
#include <string_view>

#include "pilvar/database/repositories/name_index.h"
#include "pilvar/database/schema.h"
#include "pilvar/util/log.h"

namespace pilvar::db {
namespace {

// The indexes of `files` whose keys a walk meets in random order (sizes, times, and the
// per-drive forms of both).
constexpr std::string_view DEFERRED[] = {
    "idx_files_size",
    "idx_files_present_size",
    "idx_files_present_cat_size",
    "idx_files_present_mtime",
    "idx_files_present_cat_mtime",
    "idx_files_drive_present_size",
    "idx_files_drive_present_mtime",
};

}  // namespace

DeferredFileIndexes::DeferredFileIndexes(Database& db) : db_(db) {
  try {
    {
      Statement st = db_.prepare("SELECT 1 FROM files LIMIT 1");
      if (st.step()) return;  // rows already indexed: rebuilding would cost more
    }
    db_.commit();
    deferred_ = true;  // from here on, finish() restores whatever went missing
    for (std::string_view name : DEFERRED) {
      db_.execute_script("DROP INDEX IF EXISTS " + std::string(name));
    }
    db_.commit();
  } catch (const std::exception& e) {
    // Not worth failing the load for: it only runs slower.
    get_logger("database").warning("cannot defer file indexes", {{"error", e.what()}});
    try {
      db_.rollback();
    } catch (const std::exception&) {
    }
  }
}

DeferredFileIndexes::~DeferredFileIndexes() {
  try {
    finish();
  } catch (const std::exception& e) {
    // The next opening of the database creates them.
    get_logger("database").error("cannot rebuild file indexes", {{"error", e.what()}});
  }
}

void DeferredFileIndexes::finish() {
  if (!deferred_) return;
  deferred_ = false;
  for (std::string_view name : DEFERRED) db_.execute_script(create_index_statement(name));
  // The whole load's names join the name index in one go as well.
  index_waiting_names(db_, 0);
  db_.commit();
}

}  // namespace pilvar::db

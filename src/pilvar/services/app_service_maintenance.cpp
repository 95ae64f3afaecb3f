// Database maintenance jobs: removing drives, clearing the scan history and wiping the
// inventory. They change database rows only; no file on disk is ever touched.
#include <fmt/format.h>

#include "pilvar/database/repositories/file_actions_repository.h"
#include "pilvar/recommendations/engine.h"
#include "pilvar/services/app_service.h"

namespace pilvar::services {

namespace {

// Groups whose members all went with a removed drive. Groups left with a single member stay;
// the group listings hide them.
constexpr const char* DELETE_EMPTY_GROUPS_SQL =
    "DELETE FROM duplicate_groups WHERE id NOT IN (SELECT group_id FROM duplicate_members)";

constexpr const char* CLEAR_LAST_SCAN_SQL = "UPDATE drives SET last_scan_id = NULL";
// Change rows go with their sessions (foreign-key cascade).
constexpr const char* DELETE_SESSIONS_SQL = "DELETE FROM scan_sessions";

// Wipe order: dependants before what they point at. Integrity events and change rows go
// with files and sessions; library items only lose their source link. The audit trail goes
// first, except the rows of open quarantine batches and pending acts (see
// FileActionRepository::clear_settled): they keep the recorded paths that restoring or
// purging a batch needs, and lose only their link to the file row.
constexpr const char* WIPE_SQL[] = {
    "DELETE FROM duplicate_members",
    "DELETE FROM duplicate_groups",
    "DELETE FROM media_metadata",
    "DELETE FROM files",
    // The name index keeps entries of removed rows until told (they match nothing). Its
    // mark stays: ids are never reused, so every later row is above it.
    "INSERT INTO files_name_fts (files_name_fts) VALUES ('delete-all')",
    "DELETE FROM folders",
    "DELETE FROM scan_sessions",
    "DELETE FROM recommendations",
    "DELETE FROM cloud_assets",
    "DELETE FROM drives",
};

void regenerate_recommendations(db::RepositoryBundle& repos) {
  recommendations::RecommendationEngine(repos).generate();
}

// Removes empty duplicate groups, commits, then regenerates the recommendations. Returns
// false (having set `stopped`) when the job was cancelled in between.
bool finish_removal(db::RepositoryBundle& repos, SharedJobState& state, const StopTest& stop,
                    const std::string& stopped) {
  repos.db.execute(DELETE_EMPTY_GROUPS_SQL);
  repos.db.commit();
  if (stop()) {
    state.set_message(stopped);
    return false;
  }
  regenerate_recommendations(repos);
  return true;
}

}  // namespace

bool PilvarService::start_delete_drive(std::int64_t drive_id, const std::string& label) {
  return jobs_->start(
      "delete", "Removing " + label,
      [drive_id, label](db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        const std::string stopped =
            fmt::format("Stopped removing '{}' \u2014 some items may remain", label);
        state.update([&](JobState& s) {
          s.phase = "removing";
          s.message = fmt::format("Removing '{}' from the inventory\u2026", label);
        });
        const bool removed = repos.drives.delete_batched(drive_id, stop);
        if (!removed || stop()) {
          state.set_message(stopped);
          return;
        }
        if (!finish_removal(repos, state, stop, stopped)) return;
        state.set_message(fmt::format("Removed '{}' from the inventory", label));
      });
}

bool PilvarService::start_delete_all_drives() {
  return jobs_->start("delete", "Removing all folders",
                      [](db::Database& database, SharedJobState& state, const StopTest& stop) {
                        db::RepositoryBundle repos(database);
                        const std::string stopped =
                            "Stopped removing folders \u2014 some items may remain";
                        state.update([](JobState& s) {
                          s.phase = "removing";
                          s.message = "Removing all folders from the inventory\u2026";
                        });
                        for (const db::Drive& drive : repos.drives.list_all()) {
                          const bool removed = repos.drives.delete_batched(drive.id.value(), stop);
                          if (!removed || stop()) {
                            state.set_message(stopped);
                            return;
                          }
                        }
                        if (!finish_removal(repos, state, stop, stopped)) return;
                        state.set_message("Removed all folders from the inventory");
                      });
}

bool PilvarService::start_clear_scan_history() {
  return jobs_->start("clear_history", "Clearing scan history",
                      [](db::Database& database, SharedJobState& state, const StopTest&) {
                        state.set_message("Clearing scan history\u2026");
                        database.execute(CLEAR_LAST_SCAN_SQL);
                        database.execute(DELETE_SESSIONS_SQL);
                        database.commit();
                        database.execute("VACUUM");  // outside any transaction
                        state.set_message("Scan history cleared");
                      });
}

bool PilvarService::start_wipe_inventory() {
  return jobs_->start("wipe", "Wiping inventory",
                      [](db::Database& database, SharedJobState& state, const StopTest&) {
                        state.set_message("Wiping inventory\u2026");
                        db::FileActionRepository(database).clear_settled();
                        for (const char* sql : WIPE_SQL) database.execute(sql);
                        database.commit();
                        database.execute("VACUUM");
                        state.set_message("Inventory wiped \u2014 the database is empty");
                      });
}

}  // namespace pilvar::services

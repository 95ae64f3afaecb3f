// Evidence-backed recommendations. Each carries a dedupe_key naming it across
// regenerations: regenerating clears the open ones and upserts by key, so a recommendation
// the user dismissed stays dismissed and only its texts and evidence are refreshed.
//
// Commits: clear_open(), upsert() and set_status() commit.
// Failures: database errors propagate.
// Thread-safety: use on the thread that owns the Database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pilvar/database/database.h"
#include "pilvar/database/models.h"

namespace pilvar::db {

class RecommendationRepository {
 public:
  static constexpr std::int64_t DEFAULT_LIMIT = 200;

  explicit RecommendationRepository(Database& db) : db_(db) {}

  // Deletes every open recommendation (dismissed ones stay); commits.
  void clear_open();

  // Inserts rec; when a row with the same dedupe_key exists, refreshes only its severity,
  // title, detail and evidence (status, created_at, requires_approval and related ids stay).
  // A null dedupe_key always inserts. Commits.
  void upsert(const Recommendation& rec);

  // Open recommendations: "critical" first, then "warning", then the rest; newest first
  // within a rank.
  std::vector<Recommendation> list_open(std::int64_t limit = DEFAULT_LIMIT);

  // Sets one row's status; commits.
  void set_status(std::int64_t rec_id, const std::string& status);

  std::int64_t count_open();

 private:
  Database& db_;
};

}  // namespace pilvar::db

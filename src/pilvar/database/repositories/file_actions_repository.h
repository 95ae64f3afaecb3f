// The audit trail of every write the program makes to a user's drive: duplicate clean-up
// actions, quarantine restores and purges, and copies made by reconciliation.
//
// A clean-up writes a "pending" row before it touches a file and turns it into "done",
// "skipped" or "failed" afterwards, so that a crash leaves a record of what may have
// happened; pending() lists such rows for the next run to settle against the disk.
//
// Commits: record(), finish(), set_destination(), discard_pending(), mark_reversed() and
// clear_settled() leave their writes to the caller's batch commit; prune() commits. Failures: database errors propagate.
// Thread-safety: use on the thread that owns the Database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

class FileActionRepository {
 public:
  static constexpr std::int64_t DEFAULT_LIMIT = 200;

  explicit FileActionRepository(Database& db) : db_(db) {}

  // Appends one row stamped now; returns its id. No commit.
  std::int64_t record(const std::string& action, std::optional<std::int64_t> file_id,
                      std::optional<std::int64_t> group_id, const std::string& src_path,
                      const std::optional<std::string>& dst_path, std::int64_t size_bytes,
                      const std::string& status,
                      const std::optional<std::string>& reason = std::nullopt);

  static constexpr const char* PENDING = "pending";

  // Turns a pending row into its outcome (status, destination, reason). Only a row still
  // pending changes; returns whether it did. No commit.
  bool finish(std::int64_t action_id, const std::string& status,
              const std::optional<std::string>& dst_path,
              const std::optional<std::string>& reason);
  // Sets the destination of a pending row (the exact name a move is about to take). No commit.
  void set_destination(std::int64_t action_id, const std::string& dst_path);
  // Deletes a row that is still pending (its file was never reached). No commit.
  void discard_pending(std::int64_t action_id);
  // All columns of every pending row, oldest first.
  std::vector<Row> pending();

  // All columns of the newest rows, highest id first.
  std::vector<Row> recent(std::int64_t limit = DEFAULT_LIMIT);

  // Quarantine moves that can still be restored or purged (action "quarantine", status
  // "done", not reversed), newest first.
  std::vector<Row> quarantine_open();
  // The same rows streamed to fn. Callers that change these rows while going through them
  // (restore, purge) should take the list above: a read running over rows that the same
  // connection updates may or may not see the updates.
  void for_each_quarantine_open(const std::function<void(const Row&)>& fn);

  // Sets reversed_at to `at`, or to now. No commit.
  void mark_reversed(std::int64_t action_id, const std::optional<std::string>& at = std::nullopt);

  // `total`, `bytes_reclaimed` (sizes of "done" rows), and the `done`, `skipped`, `failed`
  // counts, which are null on an empty table.
  Row summary();

  // Keeps the `keep` newest rows plus every open quarantine move (so its file stays
  // restorable) and every pending row (the only record of an interrupted act), and deletes
  // the rest; commits; returns the number deleted. A keep that is
  // absent or not above 0 deletes nothing.
  std::int64_t prune(std::optional<std::int64_t> keep);

  // Deletes every row except the open quarantine moves and the pending rows: what a wipe of
  // the inventory may forget without stranding a quarantined file (restore and purge work
  // from those rows alone) or an interrupted act. No commit; returns the number deleted.
  std::int64_t clear_settled();

 private:
  Database& db_;
};

}  // namespace pilvar::db

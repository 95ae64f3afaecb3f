// The way back from quarantine (restore) and its end (purge). Both work from the open
// quarantine rows of the audit trail: the recorded absolute paths, never paths recomputed
// from a drive's current mount point.
#include <fmt/format.h>

#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/actions_detail.h"
#include "pilvar/duplicates/file_moves.h"
#include "pilvar/util/log.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;
using platform::FileStat;

const Logger& logger() {
  return get_logger("duplicates.actions");
}

// One open audit row, read into memory before any file is touched, so that the audit rows written
// during a run change neither the list nor the progress total.
struct QuarantineRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> group_id;
  std::string original;     // src_path: where the file was quarantined from
  std::string quarantined;  // dst_path
  std::int64_t size_bytes = 0;
};

// A column that is absent, null or not a number gives nullopt, so a missing file or group id stays
// distinct from the id 0.
std::optional<std::int64_t> opt_int(const db::Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Open quarantine rows, newest first, optionally of one batch only.
std::vector<QuarantineRow> open_rows(db::RepositoryBundle& repos,
                                     const std::optional<std::string>& batch) {
  std::vector<QuarantineRow> out;
  for (const auto& row : repos.file_actions.quarantine_open()) {
    const auto dst = row.find("dst_path");
    // A row without a destination path is kept with an empty one; restore then skips it, and purge
    // closes it without touching the disk.
    const std::string dst_path =
        dst != row.end() && dst->is_string() ? dst->get<std::string>() : "";
    // The batch is not read from a column of its own but derived from the quarantined path.
    if (batch && batch_id_of(dst_path) != *batch) continue;
    QuarantineRow q;
    q.id = opt_int(row, "id").value_or(0);
    q.file_id = opt_int(row, "file_id");
    q.group_id = opt_int(row, "group_id");
    q.original = row.value("src_path", "");
    q.quarantined = dst_path;
    q.size_bytes = opt_int(row, "size_bytes").value_or(0);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace

// Moves the files of one batch back to their recorded places. Each row ends as restored, skipped
// or failed, and only a restored one is closed; the others stay open, so calling this again for
// the same batch retries them.
RestoreResult DuplicateActionService::restore_batch(const std::string& batch,
                                                    const ProgressFn& on_progress,
                                                    const CancelFn& should_cancel) {
  settle_interrupted();  // a crashed quarantine run's files become restorable first
  RestoreResult result;
  result.batch = batch;
  const std::vector<QuarantineRow> rows = open_rows(repos_, batch);
  const auto total = static_cast<std::int64_t>(rows.size());
  std::int64_t handled = 0;
  std::vector<std::string> failures;

  detail::commit_even_on_error(repos_.db, [&] {
    for (const QuarantineRow& row : rows) {
      // This return leaves only the lambda: the commit and the summary below still run, and the
      // counts cover the rows handled so far. The rest stay open for a later call.
      if (should_cancel && should_cancel()) return;
      FileStat st;
      // Both calls return an error code, so a true result means the file could not be reached: the
      // copy must be there, its old place must not. The lstat looks at the entry itself, so even a
      // dangling symbolic link counts as occupying the place.
      if (row.quarantined.empty() || fs_.stat(row.quarantined, st)) {
        ++result.skipped;  // the quarantined copy is gone
      } else if (row.original.empty() || !fs_.lstat(row.original, st)) {
        ++result.skipped;  // its old place is taken again: nothing is ever overwritten
      } else {
        const fs::path target(row.original);
        MoveResult moved;
        // The original folder may have been deleted since the quarantine, so it is created again
        // before the move.
        if (auto ec = fs_.make_dirs(target.parent_path())) {
          moved = MoveResult{ec, "cannot create " + target.parent_path().string(), {}};
        } else {
          // The check above can be outdated by now; NameClash::fail makes the move itself refuse
          // an occupied target, which is counted below as skipped rather than failed.
          moved = move_file(fs_, row.quarantined, target, NameClash::fail, hash_read_size_);
        }
        if (moved.ok()) {
          // The audit trail is updated only after the file is back. A row without a file id has no
          // file entry to mark, but is still closed and recorded.
          if (row.file_id) repos_.files.mark_present(*row.file_id);
          repos_.file_actions.mark_reversed(row.id);
          // Source and destination are swapped against the quarantine row: this move went from the
          // quarantined path to the original one.
          repos_.file_actions.record("restore", row.file_id, row.group_id, row.quarantined,
                                     row.original, row.size_bytes, "done",
                                     "restored from quarantine " + batch);
          ++result.restored;
        } else if (moved.ec == std::errc::file_exists) {
          ++result.skipped;  // taken between the check and the move
        } else {
          ++result.failed;
          failures.push_back("Failed: " + moved.error_text());
          logger().error("restore failed",
                         {{"path", row.quarantined}, {"error", moved.error_text()}});
        }
      }
      if (on_progress) on_progress(++handled, total);
    }
  });
  repos_.db.commit();
  result.messages.push_back(fmt::format("{} restored · {} skipped · {} failed", result.restored,
                                        result.skipped, result.failed));
  // The summary line always comes first, followed by one line for each failure.
  result.messages.insert(result.messages.end(), failures.begin(), failures.end());
  return result;
}

// Deletes the quarantined files of one batch, or of all batches, for good. Unlike restore, it
// treats a copy that is already gone as done and closes its row, since nothing is left to delete;
// a failed deletion leaves the row open for another try.
RestoreResult DuplicateActionService::purge_quarantine(const std::optional<std::string>& batch,
                                                       const ProgressFn& on_progress,
                                                       const CancelFn& should_cancel) {
  settle_interrupted();
  // An empty batch name means the same as none. Passed on as a filter it would match only rows
  // whose derived batch id is empty.
  const bool one_batch = batch && !batch->empty();
  RestoreResult result;
  result.batch = one_batch ? *batch : "all";
  const std::vector<QuarantineRow> rows =
      open_rows(repos_, one_batch ? batch : std::optional<std::string>());
  const auto total = static_cast<std::int64_t>(rows.size());
  std::int64_t handled = 0;
  std::vector<std::string> failures;

  detail::commit_even_on_error(repos_.db, [&] {
    for (const QuarantineRow& row : rows) {
      if (should_cancel && should_cancel()) return;
      FileStat st;
      std::error_code ec;
      if (!row.quarantined.empty() && !fs_.lstat(row.quarantined, st)) {
        ec = fs_.remove_file(row.quarantined);
        // The file can vanish between the lstat and the removal; that is the wanted end state, not
        // a failure.
        if (ec == std::errc::no_such_file_or_directory) ec.clear();
      }
      if (!ec) {
        // Closing the row takes the file off the open list, but unlike restore nothing marks it
        // present again.
        repos_.file_actions.mark_reversed(row.id);
        repos_.file_actions.record("delete", row.file_id, row.group_id, row.quarantined,
                                   std::nullopt, row.size_bytes, "done",
                                   std::string("purged from quarantine"));
        ++result.deleted;
      } else {
        ++result.failed;
        // The message shown to the user carries only the system's reason; the path goes to the
        // log.
        const std::string error = "cannot delete: " + ec.message();
        failures.push_back("Failed: " + error);
        logger().error("quarantine purge failed", {{"path", row.quarantined}, {"error", error}});
      }
      if (on_progress) on_progress(++handled, total);
    }
  });
  repos_.db.commit();
  result.messages.push_back(fmt::format("{} deleted · {} failed", result.deleted, result.failed));
  result.messages.insert(result.messages.end(), failures.begin(), failures.end());
  return result;
}

}  // namespace pilvar::duplicates

// Log checkpoints on a helper thread while one connection writes heavily (a scan, duplicate
// detection).
//
// In WAL mode every commit appends the changed pages to the log, and by default the
// committing thread copies the log back into the database file (with two flushes to disk)
// whenever it has grown past 1000 pages. During a long run of batch commits that copying
// and waiting on the disk sits on the writer's path. While a BackgroundCheckpoint lives,
// the connection's automatic checkpoint is off; after a commit that leaves the log at
// `pages` pages or more, a helper thread with a connection of its own runs a passive
// checkpoint (it never blocks the writer or readers, and copies only what is committed).
// The log starts over from its beginning only when a write begins with every page copied
// back, which a helper racing a busy writer rarely sees; so once the log reaches
// CATCH_UP_FACTOR times `pages`, the commit waits for one pass that starts after it (and,
// with the writer waiting, copies everything), and the log stays bounded.
// The destructor stops the helper and turns the automatic checkpoint back on with its
// default threshold, so the next commit catches up on whatever is left.
//
// Durability is unchanged: commits reach the log exactly as before. Where no helper
// connection can be opened (an in-memory database, for one), nothing changes.
//
// Thread-safety: construct and destroy on the thread that uses the connection; the helper
// touches only its own connection.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pilvar/database/database.h"

struct sqlite3;

namespace pilvar::db {

class BackgroundCheckpoint {
 public:
  static constexpr int DEFAULT_PAGES = 1000;  // SQLite's own automatic threshold
  static constexpr int CATCH_UP_FACTOR = 4;

  explicit BackgroundCheckpoint(Database& db, int pages = DEFAULT_PAGES);
  ~BackgroundCheckpoint();
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

  // Whether checkpoints run on the helper (false when it could not be set up).
  bool active() const { return helper_ != nullptr; }
  // Checkpoints the helper has run so far (for tests and diagnostics).
  int passes() const;

 private:
  static int after_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  Database& db_;
  const int pages_;
  sqlite3* helper_ = nullptr;  // the helper's own connection

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  long requested_ = 0;  // passes asked for
  long started_ = 0;    // the request number the running or last pass began at
  long finished_ = 0;   // the request number the last finished pass began at
  int passes_ = 0;
  std::condition_variable done_;
  std::thread thread_;
};

}  // namespace pilvar::db

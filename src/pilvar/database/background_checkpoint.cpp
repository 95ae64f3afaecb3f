/*
 * Moves the copying of the SQLite write-ahead log into the database off the committing thread. A
 * commit hook counts a request once the log is long enough, and a worker thread with its own
 * connection runs a passive checkpoint for it. When the log grows far past that size, the commit
 * waits for a pass to finish. The request counters and the stop flag are shared under one mutex.
 */
#include "pilvar/database/background_checkpoint.h"

#include <pthread.h>
#include <sqlite3.h>

#include <string_view>

#include "pilvar/util/log.h"

namespace pilvar::db {

namespace {

const Logger& logger() {
  return get_logger("database.checkpoint");
}

}  // namespace

BackgroundCheckpoint::BackgroundCheckpoint(Database& db, int pages) : db_(db), pages_(pages) {
  sqlite3* conn = db_.connection();
  if (!conn) return;
  const char* file = sqlite3_db_filename(conn, "main");
  const char* mode = nullptr;
  // Only a file in WAL mode has a log to copy; an in-memory or temporary database has no
  // file name.
  Statement jm = db_.prepare("PRAGMA journal_mode");
  // The text belongs to the statement, so jm must stay alive and unstepped until the comparison
  // below.
  if (jm.step()) mode = reinterpret_cast<const char*>(sqlite3_column_text(jm.handle(), 0));
  if (!file || !*file || !mode || std::string_view(mode) != "wal") return;

  const int rc = sqlite3_open_v2(file, &helper_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // A failed open can still return a handle, which holds the error text and must be closed. The
  // null afterwards tells the destructor that there is no thread to join.
  if (rc != SQLITE_OK) {
    logger().warning("no background checkpoint; the writer keeps checkpointing",
                     {{"error", helper_ ? sqlite3_errmsg(helper_) : sqlite3_errstr(rc)}});
    sqlite3_close_v2(helper_);
    helper_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(helper_, 5000);
  sqlite3_exec(helper_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  thread_ = std::thread([this] { run(); });
  // Replaces the automatic checkpoint, which is itself a hook of this kind.
  sqlite3_wal_hook(conn, &BackgroundCheckpoint::after_commit, this);
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  if (!helper_) return;
  // Takes the hook out first, so later commits cannot call into a destroyed object.
  if (sqlite3* conn = db_.connection()) sqlite3_wal_autocheckpoint(conn, DEFAULT_PAGES);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_close_v2(helper_);
}

int BackgroundCheckpoint::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

int BackgroundCheckpoint::after_commit(void* self, sqlite3*, const char*, int pages) {
  auto* me = static_cast<BackgroundCheckpoint*>(self);
  if (pages < me->pages_) return SQLITE_OK;
  std::unique_lock lock(me->mu_);
  // If pass 4 is running, this request becomes 5, and the end of pass 4 does not release its
  // waiter.
  const long ticket = ++me->requested_;
  me->wake_.notify_one();
  if (pages >= CATCH_UP_FACTOR * me->pages_) {
    // The write lock is released here, so a pass that starts now copies the whole log.
    me->done_.wait(lock, [&] { return me->stopping_ || me->finished_ >= ticket; });
  }
  return SQLITE_OK;
}

void BackgroundCheckpoint::run() {
  pthread_setname_np(pthread_self(), "db-checkpoint");
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return requested_ > started_ || stopping_; });
    if (stopping_) break;
    // One pass serves all requests so far: going from 3 to 7 takes one checkpoint, not four.
    started_ = requested_;
    lock.unlock();
    int log_pages = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(helper_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             &log_pages, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      logger().warning("background checkpoint failed", {{"error", sqlite3_errmsg(helper_)}});
    }
    lock.lock();
    // Advances after a failed pass too, or a waiting commit would hang.
    finished_ = started_;
    ++passes_;
    done_.notify_all();
  }
  done_.notify_all();
}

}  // namespace pilvar::db

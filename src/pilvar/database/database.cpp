#include "pilvar/database/database.h"

#include <mutex>
#include <string>
#include <system_error>

#include "pilvar/database/schema.h"

namespace pilvar::db {

namespace {

constexpr int NEW_FILE_PAGE_SIZE = 16384;
constexpr std::int64_t MMAP_BYTES = 64LL << 20;

// How long a statement waits for another connection's lock before failing with
// "database is locked".
constexpr int BUSY_TIMEOUT_MS = 5000;

// Process-wide library settings, applied once before the first connection opens. Memory
// statistics are off: no code reads them, and keeping them puts a global mutex on every
// allocation SQLite makes.
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused (SQLITE_MISUSE) when something else initialised the library first; the
    // defaults then stay, which is merely slower.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

}  // namespace

Database::Database(const std::filesystem::path& path) : path_(path) {
  configure_library_once();
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) {
      throw DatabaseError(SQLITE_CANTOPEN, "cannot create the database folder " +
                                               path_.parent_path().string() + ": " + ec.message());
    }
  }
  const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(rc, "cannot open the database " + path_.string() + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  // Before anything else touches the file: even reading the header or the schema can meet
  // another process's lock, and must wait for it rather than fail.
  sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
  try {
    apply_connection_settings();
    apply_schema(*this);
  } catch (...) {
    cache_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Database::~Database() {
  try {
    close();
  } catch (...) {
  }
}

void Database::apply_connection_settings() {
  // SQLite opens a file it may not write read-only without saying so. The page size and the
  // journal mode are settings of the file itself, made by a writer: a reader leaves them.
  if (!is_read_only(*this)) {
    // The page size takes effect only while the file is still empty (and before WAL is
    // on), so it shapes new inventories and leaves existing files as they are. 16 KiB pages
    // make the files indexes shallower: a first scan of 100,000 files ran about 17% faster,
    // an unchanged rescan about 8%, than with the default 4 KiB.
    execute_script("PRAGMA page_size=" + std::to_string(NEW_FILE_PAGE_SIZE) + ";");
    // WAL lets readers go on reading the last commit while a writer works. It may be
    // refused on some file systems; the remaining settings still apply.
    execute_script(
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;");
  }
  // Reads straight from the mapped file instead of a copy per page read: a command that
  // opens the inventory and reads most of it (an unchanged duplicate detection) ran about a
  // quarter faster. Writes still go through the log. Every mapped page read counts in the
  // process's resident memory, so the map covers the first MMAP_BYTES of the file only (all
  // of a 100,000-file inventory); beyond it pages are read through the page cache above.
  execute_script(
      "PRAGMA foreign_keys=ON;"
      "PRAGMA temp_store=MEMORY;"
      "PRAGMA cache_size=-65536;"
      "PRAGMA mmap_size=" + std::to_string(MMAP_BYTES) + ";");
}

Statement Database::prepare(std::string_view sql) { return Statement(db_, sql); }

Statement& Database::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    it = cache_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
  } else {
    it->second->reset();
  }
  return *it->second;
}

void Database::execute_script(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DatabaseError(rc, msg);
  }
}

bool Database::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

void Database::commit() {
  if (in_transaction()) execute_script("COMMIT");
}

void Database::rollback() {
  if (in_transaction()) execute_script("ROLLBACK");
}

void Database::transaction(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    try {
      rollback();
    } catch (...) {
    }
    throw;
  }
  commit();
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::optional<std::string> Database::get_meta(const std::string& key) {
  Statement& st = cached("SELECT value FROM settings WHERE key = ?");
  st.bind(1, key);
  std::optional<std::string> out;
  if (st.step()) out = st.get_opt_text(0);
  st.reset();
  return out;
}

void Database::set_meta(const std::string& key, const std::string& value) {
  Statement& st = cached("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
  st.bind_all(key, value);
  st.run();
  st.reset();
  commit();
}

void Database::close() {
  if (!db_) return;
  std::exception_ptr err;
  try {
    commit();
  } catch (...) {
    err = std::current_exception();
  }
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  if (err) std::rethrow_exception(err);
}

}  // namespace pilvar::db

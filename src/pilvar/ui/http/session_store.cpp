/*
 * Keeps login sessions as a map from the SHA-256 of an id to its expiry, mirrored in a JSON file
 * that several instances may share. Each public method takes the mutex, then calls
 * reload_if_changed() before touching the map, so it works on what the file last held. The private
 * helpers take no lock themselves: std::mutex is not recursive, so they must run with it already
 * held.
 */
#include "pilvar/ui/http/session_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pilvar/ui/http/secrets.h"
#include "pilvar/util/atomic_file.h"
#include "pilvar/util/digest.h"
#include "pilvar/util/log.h"

namespace pilvar::ui {
namespace {

using nlohmann::json;

const Logger& session_log() {
  return get_logger("ui.auth");
}

std::int64_t unix_seconds(SessionStore::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

SessionStore::SessionStore(std::filesystem::path file, Now now)
    : file_(std::move(file)), now_(std::move(now)) {}

void SessionStore::reload_if_changed() {
  Stamp now_stamp;
  struct stat st {};
  // The stamp is taken before the file is read, so a write landing in between leaves an older
  // stamp and the next call reloads. When stat fails, the stamp keeps exists == false, and a
  // missing file counts as no sessions.
  if (::stat(file_.c_str(), &st) == 0) {
    now_stamp = {true, st.st_dev, st.st_ino, st.st_size,
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  if (loaded_ && now_stamp == stamp_) return;
  loaded_ = true;
  stamp_ = now_stamp;
  sessions_.clear();
  if (!now_stamp.exists) return;
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON yields a discarded value that is not an object, so it takes the
  // same path as a missing "sessions" key.
  const json data = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  const json* list = data.is_object() && data.contains("sessions") ? &data["sessions"] : nullptr;
  if (!list || !list->is_object()) {
    // A damaged file ends every session (fails closed); the next login writes a good one.
    session_log().warning("could not read the login sessions; every browser must log in again",
                          {{"path", file_.string()}});
    return;
  }
  for (const auto& [digest, expiry] : list->items()) {
    if (expiry.is_number_integer()) sessions_[digest] = expiry.get<std::int64_t>();
  }
}

void SessionStore::save() {
  json list = json::object();
  for (const auto& [digest, expiry] : sessions_) list[digest] = expiry;
  write_file_atomically(file_, json{{"sessions", list}}.dump(2), 0600);
  // Reached only when the write succeeded; if it throws, the old stamp stays.
  loaded_ = false;  // take the written file's stamp on the next look
  reload_if_changed();
}

void SessionStore::prune(std::time_t now) {
  // An expiry equal to now is already over, matching the strict comparison in is_open().
  std::erase_if(sessions_, [now](const auto& kv) { return kv.second <= now; });
  // Stops one below the limit to leave room for the session open() adds next: 256 held become 255,
  // then 256 again.
  while (sessions_.size() >= MAX_SESSIONS) {
    auto soonest =
        std::min_element(sessions_.begin(), sessions_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    sessions_.erase(soonest);
  }
}

std::string SessionStore::open(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  reload_if_changed();
  const std::int64_t now = unix_seconds(now_());
  prune(static_cast<std::time_t>(now));
  std::string id = random_hex(32);
  sessions_[sha256_hex(id)] = now + lifetime.count();
  save();
  return id;
}

bool SessionStore::is_open(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(mutex_);
  reload_if_changed();
  auto it = sessions_.find(sha256_hex(id));
  return it != sessions_.end() && it->second > unix_seconds(now_());
}

void SessionStore::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  reload_if_changed();
  // An unknown id causes no write. After a failed save, the stamp still matches the unchanged
  // file, so the erased digest is not read back from it.
  if (sessions_.erase(sha256_hex(id)) == 0) return;
  try {
    save();
  } catch (const std::exception& e) {
    // Still closed in memory for as long as this server runs.
    session_log().warning("could not write the login sessions",
                          {{"path", file_.string()}, {"error", e.what()}});
  }
}

}  // namespace pilvar::ui

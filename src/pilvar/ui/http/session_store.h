// The server form's login sessions: each successful login gets a random id that its
// cookie carries, and a request is logged in only while that id is open here. Logging out
// closes the id, so a copied cookie dies with the session it came from; a new password
// removes the file (see set_password), which closes them all, even for a running server.
//
// File format ("server_sessions.json" beside the password file, mode 0600): a JSON
// object {"sessions": {"<sha256 of the id, hex>": <expiry, Unix seconds>, ...}}. Only
// digests are stored, so the file alone gives no way in.
//
// Thread-safety: internally locked; any thread. The file is re-read whenever it changed
// on disk (checked at most once per request), so a set-password run by another process
// ends the sessions at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace pilvar::ui {

class SessionStore {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::size_t MAX_SESSIONS = 256;

  explicit SessionStore(std::filesystem::path file, Now now = Clock::now);

  // Opens a session lasting `lifetime` and returns its id (32 random bytes, hex). When
  // full, the session closest to its end is dropped. The file is written before returning;
  // throws std::system_error when it cannot be.
  std::string open(std::chrono::seconds lifetime);
  // True while `id` is open and not past its end.
  bool is_open(const std::string& id);
  // Closes `id` (nothing when it is not open).
  void close(const std::string& id);

 private:
  void reload_if_changed();
  void save();
  void prune(std::time_t now);

  std::filesystem::path file_;
  Now now_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> sessions_;  // digest -> expiry (Unix seconds)
  // What the file looked like when last read or written; another change means reload.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  } stamp_;
  bool loaded_ = false;
};

}  // namespace pilvar::ui

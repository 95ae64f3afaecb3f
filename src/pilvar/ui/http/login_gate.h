// Pieces of the server-form login: the signed login cookie, the throttle that slows down
// repeated wrong passwords from one client address, the check of the page a browser is
// sent back to after logging in, and the login page itself.
//
// Thread-safety: LoginThrottle is internally locked; the other functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pilvar/util/html.h"

namespace pilvar::ui {

// ---- Login cookie -------------------------------------------------------------------
// The value is "<payload>.<signature>": the payload is URL-safe Base64 of
// {"sid":"<session id>","exp":<Unix seconds>}, the signature URL-safe Base64 of
// HMAC-SHA256 over the payload with the session secret as key. A new secret therefore
// logs every browser out; the session id lets one login be ended alone (SessionStore).
struct LoginClaim {
  std::string session_id;
  std::int64_t expires = 0;  // Unix seconds
};
std::string make_login_token(std::string_view secret, const LoginClaim& claim);
// The claim of an untampered token signed with `secret`, whatever its expiry; nullopt
// for anything else.
std::optional<LoginClaim> read_login_token(std::string_view token, std::string_view secret);

// ---- After-login target -------------------------------------------------------------
// The page to return to after logging in: `next` itself when it is a same-site relative
// path ("/..." but not "//...", no backslash, no control character, at most 2048
// characters) and not the login page; "/" otherwise.
std::string safe_next_target(std::string_view next);

// ---- Throttle -----------------------------------------------------------------------
struct ThrottlePolicy {
  std::chrono::milliseconds first_delay{500};  // after the first wrong password
  std::chrono::milliseconds max_delay{8000};   // the delay doubles up to this
  std::chrono::minutes forget_after{10};       // a quiet client starts afresh
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit LoginThrottle(ThrottlePolicy policy = {}, Now now = Clock::now);

  // Asks to check one password from `client`. Zero: go ahead, and the client may not
  // start another attempt until this one is recorded (so parallel guesses gain nothing).
  // Otherwise the time to wait before trying again.
  std::chrono::milliseconds begin_attempt(const std::string& client);
  // Ends the attempt with a wrong password; returns the delay before the next attempt.
  std::chrono::milliseconds record_failure(const std::string& client);
  // Ends the attempt with the right password: clears the client's record.
  void record_success(const std::string& client);

 private:
  struct Entry {
    int failures = 0;
    bool in_progress = false;
    Clock::time_point last_failure;
    Clock::time_point blocked_until;
  };
  void prune(Clock::time_point now);

  ThrottlePolicy policy_;
  Now now_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// ---- Login page ---------------------------------------------------------------------
enum class LoginNotice { none, incorrect_password, too_many_attempts };

// The whole login page. `next` is echoed (escaped) in a hidden field; `nonce` is the
// Content-Security-Policy nonce of its one inline script.
std::string login_page_html(std::string_view next, LoginNotice notice, std::string_view nonce);

using pilvar::html_escape;

}  // namespace pilvar::ui

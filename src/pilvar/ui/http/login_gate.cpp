/*
 * Issues and reads signed login tokens, vets the address a browser is sent to after login, and
 * slows down repeated failed logins per client. A token is a Base64 payload, a dot and an HMAC
 * over that encoded payload, so reading checks the signature before decoding anything. The
 * throttle keeps one entry per client under a mutex. An attempt that begin_attempt admits with
 * zero must be closed by record_failure or record_success, because the entry stays marked as in
 * progress until then.
 */
#include "pilvar/ui/http/login_gate.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pilvar/ui/http/secrets.h"

namespace pilvar::ui {
namespace {

constexpr std::size_t MAX_NEXT_LENGTH = 2048;
constexpr std::size_t MAX_THROTTLE_ENTRIES = 4096;
// Binds the signature to its use, so the secret's HMACs mean nothing elsewhere.
constexpr std::string_view SIGNING_CONTEXT = "pilvar-login.";

std::string sign(std::string_view payload, std::string_view secret) {
  std::string data(SIGNING_CONTEXT);
  data.append(payload);
  return base64url(hmac_sha256(secret, data));
}

bool is_login_path(std::string_view path) {
  // The query and fragment are cut off first, so "/login?next=/x" counts as the login page, while
  // "/loginx" does not.
  std::string_view p = path.substr(0, path.find_first_of("?#"));
  return p == "/login" || p.starts_with("/login/");
}

}  // namespace

std::string make_login_token(std::string_view secret, const LoginClaim& claim) {
  const std::string payload =
      base64url(nlohmann::json{{"sid", claim.session_id}, {"exp", claim.expires}}.dump());
  return payload + "." + sign(payload, secret);
}

std::optional<LoginClaim> read_login_token(std::string_view token, std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = token.substr(0, dot);
  if (!constant_time_equal(sign(payload, secret), token.substr(dot + 1))) return std::nullopt;
  std::optional<std::string> text = from_base64url(payload);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which the is_object test then rejects.
  nlohmann::json state = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object()) return std::nullopt;
  auto sid = state.find("sid");
  auto exp = state.find("exp");
  if (sid == state.end() || !sid->is_string() || sid->get<std::string>().empty() ||
      exp == state.end() || !exp->is_number_integer()) {
    return std::nullopt;
  }
  // The expiry is handed back without being compared to a clock; that is left to the caller.
  return LoginClaim{sid->get<std::string>(), exp->get<std::int64_t>()};
}

std::string safe_next_target(std::string_view next) {
  if (next.empty() || next.size() > MAX_NEXT_LENGTH || next[0] != '/') return "/";
  // "//host" and "/\host" are read by browsers as another site.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  // Read as unsigned, UTF-8 bytes from 0x80 up pass; as signed chars they would be negative and
  // fall below 0x20.
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  }
  if (is_login_path(next)) return "/";
  return std::string(next);
}

LoginThrottle::LoginThrottle(ThrottlePolicy policy, Now now)
    : policy_(policy), now_(std::move(now)) {}

std::chrono::milliseconds LoginThrottle::begin_attempt(const std::string& client) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (entries_.size() >= MAX_THROTTLE_ENTRIES && !entries_.contains(client)) prune(now);
  Entry& e = entries_[client];
  if (e.in_progress) return policy_.first_delay;
  if (e.blocked_until > now) {
    // Rounded up, because a remaining 0.3 ms cut to 0 would read as permission to go ahead.
    return std::chrono::ceil<std::chrono::milliseconds>(e.blocked_until - now);
  }
  e.in_progress = true;
  return std::chrono::milliseconds(0);
}

std::chrono::milliseconds LoginThrottle::record_failure(const std::string& client) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  Entry& e = entries_[client];
  e.in_progress = false;
  if (e.failures > 0 && now - e.last_failure > policy_.forget_after) e.failures = 0;
  e.failures = std::min(e.failures + 1, 32);
  auto delay = policy_.first_delay;
  // Doubles once per failure after the first: with a first delay of 1 s and a maximum of 60 s, the
  // third failure gives 4 s and the seventh 64 s, cut to 60 s below.
  for (int i = 1; i < e.failures && delay < policy_.max_delay; ++i) delay *= 2;
  delay = std::min(delay, policy_.max_delay);
  e.last_failure = now;
  e.blocked_until = now + delay;
  return delay;
}

void LoginThrottle::record_success(const std::string& client) {
  std::lock_guard lock(mutex_);
  entries_.erase(client);
}

void LoginThrottle::prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    return !kv.second.in_progress && kv.second.blocked_until <= now &&
           now - kv.second.last_failure > policy_.max_delay;
  });
  // Still full (many addresses failing at once): forget the quietest one to stay bounded.
  if (entries_.size() >= MAX_THROTTLE_ENTRIES) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
    entries_.erase(oldest);
  }
}

}  // namespace pilvar::ui

// Checks made on every request before it is routed: the Host header of the desktop form
// (against DNS rebinding), same-origin state-changing requests (against cross-site
// request forgery), the answer's compression, and cookie handling shared by the desktop
// token and the login gate.
//
// Thread-safety: pure functions.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace pilvar::ui {

// True when `host` (the Host header) names the loopback interface at `port`:
// "127.0.0.1:<port>" or "localhost:<port>" (any case).
bool loopback_host_allowed(std::string_view host, int port);

// True for methods that may change state (anything but GET, HEAD and OPTIONS).
bool is_state_changing(std::string_view method);

// True when a browser marked the request as coming from another origin: a
// Sec-Fetch-Site other than "same-origin" or "none", or an Origin that is not
// "<scheme>://<Host header>" (an Origin of "null" passes only together with
// Sec-Fetch-Site "same-origin"). Requests without either header (non-browser clients) pass.
bool is_cross_origin(const httplib::Request& req, bool tls);

// The Accept-Encoding the HTTP library should act on, which compresses text answers with
// the first of brotli and gzip the client accepts; empty: send the answer as it is. On the
// loopback interface (`loopback`) compression gains nothing; elsewhere only gzip, since the
// library's brotli runs at its slowest setting (a quarter of a second for the app's
// stylesheet, longer on a busy machine) and would delay the first paint.
std::string response_encoding(std::string_view accept_encoding, bool loopback);

// The value of cookie `name` from the request's Cookie headers.
std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name);

// A Set-Cookie value: HttpOnly, SameSite=Strict, Path=/, plus Secure when `secure` and
// Max-Age when given.
std::string cookie_header(std::string_view name, std::string_view value, bool secure,
                          std::optional<long> max_age_seconds = std::nullopt);

// Percent-encodes everything but unreserved characters (for a query parameter value).
std::string percent_encode(std::string_view text);

}  // namespace pilvar::ui

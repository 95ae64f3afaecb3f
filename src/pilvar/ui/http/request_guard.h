// Checks made on every request before it is routed: the Host header of the desktop form
// (against DNS rebinding), same-origin state-changing requests (against cross-site
// request forgery), and cookie handling shared by the desktop token and the login gate.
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

// The value of cookie `name` from the request's Cookie headers.
std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name);

// A Set-Cookie value: HttpOnly, SameSite=Strict, Path=/, plus Secure when `secure` and
// Max-Age when given.
std::string cookie_header(std::string_view name, std::string_view value, bool secure,
                          std::optional<long> max_age_seconds = std::nullopt);

// Percent-encodes everything but unreserved characters (for a query parameter value).
std::string percent_encode(std::string_view text);

}  // namespace pilvar::ui

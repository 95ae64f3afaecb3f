/*
 * Answers questions about a request's headers and builds cookie and query text. The header checks
 * first trim blanks and lower the case where the value is case-insensitive, then compare whole
 * strings, so a near match is refused. No state is kept between calls, so the functions may be
 * called in any order.
 */
#include "pilvar/ui/http/request_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "pilvar/util/ascii.h"

namespace pilvar::ui {
namespace {

// Returns a view into the caller's text, which must outlive it. Only spaces and tabs are removed,
// the optional blanks HTTP allows around a field value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool loopback_host_allowed(std::string_view host, int port) {
  const std::string h = ascii_lower(trim(host));
  // Split instead of concatenating "name" + ":port": GCC 12 at -O3 reports a false
  // -Wrestrict on that concatenation (its bug 105329), which breaks Release builds.
  const std::size_t colon = h.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string_view name = std::string_view(h).substr(0, colon);
  const std::string_view port_text = std::string_view(h).substr(colon + 1);
  // The port is compared as text, so "08000" does not pass for 8000.
  return port_text == std::to_string(port) && (name == "127.0.0.1" || name == "localhost");
}

std::string response_encoding(std::string_view accept_encoding, bool loopback) {
  if (loopback) return "";
  return ascii_lower(accept_encoding).find("gzip") != std::string::npos ? "gzip" : "";
}

bool is_state_changing(std::string_view method) {
  // Method names are case-sensitive in HTTP, and an unknown one counts as state-changing.
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool is_cross_origin(const httplib::Request& req, bool tls) {
  bool browser_says_same_origin = false;
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = ascii_lower(trim(req.get_header_value("Sec-Fetch-Site")));
    // "none" stands for a request the user started, such as a typed address. "same-site" is
    // refused, because a sibling subdomain is another origin.
    if (site != "same-origin" && site != "none") return true;
    browser_says_same_origin = site == "same-origin";
  }
  if (req.has_header("Origin")) {
    const std::string origin = ascii_lower(trim(req.get_header_value("Origin")));
    // Under "Referrer-Policy: no-referrer" browsers send "Origin: null" with their own
    // same-origin form posts (the login form); the fetch metadata then vouches for them.
    if (origin == "null" && browser_says_same_origin) return false;
    const std::string expected =
        std::string(tls ? "https://" : "http://") + ascii_lower(trim(req.get_header_value("Host")));
    if (origin != expected) return true;
  }
  return false;
}

// The first match across all Cookie headers wins. A cookie with an empty value gives an empty
// string, which differs from nullopt for a missing one.
std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name) {
  const std::size_t count = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view rest(header);
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      // The rest is advanced before the pair is examined, so the continue below cannot loop on the
      // same piece.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      // Only the first "=" separates, so "a=b=c" gives the value "b=c".
      if (trim(pair.substr(0, eq)) == name) return std::string(trim(pair.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

std::string cookie_header(std::string_view name, std::string_view value, bool secure,
                          std::optional<long> max_age_seconds) {
  std::string out(name);
  out += "=";
  out += value;
  out += "; Path=/; HttpOnly; SameSite=Strict";
  // Without Max-Age the cookie lasts for the browser session; zero makes the browser drop it at
  // once.
  if (max_age_seconds) out += "; Max-Age=" + std::to_string(*max_age_seconds);
  if (secure) out += "; Secure";
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index within 0 to 15 and the isalnum argument valid. The two
  // UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

}  // namespace pilvar::ui

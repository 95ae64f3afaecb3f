// Request checks in front of every route, the desktop launch token and the server form's
// login page.
#include <chrono>
#include <cstdint>
#include <string>

#include "pilvar/ui/http/auth_store.h"
#include "pilvar/ui/http/login_gate.h"
#include "pilvar/ui/http/request_guard.h"
#include "pilvar/ui/http/secrets.h"
#include "pilvar/ui/http/server_impl.h"
#include "pilvar/util/log.h"

namespace pilvar::ui {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

const Logger& auth_log() {
  return get_logger("ui.auth");
}

// Wall-clock time, not the steady clock, because the result is put into a login cookie as its end
// and compared again later, possibly by another process after a restart.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_api(const httplib::Request& req) {
  return req.path.starts_with("/api/");
}

// What login_gate lets through without a login. The slash in "/login/" keeps a path such as
// "/loginx" behind the gate, while "/favicon" is a bare prefix and covers "/favicon.svg".
bool is_public_path(const std::string& path) {
  return path == "/login" || path.starts_with("/login/") || path.starts_with("/favicon");
}

// Status 303 makes the browser follow with a GET even after a POST, so a login form is not sent
// again to the next page. no-store keeps a redirect chosen for one login state from being replayed
// in another.
void redirect(httplib::Response& res, const std::string& location) {
  res.status = 303;
  res.set_header("Location", location);
  res.set_header("Cache-Control", "no-store");
}

void send_login_page(httplib::Response& res, int status, const std::string& next,
                     LoginNotice notice) {
  // The same value goes into the policy header and into the page; the page's inline script runs
  // only while the two agree.
  const std::string nonce = random_hex(16);
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; script-src 'nonce-" + nonce +
          "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set_content(login_page_html(next, notice, nonce), "text/html; charset=utf-8");
}

}  // namespace

// Runs the checks in a fixed order: Host, then origin, then the form's own gate. Handled means the
// answer is already written and no route runs; Unhandled lets routing go on.
HandlerResponse WebServer::Impl::check_request(const httplib::Request& req,
                                               httplib::Response& res) {
  if (options.mode == ServerMode::desktop &&
      !loopback_host_allowed(req.get_header_value("Host"), port)) {
    // Another Host means the page was reached through some other name (DNS rebinding).
    send_html_message(res, 403, "Forbidden", "This address is not served here.");
    return HandlerResponse::Handled;
  }
  // Comes before the gates, so a valid cookie does not excuse a foreign origin, and POST /login is
  // covered although login_gate treats that path as public.
  if (is_state_changing(req.method) && is_cross_origin(req, options.tls)) {
    if (is_api(req)) {
      send_json_error(res, 403, "cross-origin request refused");
    } else {
      send_html_message(res, 403, "Forbidden", "Cross-origin request refused.");
    }
    return HandlerResponse::Handled;
  }
  return options.mode == ServerMode::desktop ? desktop_gate(req, res) : login_gate(req, res);
}

HandlerResponse WebServer::Impl::desktop_gate(const httplib::Request& req,
                                              httplib::Response& res) const {
  const std::string cookie = desktop_cookie(port);
  // Handled before the cookie is looked at: a wrong token on "/" gets 403 even from a browser that
  // holds a good cookie. On other paths a token parameter is ignored and the cookie decides.
  if (req.path == "/" && req.has_param("token")) {
    // The launcher's first URL: trade the token for a cookie and drop it from the address.
    if (!constant_time_equal(req.get_param_value("token"), options.desktop_token)) {
      send_html_message(res, 403, "Pilvar", "This link has expired. Open Pilvar again.");
      return HandlerResponse::Handled;
    }
    res.set_header("Set-Cookie", cookie_header(cookie, options.desktop_token, options.tls));
    redirect(res, "/");
    return HandlerResponse::Handled;
  }
  if (req.path.starts_with("/favicon")) return HandlerResponse::Unhandled;
  auto value = cookie_value(req, cookie);
  // A request without the cookie stops at the first test, so there is no value to compare.
  if (value && constant_time_equal(*value, options.desktop_token))
    return HandlerResponse::Unhandled;
  // API callers get a status and JSON that a script can read; page requests get a sentence for a
  // person.
  if (is_api(req)) {
    send_json_error(res, 401, "not authorised: open Pilvar from its own window");
  } else {
    send_html_message(
        res, 403, "Pilvar",
        "Pilvar is running, but this page was not opened by it. Use the Pilvar window.");
  }
  return HandlerResponse::Handled;
}

// Gives nothing without a cookie or when the token cannot be read with the secret. Expiry and the
// session's state are left to logged_in.
std::optional<LoginClaim> WebServer::Impl::login_claim(const httplib::Request& req) const {
  auto token = cookie_value(req, login_cookie(port));
  if (!token) return std::nullopt;
  return read_login_token(*token, options.session_secret);
}

bool WebServer::Impl::logged_in(const httplib::Request& req) const {
  const std::optional<LoginClaim> claim = login_claim(req);
  // A claim counts only while its end lies ahead and its session is still open in the store. The
  // store is what makes a logout effective on a cookie that is otherwise still valid.
  return claim && claim->expires > unix_now() && sessions && sessions->is_open(claim->session_id);
}

HandlerResponse WebServer::Impl::login_gate(const httplib::Request& req,
                                            httplib::Response& res) const {
  if (is_public_path(req.path) || logged_in(req)) return HandlerResponse::Unhandled;
  if (is_api(req)) {
    send_json_error(res, 401, "login required");
  } else {
    std::string target = "/login";
    // The whole target, query included, is encoded so that its own "?" and "&" stay inside next.
    // For "/" nothing is added, since that is where a login leads anyway.
    if (req.target != "/" && !req.target.empty()) target += "?next=" + percent_encode(req.target);
    redirect(res, target);
  }
  return HandlerResponse::Handled;
}

void WebServer::Impl::install_login_routes() {
  svr.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    if (logged_in(req)) return redirect(res, "/");
    send_login_page(res, 200, safe_next_target(req.get_param_value("next")), LoginNotice::none);
  });

  svr.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
    // The form sends next back, and a client can put anything there, so it is checked again here
    // and not only when the page was made.
    const std::string next = safe_next_target(req.get_param_value("next"));
    const std::string client = req.remote_addr;
    // Asked before the password is looked at: while a delay runs, even the right password is
    // turned away unchecked.
    const auto wait = throttle.begin_attempt(client);
    if (wait.count() > 0) {
      // Rounded up to whole seconds, so a short wait is not announced as zero: 200 ms gives (200 +
      // 999) / 1000 = 1, and 1001 ms gives 2.
      res.set_header("Retry-After", std::to_string((wait.count() + 999) / 1000));
      return send_login_page(res, 429, next, LoginNotice::too_many_attempts);
    }
    bool ok = false;
    try {
      const std::string password = req.get_param_value("password");
      ok = options.password_check ? options.password_check(password)
                                  : verify_password(options.support_dir, password);
    } catch (...) {
      // A check that throws counts as a failed try, so errors cannot be used to guess without
      // delay; the exception then goes on to the server.
      throttle.record_failure(client);
      throw;
    }
    if (!ok) {
      const auto delay = throttle.record_failure(client);
      auth_log().warning("login failed", {{"client", client}, {"delay_ms", delay.count()}});
      return send_login_page(res, 401, next, LoginNotice::incorrect_password);
    }
    throttle.record_success(client);
    // The session, the claim and the cookie's Max-Age all take the same lifetime, so they end
    // together.
    const LoginClaim claim{sessions->open(options.login_lifetime),
                           unix_now() + options.login_lifetime.count()};
    auth_log().info("login succeeded", {{"client", client}});
    res.set_header("Set-Cookie", cookie_header(login_cookie(port),
                                               make_login_token(options.session_secret, claim),
                                               options.tls, options.login_lifetime.count()));
    redirect(res, next);
  });

  // Same-origin only, like every state-changing request (check_request).
  svr.Post("/logout", [this](const httplib::Request& req, httplib::Response& res) {
    if (const std::optional<LoginClaim> claim = login_claim(req)) {
      sessions->close(claim->session_id);
      auth_log().info("logged out", {{"client", req.remote_addr}});
    }
    // Max-Age 0 makes the browser drop the cookie; it must carry the same name as the one set at
    // login. Copies held elsewhere are ended by closing the session above.
    res.set_header("Set-Cookie", cookie_header(login_cookie(port), "", options.tls, 0));
    redirect(res, "/login");
  });
}

}  // namespace pilvar::ui

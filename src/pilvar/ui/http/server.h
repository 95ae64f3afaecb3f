// The embedded web server: the built web app, the artwork, the thumbnail cache and the
// JSON API, in one of two forms.
//
//  - Desktop form: listens on the loopback interface only; answers only requests whose
//    Host is the loopback address and port; every request needs the per-launch token,
//    handed by the launcher to its own window as "/?token=..." and kept from then on in
//    an HttpOnly cookie. A web page in the user's browser cannot drive it.
//  - Server form: every request but the login page passes the password gate; the login
//    state is a signed HttpOnly cookie naming a session (SessionStore) that logging out,
//    its end (7 days) or a new password closes. Wrong passwords are slowed down per
//    client. Optionally over TLS.
// In both forms a state-changing request from another origin is refused.
//
// Routes: "/" (web_root/index.html) and the app's other files ("/static/..." with
// content-hashed names), "/assets/<name>" (the artwork folder, plain names only),
// "/thumbnails/<name>" (cache file names only), "/favicon.svg", "/login" and "/logout"
// (server form), "/api/session" (which form this is), "/api/..." (ApiRouter). See API.md
// beside this file.
// A request's headers and body must arrive within a few seconds and one client address
// may hold only a few connections (ConnectionServer), so slow clients cannot take every
// worker.
//
// Thread-safety: requests run on a pool of `threads` workers. start()/stop() from one
// controlling thread; stop() may be called from any thread while serve() runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pilvar/ui/http/api_router.h"
#include "pilvar/ui/http/login_gate.h"

namespace pilvar::ui {

enum class ServerMode { desktop, server };

struct ServerOptions {
  ServerMode mode = ServerMode::desktop;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port (see WebServer::port())

  std::filesystem::path web_root;        // the built web app (index.html, static/)
  std::filesystem::path artwork_dir;     // the application's artwork (PilvarLogoIcon.svg, ...)
  std::filesystem::path thumbnails_dir;  // the thumbnail cache, served read-only

  // Desktop form: the per-launch token (random, see make_launch_token).
  std::string desktop_token;
  // Desktop form in its own window: the window's folder chooser answers
  // POST /api/ui/pick_folder (the shell learns this from /api/session).
  bool native_folder_chooser = false;

  // Server form: the folder of server_auth.json and the secret that signs login cookies.
  std::filesystem::path support_dir;
  std::string session_secret;
  ThrottlePolicy login_throttle;
  // Checks a typed password; empty means verify_password(support_dir, password).
  std::function<bool(const std::string&)> password_check;

  // How long a login lasts (the cookie's Max-Age and the session's end).
  std::chrono::seconds login_lifetime{7L * 24 * 3600};
  // Clock of the login throttle; empty: the steady clock.
  LoginThrottle::Now throttle_clock;

  // Marks cookies Secure and expects https origins: set when clients reach the server
  // over TLS (for example through a TLS-terminating proxy). Implied by tls_cert.
  bool tls = false;
  // Server form: serve TLS with this PEM certificate chain and private key.
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;

  // Workers. A browser opens up to six connections to one site; the rest keep the server
  // answering other clients (and the page's own polling) while some connections wait.
  std::size_t threads = 16;
  std::size_t max_body_bytes = 16u << 20;
  // A request's headers and body must arrive within this time.
  std::chrono::milliseconds request_read_timeout{5000};
  // Server form: connections one client address may hold at once.
  std::size_t max_connections_per_client = 8;
};

// 32 random bytes as 64 hex characters, for ServerOptions::desktop_token.
std::string make_launch_token();

class WebServer {
 public:
  // Throws std::invalid_argument when a form's required option is missing (desktop
  // without token or off loopback, server without secret or support folder, only one of
  // the TLS files), std::runtime_error when the TLS files cannot be loaded.
  WebServer(ServerOptions options, std::shared_ptr<const ApiRouter> api);
  ~WebServer();  // stops
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Opens the listening socket and returns the port. Throws std::runtime_error naming
  // the address and the reason when it cannot (not an address of this machine, port in
  // use, no permission). A port another server listens on is never shared.
  int bind();
  // Serves on the calling thread until stop(); binds first when needed. Returns false
  // when the server failed.
  bool serve();
  // Serves on a background thread; returns once requests are accepted.
  void start();
  void stop();

  int port() const;
  // "http://<host>:<port>" ("127.0.0.1" for a wildcard host).
  std::string origin() const;
  // Names of the cookies this instance sets (they carry the port, so two instances on
  // one host keep apart).
  std::string desktop_cookie_name() const;
  std::string login_cookie_name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pilvar::ui

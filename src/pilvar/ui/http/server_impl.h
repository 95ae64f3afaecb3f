// Internal to the web server: the state behind WebServer, shared by server.cpp (life
// cycle, files, API) and server_gate.cpp (request checks, desktop token, login).
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "pilvar/ui/http/connection_server.h"
#include "pilvar/ui/http/server.h"
#include "pilvar/ui/http/session_store.h"

namespace pilvar::ui {

struct WebServer::Impl {
  Impl(ServerOptions o, std::shared_ptr<const ApiRouter> a)
      : options(std::move(o)),
        api(std::move(a)),
        throttle(options.login_throttle,
                 options.throttle_clock ? options.throttle_clock : LoginThrottle::Now(
                                                                       LoginThrottle::Clock::now)),
        svr(connection_limits(options)) {}

  static ConnectionLimits connection_limits(const ServerOptions& o) {
    ConnectionLimits l;
    l.request_read_timeout = o.request_read_timeout;
    // Every browser on the desktop form comes from the loopback address, the window
    // among them: a per-address limit there would shut the window out, not an intruder.
    l.max_connections_per_client =
        o.mode == ServerMode::server ? o.max_connections_per_client : 0;
    return l;
  }

  // server.cpp
  void install_routes();
  void serve_app_file(const httplib::Request& req, httplib::Response& res) const;
  void serve_api(const httplib::Request& req, httplib::Response& res) const;
  void serve_favicon(httplib::Response& res) const;

  // server_gate.cpp
  httplib::Server::HandlerResponse check_request(const httplib::Request& req,
                                                 httplib::Response& res);
  httplib::Server::HandlerResponse desktop_gate(const httplib::Request& req,
                                                httplib::Response& res) const;
  httplib::Server::HandlerResponse login_gate(const httplib::Request& req,
                                              httplib::Response& res) const;
  void install_login_routes();
  std::optional<LoginClaim> login_claim(const httplib::Request& req) const;
  bool logged_in(const httplib::Request& req) const;

  ServerOptions options;
  std::shared_ptr<const ApiRouter> api;
  LoginThrottle throttle;
  std::unique_ptr<SessionStore> sessions;  // server form
  ConnectionServer svr;
  std::thread thread;
  std::atomic<int> port{0};
  bool bound = false;
};

inline std::string desktop_cookie(int port) {
  return "pilvar_desktop_" + std::to_string(port);
}
inline std::string login_cookie(int port) {
  return "pilvar_session_" + std::to_string(port);
}

// Answers with {"error": message} and the status.
void send_json_error(httplib::Response& res, int status, const std::string& message);
// Answers with a small HTML page holding one sentence.
void send_html_message(httplib::Response& res, int status, const std::string& title,
                       const std::string& message);

}  // namespace pilvar::ui

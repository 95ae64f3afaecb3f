// The HTTP library's server with its connection handling taken over, so that no client
// can hold the workers hostage:
//  - a request's headers and body must arrive within one deadline (a client sending a
//    header line now and then is cut off, not waited for); waiting for the next request
//    on a kept-alive connection has its own, separate bound;
//  - one client address may hold only so many connections at once (the others get a 503
//    and are closed straight away);
//  - the listening socket never shares its port (no SO_REUSEPORT), so a second server on
//    a busy port fails to start instead of splitting the requests with the first;
//  - optionally TLS (OpenSSL) with a certificate chain and key read from PEM files.
//
// Thread-safety: configure (limits, enable_tls) before listening. Connections are served
// on the library's worker pool; the per-client counts are locked.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace pilvar::ui {

struct ConnectionLimits {
  // The whole of one request's headers and body, from its first byte (or, over TLS, from
  // the connection's start for the handshake and first request).
  std::chrono::milliseconds request_read_timeout{5000};
  // How long a kept-alive connection may sit idle between requests.
  std::chrono::milliseconds keep_alive_idle{5000};
  // How long one write may make no progress (a client that stops reading).
  std::chrono::milliseconds write_timeout{10000};
  // Connections one client address may hold at once; 0: no limit.
  std::size_t max_connections_per_client = 0;
  std::size_t max_requests_per_connection = 100;
};

class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(ConnectionLimits limits = {});
  ~ConnectionServer() override;
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Serves over TLS with the PEM certificate chain `cert` and private key `key`. Throws
  // std::runtime_error naming the file when either cannot be loaded or they do not match.
  void enable_tls(const std::filesystem::path& cert, const std::filesystem::path& key);
  bool tls_enabled() const { return ssl_ctx_ != nullptr; }

  // Connections currently served for `address` (for tests and logs).
  std::size_t connections_of(const std::string& address) const;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool serve_connection(socket_t sock);
  bool admit(const std::string& address);
  void release(const std::string& address);

  ConnectionLimits limits_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept opaque so OpenSSL's headers stay inside
  mutable std::mutex clients_mutex_;
  std::map<std::string, std::size_t> clients_;
};

}  // namespace pilvar::ui

#include "pilvar/ui/http/connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "pilvar/util/log.h"

namespace pilvar::ui {
namespace {

using Clock = std::chrono::steady_clock;

const Logger& conn_log() {
  return get_logger("ui.http");
}

// The idle wait checks this often whether the server is stopping.
constexpr std::chrono::milliseconds STOP_CHECK{100};

// Waits until `fd` is ready for `events` or `deadline` passes; false on time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n > 0) return true;  // an error or hang-up shows in the read or write that follows
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string address_text(const sockaddr_storage& addr, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    sockaddr_in a{};
    std::memcpy(&a, &addr, sizeof a);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    if (port) *port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    sockaddr_in6 a{};
    std::memcpy(&a, &addr, sizeof a);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    if (port) *port = ntohs(a.sin6_port);
  }
  return buf;
}

std::string peer_address(int fd, int* port = nullptr) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return address_text(addr, port);
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// One accepted connection, plain or TLS, on a non-blocking socket. Reads stop at the
// current request's deadline; each write may wait for progress up to the write time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, SSL* ssl, std::chrono::milliseconds write_timeout)
      : fd_(fd), ssl_(ssl), write_timeout_(write_timeout) {}

  void set_read_deadline(Clock::time_point d) { read_deadline_ = d; }
  // A read stopped at the deadline: the connection is not to be used again.
  bool timed_out() const { return timed_out_; }

  // Over TLS, the handshake; bounded by the read deadline.
  bool handshake() {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ && wait_for_read(POLLIN)) continue;
      if (err == SSL_ERROR_WANT_WRITE && wait_for_read(POLLOUT)) continue;
      ERR_clear_error();
      return false;
    }
  }

  // Waits for the next request to begin: true once data is there, false after `idle`
  // or when `stopping` says the server is going down.
  template <class Stopping>
  bool wait_for_request(std::chrono::milliseconds idle, Stopping stopping) const {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    const auto end = Clock::now() + idle;
    while (!stopping()) {
      const auto now = Clock::now();
      if (now >= end) return false;
      if (wait_ready(fd_, POLLIN, std::min(end, now + STOP_CHECK))) return true;
    }
    return false;
  }

  bool is_readable() const override {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    return wait_ready(fd_, POLLIN, read_deadline_);
  }
  bool is_writable() const override {
    return wait_ready(fd_, POLLOUT, Clock::now() + write_timeout_);
  }

  ssize_t read(char* ptr, size_t size) override {
    const int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
      if (!ssl_) {
        const ssize_t r = ::recv(fd_, ptr, static_cast<size_t>(n), MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_read(POLLIN)) continue;
        return -1;
      }
      ERR_clear_error();
      const int r = SSL_read(ssl_, ptr, n);
      if (r > 0) return r;
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ && wait_for_read(POLLIN)) continue;
      if (err == SSL_ERROR_WANT_WRITE && wait_for_read(POLLOUT)) continue;
      ERR_clear_error();
      return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    const int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
    const auto deadline = Clock::now() + write_timeout_;
    for (;;) {
      if (!ssl_) {
        const ssize_t r = ::send(fd_, ptr, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd_, POLLOUT, deadline))
          continue;
        return -1;
      }
      ERR_clear_error();
      const int r = SSL_write(ssl_, ptr, n);
      if (r > 0) return r;
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_WRITE && wait_ready(fd_, POLLOUT, deadline)) continue;
      if (err == SSL_ERROR_WANT_READ && wait_ready(fd_, POLLIN, deadline)) continue;
      ERR_clear_error();
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_address(fd_, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = address_text(addr, &port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  bool wait_for_read(short events) {
    if (wait_ready(fd_, events, read_deadline_)) return true;
    timed_out_ = true;
    return false;
  }

  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds write_timeout_;
  Clock::time_point read_deadline_ = Clock::now();
  bool timed_out_ = false;
};

// Only SO_REUSEADDR (a restart may reuse a port whose old connections linger in
// TIME_WAIT); never SO_REUSEPORT, which lets a second server listen on the same port.
void listening_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

constexpr const char BUSY_ANSWER[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "Content-Length: 38\r\n"
    "\r\n"
    "Too many connections from one client.\n";

}  // namespace

ConnectionServer::ConnectionServer(ConnectionLimits limits) : limits_(limits) {
  set_socket_options(listening_socket_options);
}

ConnectionServer::~ConnectionServer() {
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void ConnectionServer::enable_tls(const std::filesystem::path& cert,
                                  const std::filesystem::path& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("cannot set up TLS: " + openssl_error());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ERR_clear_error();
  std::string error;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    error = "cannot load the TLS certificate " + cert.string() + ": " + openssl_error();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "cannot load the TLS key " + key.string() + ": " + openssl_error();
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "the TLS key " + key.string() + " does not match the certificate " + cert.string();
    ERR_clear_error();
  }
  if (!error.empty()) {
    SSL_CTX_free(ctx);
    throw std::runtime_error(error);
  }
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = ctx;
}

std::size_t ConnectionServer::connections_of(const std::string& address) const {
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(address);
  return it == clients_.end() ? 0 : it->second;
}

bool ConnectionServer::admit(const std::string& address) {
  std::lock_guard lock(clients_mutex_);
  std::size_t& n = clients_[address];
  if (limits_.max_connections_per_client != 0 && n >= limits_.max_connections_per_client) {
    if (n == 0) clients_.erase(address);
    return false;
  }
  ++n;
  return true;
}

void ConnectionServer::release(const std::string& address) {
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(address);
  if (it != clients_.end() && --it->second == 0) clients_.erase(it);
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  const std::string client = peer_address(sock);
  if (!admit(client)) {
    if (!ssl_ctx_) {
      [[maybe_unused]] const ssize_t sent =
          ::send(sock, BUSY_ANSWER, sizeof BUSY_ANSWER - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    conn_log().warning("connection refused: too many from one client", {{"client", client}});
    // What the client sent so far is read and dropped: closing on unread data would send a
    // reset, which may overtake the answer.
    char sink[4096];
    while (::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(sock, SHUT_WR);
    ::close(sock);
    return false;
  }
  bool ok = false;
  try {
    ok = serve_connection(sock);
  } catch (...) {
    // The library's request handling catches its handlers' exceptions; anything here is a
    // failure of the connection itself (memory), which ends only this connection.
    ok = false;
  }
  release(client);
  return ok;
}

bool ConnectionServer::serve_connection(socket_t sock) {
  const int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(sock);
    return false;
  }
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    if (!ssl || SSL_set_fd(ssl, sock) != 1) {
      if (ssl) SSL_free(ssl);
      ::close(sock);
      return false;
    }
  }
  ConnectionStream stream(sock, ssl, limits_.write_timeout);
  stream.set_read_deadline(Clock::now() + limits_.request_read_timeout);

  bool ok = !ssl || stream.handshake();
  const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
  for (std::size_t served = 0; ok && served < limits_.max_requests_per_connection; ++served) {
    // The first request over TLS shares the handshake's deadline.
    if (!(ssl && served == 0)) {
      if (!stream.wait_for_request(limits_.keep_alive_idle, stopping)) break;
      stream.set_read_deadline(Clock::now() + limits_.request_read_timeout);
    }
    const bool last = served + 1 == limits_.max_requests_per_connection;
    bool closed = false;
    ok = process_request(stream, last, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
    if (closed || stream.timed_out()) break;
  }

  if (ssl) {
    ERR_clear_error();
    SSL_shutdown(ssl);  // one try: the socket is non-blocking and the peer need not answer
    SSL_free(ssl);
    ERR_clear_error();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace pilvar::ui

/*
 * Connects the HTTP library to the static files, the JSON API and the login routes, and runs it
 * from binding to shutdown. The constructor checks the options and registers the routes; bind()
 * claims the port, serve() blocks on it, and start() runs serve() on a thread that stop() joins. A
 * request passes the pre-routing handler first and then the first route that matches, with
 * exceptions and library errors turned into answers at the end. The handlers share the options and
 * the router held in Impl, so Impl must outlive the serving thread.
 */
#include "pilvar/ui/http/server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "pilvar/ui/http/auth_store.h"
#include "pilvar/ui/http/login_gate.h"
#include "pilvar/ui/http/request_guard.h"
#include "pilvar/ui/http/secrets.h"
#include "pilvar/ui/http/server_impl.h"
#include "pilvar/ui/http/static_files.h"
#include "pilvar/util/log.h"

namespace pilvar::ui {
namespace fs = std::filesystem;

namespace {

const Logger& http_log() {
  return get_logger("ui.http");
}

// Looked up in the artwork folder on each request; the inline SVG below stands in when it cannot
// be read.
constexpr const char* FAVICON_ASSET = "PilvarLogoIcon.svg";
constexpr const char* FALLBACK_FAVICON =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">)"
    R"(<text y=".9em" font-size="90">&#x1F4DA;</text></svg>)";
// One year in seconds (365 * 86400). "immutable" also spares the check on a page reload, so this
// fits only addresses whose content never changes.
constexpr const char* IMMUTABLE = "public, max-age=31536000, immutable";

// RFC 6266 Content-Disposition with a plain fallback and the UTF-8 name.
std::string attachment_header(const std::string& name) {
  std::string ascii;
  // Works byte by byte, so "Jää.epub" falls back to "J____.epub", two underscores per letter,
  // while the second form keeps the name as "J%C3%A4%C3%A4.epub". Quotes, backslashes and control
  // characters are replaced too, because they would break the quoted string or the header line.
  for (unsigned char c : name) {
    ascii.push_back((c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_');
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + percent_encode(name);
}

// The socket addresses `host` stands for, or an empty list and `invalid` saying why not.
// A numeric host must be a valid IPv4 or IPv6 address: it is never looked up as a name
// (256.1.1.1 is an error, not a name to ask the DNS about).
std::vector<sockaddr_storage> listen_addresses(const std::string& host, int port,
                                               std::string& invalid) {
  const bool numeric =
      !host.empty() && (host.find(':') != std::string::npos ||
                        host.find_first_not_of("0123456789.") == std::string::npos);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE matters for an empty host: with a null node name it yields the wildcard address.
  // AI_NUMERICHOST makes a malformed address fail at once without a name lookup.
  hints.ai_flags = AI_PASSIVE | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  std::vector<sockaddr_storage> out;
  // On failure there is no result list to free, so returning early leaks nothing.
  if (rc != 0) {
    invalid = numeric ? "\"" + host + "\" is not a valid IP address"
                      : "\"" + host + "\" is not a known host name (" + gai_strerror(rc) + ")";
    return out;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    sockaddr_storage s{};
    // Each address is copied because the list is released below. The size limit keeps the copy
    // within the storage.
    std::memcpy(&s, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof s));
    out.push_back(s);
  }
  ::freeaddrinfo(found);
  return out;
}

// Why the HTTP library could not bind: tries the first address once more to learn the
// error, since the library reports only that it failed.
std::string bind_failure(const std::vector<sockaddr_storage>& addresses) {
  // Must run after the library's own attempt has failed, and it closes its socket again, so it
  // never holds the port itself.
  if (addresses.empty()) return "no address to listen on";
  const sockaddr_storage& a = addresses.front();
  const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // bind() expects the length of the structure that belongs to the address family, not that of the
  // larger storage type.
  const socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int err = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    // Saved at once, since the close() below may overwrite errno.
    err = errno;
  } else if (::listen(fd, 1) != 0) {
    err = errno;
  }
  ::close(fd);
  switch (err) {
    case EADDRINUSE:
      return "is the port already in use?";
    case EADDRNOTAVAIL:
      return "this address does not belong to this machine";
    case EACCES:
      return "permission denied: ports below 1024 need privileges";
    // The second try succeeded, so there is no error code to explain; the message can only suggest
    // a likely cause.
    case 0:
      return "is the port already in use?";
    default:
      return std::strerror(err);
  }
}

// The sentence of an error the HTTP layer answers by itself.
std::string http_error_text(int status) {
  // Used for API paths whose error answer has no body yet. A status without its own sentence is
  // worded by its class, so 502 reads "internal error" and 418 "request refused".
  switch (status) {
    case 400:
      return "bad request: the request could not be read";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 408:
      return "the request took too long to arrive";
    case 411:
      return "the request body needs a Content-Length";
    case 413:
      return "request body too large";
    case 414:
      return "request address too long";
    case 416:
      return "requested range not satisfiable";
    default:
      return status >= 500 ? "internal error" : "request refused";
  }
}

}  // namespace

// Gives 64 characters, twice the minimum length the constructor demands of a desktop token.
std::string make_launch_token() {
  return random_hex(32);
}

void send_json_error(httplib::Response& res, int status, const std::string& message) {
  // The JSON library quotes the message, so quotes and line breaks in it are harmless. Its default
  // mode throws on invalid UTF-8, so the message has to be valid.
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

void send_html_message(httplib::Response& res, int status, const std::string& title,
                       const std::string& message) {
  // Title and message are escaped here, so callers pass plain text; text escaped beforehand would
  // show its entities.
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                      html_escape(title) + "</title></head><body><p>" + html_escape(message) +
                      "</p></body></html>\n",
                  "text/html; charset=utf-8");
}

// ---- Routes -----------------------------------------------------------------------

void WebServer::Impl::install_routes() {
  // The library calls this factory when it starts listening and owns the pool it returns. The
  // thread count is copied into the lambda.
  svr.new_task_queue = [n = options.threads] { return new httplib::ThreadPool(n); };
  svr.set_payload_max_length(options.max_body_bytes);
  // The answer's headers and body leave in two writes; with Nagle's algorithm the body
  // waits for the browser's delayed ACK of the headers, adding about 40 ms to every request
  // on a kept-alive connection (the job poll among them).
  svr.set_tcp_nodelay(true);
  // Sent with the answers of all routes, so single handlers need not repeat them. The no-referrer
  // policy is also why the login form's post can arrive with an Origin of "null".
  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"}});
  // Runs before any route is chosen. The headers are adjusted first, and then the result of
  // check_request tells the library whether to go on to routing.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The library offers no switch for its compression; it follows the request's
    // Accept-Encoding alone. The request is the library's own non-const object, handed
    // here as const.
    httplib::Headers& headers = const_cast<httplib::Request&>(req).headers;
    const std::string encoding = response_encoding(req.get_header_value("Accept-Encoding"),
                                                   options.mode == ServerMode::desktop);
    // The header container allows several fields of one name, so the old ones must go before the
    // chosen encoding is added. Otherwise the client's original list would still be found.
    headers.erase("Accept-Encoding");
    if (!encoding.empty()) headers.emplace("Accept-Encoding", encoding);
    // A POST (or PUT...) that declares no length and is not chunked has no body (as in
    // "curl -X POST"): the library would wait for the connection to close to find its end.
    if (is_state_changing(req.method) && !req.has_header("Content-Length") &&
        !req.has_header("Transfer-Encoding")) {
      headers.emplace("Content-Length", "0");
    }
    return check_request(req, res);
  });
  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        // The full text goes to the log alone, while the client gets a fixed sentence, since
        // exception texts may name paths or other internals. A null pointer or a type outside
        // std::exception keeps the initial text.
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        http_log().error("request failed",
                         {{"method", req.method}, {"path", req.path}, {"error", what}});
        send_json_error(res, 500, "internal error");
      });
  // Errors of the HTTP layer itself (unknown route, body too large) on /api still answer
  // in the API's JSON form.
  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // A body means that a handler has already worded its error, for example through
        // send_json_error, and this must not replace it. Paths outside the API keep the library's
        // own answer.
        if (!res.body.empty() || !req.path.starts_with("/api/")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        send_json_error(res, res.status, http_error_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));

  // These routes must be registered before the catch-all at the end, because the library takes the
  // first pattern that matches.
  if (options.mode == ServerMode::server) install_login_routes();

  svr.Get("/favicon.svg",
          [this](const httplib::Request&, httplib::Response& res) { serve_favicon(res); });
  // Browsers ask for this address on their own; it gets the same SVG, whose content type counts
  // and not the ending.
  svr.Get("/favicon.ico",
          [this](const httplib::Request&, httplib::Response& res) { serve_favicon(res); });

  svr.Get(R"(/thumbnails/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    // Only cache file names, only from the cache folder, never through a link.
    auto data = is_thumbnail_name(name)
                    ? read_regular_file(options.thumbnails_dir / name, Links::refuse)
                    : std::nullopt;
    if (!data) return send_html_message(res, 404, "Not found", "No such thumbnail.");
    // One day in the browser's own cache; "private" keeps shared proxies from storing pictures
    // that belong to a logged-in user.
    res.set_header("Cache-Control", "private, max-age=86400");
    res.set_content(std::move(*data), "image/jpeg");
  });

  svr.Get(R"(/assets/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    // The name is checked before it is joined to the folder, so a refused name never reaches the
    // file system. Links are followed here, unlike for thumbnails. A refused name and an
    // unreadable file give the same 404.
    auto data = is_safe_file_name(name)
                    ? read_regular_file(options.artwork_dir / name, Links::follow)
                    : std::nullopt;
    if (!data) return send_html_message(res, 404, "Not found", "No such file.");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(*data), content_type_for(name));
  });

  // Tells the shell which form serves it (the server form offers "Log out").
  svr.Get("/api/session", [this](const httplib::Request&, httplib::Response& res) {
    // The folder chooser is reported as available only in the desktop form, even if the option is
    // set for a server, because a native dialog would open on the server's machine.
    const bool server = options.mode == ServerMode::server;
    res.set_header("Cache-Control", "no-store");
    res.set_content(
        nlohmann::json{{"form", server ? "server" : "desktop"},
                       {"can_log_out", server},
                       {"native_folder_chooser", !server && options.native_folder_chooser}}
            .dump(),
        "application/json");
  });

  // One handler serves all methods below; which of them an address supports is left to the router,
  // which gets the method with the path.
  const auto api_handler = [this](const httplib::Request& req, httplib::Response& res) {
    serve_api(req, res);
  };
  const std::string api_pattern = R"(/api/.*)";
  svr.Get(api_pattern, api_handler);
  svr.Post(api_pattern, api_handler);
  svr.Put(api_pattern, api_handler);
  svr.Patch(api_pattern, api_handler);
  svr.Delete(api_pattern, api_handler);
  svr.Options(api_pattern, api_handler);

  // Must stay last: it matches every GET path, so a GET route registered after it would never be
  // reached.
  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    serve_app_file(req, res);
  });
}

void WebServer::Impl::serve_favicon(httplib::Response& res) const {
  // Set before the file is tried, so the fallback is revalidated as well and an icon added later
  // replaces it.
  res.set_header("Cache-Control", "no-cache");
  if (auto data = read_regular_file(options.artwork_dir / FAVICON_ASSET, Links::follow)) {
    return res.set_content(std::move(*data), "image/svg+xml");
  }
  res.set_content(FALLBACK_FAVICON, "image/svg+xml");
}

void WebServer::Impl::serve_app_file(const httplib::Request& req, httplib::Response& res) const {
  // Only "/" is mapped to the index page; there is no such fallback for other paths, which must
  // name a file of the bundle or end in a 404.
  const std::string path = req.path == "/" ? "/index.html" : req.path;
  auto rel = safe_relative_path(path);
  auto data = rel ? read_regular_file(options.web_root / *rel, Links::follow) : std::nullopt;
  if (!data) {
    // A missing start page means that the interface was never built, so it answers 503 with the
    // remedy. Asking for "/index.html" by name gets the plain 404, because the test looks at the
    // requested path.
    if (req.path == "/") {
      return send_html_message(
          res, 503, "Pilvar",
          "The web interface has not been built: run \"npm run build\" in web/.");
    }
    return send_html_message(res, 404, "Not found", "No such page.");
  }
  // The bundle's files under static/ carry a content hash in their names: cache them for
  // good. Everything else is checked again on every use.
  res.set_header("Cache-Control", req.path.starts_with("/static/") ? IMMUTABLE : "no-cache");
  res.set_content(std::move(*data), content_type_for(*rel));
}

void WebServer::Impl::serve_api(const httplib::Request& req, httplib::Response& res) const {
  // Only the query string: a form-encoded body is refused by the router, not merged.
  httplib::Params query;
  const std::size_t q = req.target.find('?');
  // For "/api/files?drive=2" the text handed over is "drive=2"; without a question mark the
  // parameters stay empty.
  if (q != std::string::npos) httplib::detail::parse_query_text(req.target.substr(q + 1), query);
  ApiResponse r = api->dispatch(req.method, req.path, req.body,
                                req.get_header_value("Content-Type"), std::move(query));
  res.status = r.status;
  res.set_header("Cache-Control", "no-store");
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  if (!r.file) {
    // File names may hold bytes that are not valid UTF-8. The replace mode writes U+FFFD for them,
    // where the default would throw and turn the whole answer into a 500.
    return res.set_content(r.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           "application/json");
  }
  // The library reads the body after this method has returned, so the stream must outlive it. It
  // is shared because the callback is kept in a std::function, which needs a copyable capture, and
  // a stream cannot be copied.
  auto stream = std::make_shared<std::ifstream>(r.file->path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(r.file->path, ec);
  // Checked before the download headers are set, so a file that has vanished since the router
  // named it still gives a JSON error.
  if (!*stream || ec) return send_json_error(res, 404, "file not found");
  const std::string name =
      r.file->download_name.empty() ? r.file->path.filename().string() : r.file->download_name;
  res.set_header("Content-Disposition", attachment_header(name));
  // The library calls this repeatedly with the position and the bytes still wanted until the size
  // is reached. A file of 153600 bytes leaves in pieces of 65536, 65536 and 22528.
  res.set_content_provider(
      static_cast<std::size_t>(size), r.file->content_type,
      [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buf[64 * 1024];
        // Seeking each time lets the same callback serve range requests, which do not start at
        // zero.
        stream->seekg(static_cast<std::streamoff>(offset));
        const auto n = static_cast<std::streamsize>(std::min(length, sizeof buf));
        stream->read(buf, n);
        // Nothing could be read, for example because the file was cut short meanwhile. Returning
        // false ends the transfer, since the announced length can no longer be met.
        if (stream->gcount() <= 0) return false;
        sink.write(buf, static_cast<std::size_t>(stream->gcount()));
        return true;
      });
}

// ---- Life cycle -------------------------------------------------------------------

WebServer::WebServer(ServerOptions options, std::shared_ptr<const ApiRouter> api)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(api))) {
  // Refers to the stored options; the constructor's parameter has been moved from and must not be
  // read any more.
  const ServerOptions& o = impl_->options;
  // An empty router takes the place of a null one, so serve_api can call it without a check.
  if (!impl_->api) impl_->api = std::make_shared<ApiRouter>();
  if (o.mode == ServerMode::desktop) {
    if (o.desktop_token.size() < 32)
      throw std::invalid_argument("desktop form needs a launch token");
    if (o.host != "127.0.0.1")
      throw std::invalid_argument("desktop form listens on 127.0.0.1 only");
  } else {
    if (o.session_secret.empty()) throw std::invalid_argument("server form needs a session secret");
    if (o.support_dir.empty()) throw std::invalid_argument("server form needs the support folder");
  }
  // True when exactly one of the two is given; both or neither is fine.
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    throw std::invalid_argument("TLS needs both a certificate and a key");
  }
  if (!o.tls_cert.empty()) {
    impl_->svr.enable_tls(o.tls_cert, o.tls_key);
    // Also visible through the reference above. origin() derives its scheme from this flag.
    impl_->options.tls = true;
  }
  if (o.mode == ServerMode::server) {
    // Opened before install_routes(), which adds the login routes in this form.
    impl_->sessions = std::make_unique<SessionStore>(o.support_dir / SESSIONS_FILE_NAME);
  }
  impl_->install_routes();
}

WebServer::~WebServer() {
  // Joins the serving thread while Impl still exists; destroying a joinable std::thread would end
  // the process.
  stop();
}

int WebServer::bind() {
  // Makes repeated calls harmless: start() binds, and serve() on the new thread binds again and
  // returns here.
  if (impl_->bound) return impl_->port;
  const ServerOptions& o = impl_->options;
  const std::string where = "cannot listen on " + o.host + ":" + std::to_string(o.port);
  std::string invalid;
  // Resolved before the library tries, so that a mistyped address gets its own message and not a
  // general failure to bind.
  std::vector<sockaddr_storage> addresses = listen_addresses(o.host, o.port, invalid);
  if (!invalid.empty()) throw std::runtime_error(where + ": " + invalid);
  int port = o.port;
  // Port 0 asks for any free port, and the library returns the one it got or a negative number.
  // The fixed-port branch maps its failure to -1, so one check below covers both.
  if (port == 0) {
    port = impl_->svr.bind_to_any_port(o.host);
  } else if (!impl_->svr.bind_to_port(o.host, port)) {
    port = -1;
  }
  if (port <= 0) throw std::runtime_error(where + " (" + bind_failure(addresses) + ")");
  impl_->port = port;
  impl_->bound = true;
  return port;
}

bool WebServer::serve() {
  bind();
  http_log().info("web server listening", {{"host", impl_->options.host}, {"port", port()}});
  // Blocks until stop() is called or listening fails, and returns the library's verdict.
  return impl_->svr.listen_after_bind();
}

void WebServer::start() {
  // Done on the caller's thread, so a failure to bind reaches the caller as an exception. Thrown
  // on the new thread, it would terminate the program.
  bind();
  impl_->thread = std::thread([this] { serve(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the library accepts connections, so that a client started right afterwards finds
  // the server. After ten seconds it returns without an error even if the server is not running.
  while (!impl_->svr.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void WebServer::stop() {
  if (!impl_) return;
  impl_->svr.stop();
  // Waits for serve() to return. It may be called again, as the thread is then no longer joinable,
  // but not from the serving thread, which cannot join itself.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int WebServer::port() const {
  return impl_->port;
}

std::string WebServer::origin() const {
  const std::string& h = impl_->options.host;
  const std::string host = (h == "0.0.0.0" || h == "::" || h.empty()) ? "127.0.0.1" : h;
  return (impl_->options.tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

std::string WebServer::desktop_cookie_name() const {
  // Browsers share cookies among all ports of a host, so the name is made from the port to keep
  // two servers on one machine apart. With port 0 it is settled only after bind().
  return desktop_cookie(port());
}
std::string WebServer::login_cookie_name() const {
  // Follows the port in the same way as the desktop cookie.
  return login_cookie(port());
}

}  // namespace pilvar::ui

// The JSON API under "/api": a registry where higher layers add handlers by method and
// path pattern, and the dispatcher that turns a request into a JSON answer.
//
// Conventions every route shares:
//  - a request body, when present, is JSON sent with Content-Type application/json;
//  - a successful answer is the handler's JSON (status 200 unless it says otherwise);
//  - an error answer is {"error": "<sentence>"}: 4xx for anything wrong with the request
//    (ApiError thrown by the handler or by the ApiRequest accessors), what a translator
//    makes of a known failure (add_error_translator), 500 with a generic text for any
//    other exception (the details go to the log only);
//  - a path segment or query value holding a control character, or a body text holding
//    a NUL, is refused with 400 before any handler runs.
//
// Thread-safety: register every route before the server starts; dispatch() is const and
// may run on many threads at once, so handlers must be safe to call concurrently (or
// serialise themselves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pilvar::ui {

// A request the handler refuses: answered with `status` and {"error": message}.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct ApiRequest {
  std::string method;                             // "GET", "POST", ...
  std::string path;                               // decoded, e.g. "/api/drives/4"
  nlohmann::json body;                            // parsed body; null when the request had none
  std::multimap<std::string, std::string> query;  // query parameters, repeated ones kept
  std::map<std::string, std::string> params;      // the {name} segments of the route

  // Path parameter (always present for its route) and as an integer (ApiError 400 when
  // it is not one).
  const std::string& param(const std::string& name) const;
  std::int64_t param_int(const std::string& name) const;

  // Query parameters (the first value when repeated); absent gives nullopt, a
  // non-integer gives ApiError 400. query_list gives every value, in order.
  std::optional<std::string> query_text(const std::string& name) const;
  std::optional<std::int64_t> query_int(const std::string& name) const;
  std::vector<std::string> query_list(const std::string& name) const;

  // Members of a JSON-object body. The required forms throw ApiError 400 naming the
  // member when it is missing or of the wrong type; the opt_ forms give nullopt for a
  // missing or null member and throw only for a wrong type. A body that is not an object
  // is a 400 as well.
  bool has(const std::string& name) const;
  std::string text(const std::string& name) const;
  std::int64_t integer(const std::string& name) const;
  double number(const std::string& name) const;
  bool flag(const std::string& name) const;
  std::vector<std::int64_t> integers(const std::string& name) const;
  std::vector<std::string> texts(const std::string& name) const;
  std::optional<std::string> opt_text(const std::string& name) const;
  std::optional<std::int64_t> opt_integer(const std::string& name) const;
  std::optional<double> opt_number(const std::string& name) const;
  std::optional<bool> opt_flag(const std::string& name) const;
};

// A file the server streams back as a download (for example a generated report). The
// handler decides the path; nothing of it comes from the request.
struct ApiFile {
  std::filesystem::path path;
  std::string content_type = "application/octet-stream";
  std::string download_name;  // file name offered to the browser; empty: the path's name
};

struct ApiResponse {
  ApiResponse(nlohmann::json json = nlohmann::json::object(), int status = 200)  // NOLINT
      : status(status), body(std::move(json)) {}
  static ApiResponse download(ApiFile file) {
    ApiResponse r;
    r.file = std::move(file);
    return r;
  }
  static ApiResponse error(int status, const std::string& message) {
    return ApiResponse(nlohmann::json{{"error", message}}, status);
  }

  int status = 200;
  nlohmann::json body;
  std::optional<ApiFile> file;
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
};

using ApiHandler = std::function<ApiResponse(const ApiRequest&)>;
// Turns an exception a handler let through into an answer (for example a busy database
// into a 503 with Retry-After); nullopt leaves it to the generic 500.
using ApiErrorTranslator = std::function<std::optional<ApiResponse>(const std::exception&)>;

// The form of the application the routes serve: the desktop window on loopback, or the
// password-protected server that other machines reach. Routes that act on the host's own
// desktop (opening a file in its default application) answer only in the desktop form.
enum class ServedForm { desktop, server };

class ApiRouter {
 public:
  struct Route {
    std::string method;
    std::string pattern;
  };

  // `pattern` is the full path, beginning with "/api/"; a segment written "{name}"
  // matches any one non-empty segment and is handed over in ApiRequest::params.
  // Throws std::invalid_argument for a malformed pattern or a route added twice.
  void add(std::string method, std::string pattern, ApiHandler handler);
  void get(std::string pattern, ApiHandler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, ApiHandler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, ApiHandler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, ApiHandler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, ApiHandler h) { add("DELETE", std::move(pattern), std::move(h)); }

  // Answers one request; never throws. 404 for an unknown path, 405 for a known path
  // with another method, 415 for a body that is not declared as JSON, 400 for a body
  // that does not parse.
  ApiResponse dispatch(const std::string& method, const std::string& path, std::string_view body,
                       std::string_view content_type,
                       std::multimap<std::string, std::string> query) const;

  std::vector<Route> routes() const;

  // Adds a translator; asked, in the order added, before an exception becomes a 500.
  void add_error_translator(ApiErrorTranslator translator);

  // Set before the routes are added (they read it when registered). The server form is the
  // default, so a router nobody set never acts on the host's desktop.
  void set_form(ServedForm form) { form_ = form; }
  ServedForm form() const { return form_; }

 private:
  ServedForm form_ = ServedForm::server;
  struct Entry {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    ApiHandler handler;
  };
  std::vector<Entry> entries_;
  std::vector<ApiErrorTranslator> translators_;
};

}  // namespace pilvar::ui

/*
 * Matches a request's method and path against the registered patterns, checks its inputs, runs the
 * one handler chosen, and turns whatever the handler throws into a JSON error answer. The
 * dispatcher fills an ApiRequest, and the handler reads it through accessors that throw ApiError
 * 400 on bad input, so a handler needs no validation code of its own for simple types. Those
 * throws are caught again around the handler call, which is where refusals, known failures and
 * unexpected ones part ways. The route and translator lists are filled by the registration calls
 * and merely read while dispatching.
 */
#include "pilvar/ui/http/api_router.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "pilvar/util/ascii.h"
#include "pilvar/util/log.h"

namespace pilvar::ui {
namespace {

using nlohmann::json;

const Logger& api_log() {
  return get_logger("ui.http");
}

// Splits after the leading slash and keeps empty segments: "/api/drives/4" gives {"api", "drives",
// "4"}, while "/api/drives/4/" gives a fourth, empty one. Both add() and dispatch() rely on seeing
// that empty segment to refuse it.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // paths begin with "/"
  // The comparison is <= so that a trailing slash, which leaves start equal to the size, still
  // yields its empty last segment.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "{}" is too short to count as a parameter, so it would be matched as literal text.
bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Accepts a whole decimal text and nothing around it: "2x" stops before the end, " 2" and "+2"
// fail at once, and a value beyond 64 bits sets ec. All of these come back as nullopt.
std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
  return v;
}

// Ignores letter case, surrounding blanks and parameters: "Application/JSON; charset=UTF-8" is cut
// at the semicolon and compares equal. With no semicolon, find gives npos and substr keeps the
// whole text.
bool is_json_type(std::string_view content_type) {
  std::string t = ascii_lower(content_type.substr(0, content_type.find(';')));
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  return t == "application/json";
}

// Being [[noreturn]], it lets callers go on to dereference a value just tested, and lets
// as_integer end without a return.
[[noreturn]] void bad_request(const std::string& message) {
  throw ApiError(400, message);
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be -61 and pass for a value below
    // 0x20; the cast keeps it at 195, so non-ASCII names are accepted.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// A NUL anywhere in the body's texts: no name, path or setting may hold one (the
// platform cuts a file name short there, so it would name some other file).
bool has_nul(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (key.find('\0') != std::string::npos || has_nul(member)) return true;
    }
  }
  if (v.is_array())
    return std::any_of(v.begin(), v.end(), [](const json& m) { return has_nul(m); });
  return false;
}

}  // namespace

// ---- ApiRequest accessors ---------------------------------------------------------

const std::string& ApiRequest::param(const std::string& name) const {
  // A wrong name here is a mistake in the handler, not in the request, hence logic_error:
  // dispatch() does not report it as a 400 but treats it like other unexpected exceptions.
  auto it = params.find(name);
  if (it == params.end()) throw std::logic_error("route has no parameter " + name);
  return it->second;
}

std::int64_t ApiRequest::param_int(const std::string& name) const {
  auto v = parse_int(param(name));
  if (!v) bad_request("'" + name + "' must be a whole number");
  return *v;
}

std::optional<std::string> ApiRequest::query_text(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ApiRequest::query_list(const std::string& name) const {
  std::vector<std::string> out;
  // equal_range keeps values of the same key in insertion order, so the list follows the order in
  // which the query was filled. An absent name gives an empty list.
  auto [first, last] = query.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::optional<std::int64_t> ApiRequest::query_int(const std::string& name) const {
  auto text = query_text(name);
  if (!text) return std::nullopt;
  auto v = parse_int(*text);
  if (!v) bad_request("'" + name + "' must be a whole number");
  return v;
}

namespace {

// The member `name` of the request body, or nullptr when missing or null.
const json* member(const json& body, const std::string& name) {
  // A request without a body reads as one with no members: optional accessors give nullopt and
  // required ones name the missing member. The pointer returned points into the body and holds as
  // long as the body is not changed.
  if (body.is_null()) return nullptr;
  if (!body.is_object()) bad_request("request body must be a JSON object");
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& required(const json& body, const std::string& name) {
  const json* v = member(body, name);
  if (!v) bad_request("'" + name + "' is required");
  return *v;
}

std::string as_text(const json& v, const std::string& name) {
  if (!v.is_string()) bad_request("'" + name + "' must be text");
  return v.get<std::string>();
}

std::int64_t as_integer(const json& v, const std::string& name) {
  // The test looks at how the number was written, not at its value: 1.0 is parsed as floating
  // point and refused just like 1.5.
  if (v.is_number_integer()) {
    // Values above INT64_MAX are stored unsigned, and converting them would wrap:
    // 18446744073709551615 would arrive as -1.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) {
      bad_request("'" + name + "' is out of range");
    }
    return v.get<std::int64_t>();
  }
  bad_request("'" + name + "' must be a whole number");
}

// Integers pass too, so 5 is read as 5.0.
double as_number(const json& v, const std::string& name) {
  if (!v.is_number()) bad_request("'" + name + "' must be a number");
  return v.get<double>();
}

bool as_flag(const json& v, const std::string& name) {
  if (!v.is_boolean()) bad_request("'" + name + "' must be true or false");
  return v.get<bool>();
}

// Hands back the same reference it was given, so the loops in integers() and texts() run over the
// list inside the request body without copying it.
const json& as_array(const json& v, const std::string& name) {
  if (!v.is_array()) bad_request("'" + name + "' must be a list");
  return v;
}

}  // namespace

bool ApiRequest::has(const std::string& name) const {
  return member(body, name) != nullptr;
}
std::string ApiRequest::text(const std::string& name) const {
  return as_text(required(body, name), name);
}
std::int64_t ApiRequest::integer(const std::string& name) const {
  return as_integer(required(body, name), name);
}
double ApiRequest::number(const std::string& name) const {
  return as_number(required(body, name), name);
}
bool ApiRequest::flag(const std::string& name) const {
  return as_flag(required(body, name), name);
}

std::vector<std::int64_t> ApiRequest::integers(const std::string& name) const {
  std::vector<std::int64_t> out;
  // Elements are reported under the list's name: [1, "2"] in drive_ids gives "'drive_ids' must be
  // a whole number". An empty list is accepted, a null element is not.
  for (const json& v : as_array(required(body, name), name)) out.push_back(as_integer(v, name));
  return out;
}

std::vector<std::string> ApiRequest::texts(const std::string& name) const {
  std::vector<std::string> out;
  for (const json& v : as_array(required(body, name), name)) out.push_back(as_text(v, name));
  return out;
}

std::optional<std::string> ApiRequest::opt_text(const std::string& name) const {
  const json* v = member(body, name);
  return v ? std::optional(as_text(*v, name)) : std::nullopt;
}
std::optional<std::int64_t> ApiRequest::opt_integer(const std::string& name) const {
  const json* v = member(body, name);
  return v ? std::optional(as_integer(*v, name)) : std::nullopt;
}
std::optional<double> ApiRequest::opt_number(const std::string& name) const {
  const json* v = member(body, name);
  return v ? std::optional(as_number(*v, name)) : std::nullopt;
}
std::optional<bool> ApiRequest::opt_flag(const std::string& name) const {
  const json* v = member(body, name);
  return v ? std::optional(as_flag(*v, name)) : std::nullopt;
}

// ---- ApiRouter --------------------------------------------------------------------

void ApiRouter::add(std::string method, std::string pattern, ApiHandler handler) {
  if (!pattern.starts_with("/api/")) {
    throw std::invalid_argument("API route must begin with /api/: " + pattern);
  }
  if (!handler) throw std::invalid_argument("API route without handler: " + pattern);
  // The segments are copies, so moving the pattern into the entry further down leaves them intact.
  std::vector<std::string> segments = split_path(pattern);
  for (const std::string& s : segments) {
    // Catches "/api//x", a trailing slash, and "/api/" alone, which splits into "api" and an empty
    // segment.
    if (s.empty()) throw std::invalid_argument("empty segment in API route: " + pattern);
  }
  for (const Entry& e : entries_) {
    // Parameter names take part in this comparison, so "/api/x/{a}" and "/api/x/{b}" count as
    // different routes even though they match the same paths; dispatch() then picks the one added
    // first.
    if (e.method == method && e.segments == segments) {
      throw std::invalid_argument("API route added twice: " + method + " " + pattern);
    }
  }
  entries_.push_back(
      {std::move(method), std::move(pattern), std::move(segments), std::move(handler)});
}

void ApiRouter::add_error_translator(ApiErrorTranslator translator) {
  // An empty function is dropped here because dispatch() calls every stored translator without
  // testing it.
  if (translator) translators_.push_back(std::move(translator));
}

std::vector<ApiRouter::Route> ApiRouter::routes() const {
  std::vector<Route> out;
  for (const Entry& e : entries_) out.push_back({e.method, e.pattern});
  return out;
}

ApiResponse ApiRouter::dispatch(const std::string& method, const std::string& path,
                                std::string_view body, std::string_view content_type,
                                std::multimap<std::string, std::string> query) const {
  const std::vector<std::string> segments = split_path(path);
  const Entry* best = nullptr;
  // Starts below any possible count, so the first route that fits is taken whatever its number of
  // literals.
  int best_literals = -1;
  bool path_known = false;
  std::map<std::string, std::string> params;
  for (const Entry& e : entries_) {
    if (e.segments.size() != segments.size()) continue;
    // Collected per route and moved to params only if the route wins, so captures of a losing
    // route do not mix in.
    std::map<std::string, std::string> captured;
    int literals = 0;
    bool ok = true;
    for (std::size_t i = 0; ok && i < segments.size(); ++i) {
      if (is_param(e.segments[i])) {
        ok = !segments[i].empty();
        captured[e.segments[i].substr(1, e.segments[i].size() - 2)] = segments[i];
      } else {
        ok = e.segments[i] == segments[i];
        ++literals;
      }
    }
    if (!ok) continue;
    // Set before the method is compared; this is what separates 405 (path fits, method does not)
    // from 404.
    path_known = true;
    // A literal segment beats a parameter: "/api/drives/summary" before "/api/drives/{id}".
    if (e.method == method && literals > best_literals) {
      best = &e;
      best_literals = literals;
      params = std::move(captured);
    }
  }
  if (!best) {
    return path_known ? ApiResponse::error(405, "method not allowed")
                      : ApiResponse::error(404, "not found");
  }

  // Path segments and query values name files, folders and search texts; a control
  // character in one is never meant (and a NUL would end the text early further down).
  for (const auto& [name, value] : params) {
    if (has_control_character(value)) {
      return ApiResponse::error(400, "'" + name + "' must not contain control characters");
    }
  }
  for (const auto& [name, value] : query) {
    // The name is tested before its value because the message for a bad value repeats the name,
    // and this one does not.
    if (has_control_character(name)) {
      return ApiResponse::error(400, "query parameter names must not contain control characters");
    }
    if (has_control_character(value)) {
      return ApiResponse::error(400, "'" + name + "' must not contain control characters");
    }
  }

  // Empties query and params by moving them, so the checks above must come first. The body starts
  // as JSON null and stays so when none was sent; the content type is then not looked at.
  ApiRequest request{method, path, nullptr, std::move(query), std::move(params)};
  if (!body.empty()) {
    if (!is_json_type(content_type)) {
      return ApiResponse::error(415, "request body must be JSON (Content-Type: application/json)");
    }
    // With exceptions off, a syntax error yields a discarded value, which has to be tested for
    // before the body is used.
    request.body = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (request.body.is_discarded())
      return ApiResponse::error(400, "request body is not valid JSON");
    if (has_nul(request.body)) return ApiResponse::error(400, "request body holds a NUL character");
  }

  try {
    return best->handler(request);
  } catch (const ApiError& e) {
    // Keeps a handler from sending an error under a success or otherwise odd status: ApiError(200,
    // ...) goes out as 500.
    const int status = (e.status() >= 400 && e.status() <= 599) ? e.status() : 500;
    return ApiResponse::error(status, e.what());
  } catch (const json::exception& e) {
    // Handlers that read the body with at()/get<>() fail here on a badly shaped request.
    api_log().warning("api request rejected", {{"route", best->pattern}, {"error", e.what()}});
    return ApiResponse::error(400, "invalid request data");
  } catch (const std::exception& e) {
    for (const ApiErrorTranslator& translate : translators_) {
      // The first translator that answers wins; those added later are not asked.
      if (std::optional<ApiResponse> answer = translate(e)) {
        api_log().warning("api request failed", {{"method", method},
                                                 {"route", best->pattern},
                                                 {"status", answer->status},
                                                 {"error", e.what()}});
        return std::move(*answer);
      }
    }
    api_log().exception("api handler failed", e, {{"method", method}, {"route", best->pattern}});
    return ApiResponse::error(500, "internal error");
  } catch (...) {
    api_log().error("api handler failed", {{"method", method}, {"route", best->pattern}});
    return ApiResponse::error(500, "internal error");
  }
}

}  // namespace pilvar::ui

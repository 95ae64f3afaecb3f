/*
 * Drives the router through dispatch() with no server or network, checking the status and JSON
 * body that come back. A fixture registers a small set of routes, each exercising a different
 * group of request accessors or a different way to fail. The tests cover route choice, refused
 * input, exceptions turned into answers, control characters and bad registrations. Some add
 * further routes or a translator to the fixture's router before sending requests.
 */
#include "pilvar/ui/http/api_router.h"

#include <gtest/gtest.h>

namespace pilvar::ui {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so routes and translators added in one test are
// absent from the next.
class ApiRouterTest : public ::testing::Test {
 protected:
  ApiRouterTest() {
    // Registered before the literal "summary" route on purpose of the match: if the first fitting
    // route won, "summary" would land here and fail as a non-integer id.
    router.get("/api/drives/{id}", [](const ApiRequest& r) {
      return json{{"id", r.param_int("id")}};
    });
    router.get("/api/drives/summary", [](const ApiRequest&) { return json{{"summary", true}}; });
    router.post("/api/drives/{id}/label", [](const ApiRequest& r) {
      return json{{"id", r.param_int("id")}, {"label", r.text("label")}};
    });
    router.post("/api/scan", [](const ApiRequest& r) {
      json out{{"ids", r.integers("drive_ids")}, {"full", r.opt_flag("full").value_or(false)}};
      // The key is left out when no limit was sent, so an answer shows whether the optional member
      // was seen.
      if (auto limit = r.opt_integer("limit")) out["limit"] = *limit;
      return out;
    });
    router.get("/api/files", [](const ApiRequest& r) {
      return json{{"page", r.query_int("page").value_or(1)}, {"types", r.query_list("type")}};
    });
    router.post("/api/refuse", [](const ApiRequest&) -> ApiResponse {
      throw ApiError(409, "A job is already running.");
    });
    router.post("/api/crash", [](const ApiRequest&) -> ApiResponse {
      throw std::runtime_error("disk /secret/path exploded");
    });
    // Reads the body directly instead of through the accessors, so a wrong type raises the JSON
    // library's own exception and takes that catch branch in dispatch().
    router.post("/api/at", [](const ApiRequest& r) {
      return json{{"n", r.body.at("n").get<int>()}};
    });
  }

  ApiResponse post(const std::string& path, const std::string& body,
                   const std::string& type = "application/json") {
    return router.dispatch("POST", path, body, type, {});
  }

  ApiRouter router;
};

TEST_F(ApiRouterTest, RoutesByPathWithParametersAndLiteralsFirst) {
  EXPECT_EQ(router.dispatch("GET", "/api/drives/42", "", "", {}).body, json({{"id", 42}}));
  EXPECT_EQ(router.dispatch("GET", "/api/drives/summary", "", "", {}).body,
            json({{"summary", true}}));
  auto r = post("/api/drives/7/label", R"({"label": "Photos"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"id", 7}, {"label", "Photos"}}));
  // "type" appears twice and both values must come back in this order, while "page" arrives as
  // text and is returned as a number.
  r = router.dispatch("GET", "/api/files", "", "",
                      {{"page", "3"}, {"type", "image"}, {"type", "video"}});
  EXPECT_EQ(r.body, json({{"page", 3}, {"types", {"image", "video"}}}));
}

TEST_F(ApiRouterTest, UnknownPathsAndMethods) {
  auto r = router.dispatch("GET", "/api/nothing", "", "", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, json({{"error", "not found"}}));
  // "/api/drives/4" fits a GET route, so the path is known and the answer is 405 rather than 404.
  EXPECT_EQ(router.dispatch("DELETE", "/api/drives/4", "", "", {}).status, 405);
  // The trailing slash adds an empty fourth segment. The three-segment route no longer fits, and
  // "/api/drives/{id}/label" fails on its last literal.
  EXPECT_EQ(router.dispatch("GET", "/api/drives/4/", "", "", {}).status, 404);
}

TEST_F(ApiRouterTest, InputErrorsAre4xxWithAJsonError) {
  struct Case {
    std::string path, body, type;
    int status;
    std::string error;
  };
  // An empty error text means that just the status and the presence of a message are checked. The
  // last row sends neither body nor content type and still reaches its handler, since the type
  // matters only when there is a body.
  const std::vector<Case> cases = {
      {"/api/scan", "{not json", "application/json", 400, "request body is not valid JSON"},
      {"/api/scan", R"({"drive_ids": [1]})", "text/plain", 415, ""},
      {"/api/scan", "drive_ids=1", "application/x-www-form-urlencoded", 415, ""},
      {"/api/scan", "[1, 2]", "application/json", 400, "request body must be a JSON object"},
      {"/api/scan", "{}", "application/json", 400, "'drive_ids' is required"},
      {"/api/scan", R"({"drive_ids": 3})", "application/json", 400, "'drive_ids' must be a list"},
      {"/api/scan", R"({"drive_ids": [1, "2"]})", "application/json", 400,
       "'drive_ids' must be a whole number"},
      {"/api/scan", R"({"drive_ids": [1.5]})", "application/json", 400,
       "'drive_ids' must be a whole number"},
      {"/api/scan", R"({"drive_ids": [], "full": "yes"})", "application/json", 400,
       "'full' must be true or false"},
      {"/api/scan", R"({"drive_ids": [], "limit": 18446744073709551615})", "application/json", 400,
       "'limit' is out of range"},
      {"/api/drives/x/label", R"({"label": "a"})", "application/json", 400,
       "'id' must be a whole number"},
      {"/api/drives/1/label", R"({"label": null})", "application/json", 400, "'label' is required"},
      {"/api/at", R"({"n": "seven"})", "application/json", 400, "invalid request data"},
      {"/api/refuse", "", "", 409, "A job is already running."},
  };
  for (const Case& c : cases) {
    // Adds the path and body to any failure message, which otherwise would not tell which row
    // failed.
    SCOPED_TRACE(c.path + " " + c.body);
    ApiResponse r = post(c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.status);
    // Must be an ASSERT: on a non-const object, r.body["error"] would insert a null member where
    // none exists.
    ASSERT_TRUE(r.body.contains("error"));
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  // The good counterpart to the rows above: the charset parameter after the semicolon must not
  // turn a JSON body into a 415.
  EXPECT_EQ(post("/api/scan", R"({"drive_ids": [1, 2], "full": true, "limit": 5})",
                 "application/json; charset=UTF-8")
                .body,
            json({{"ids", {1, 2}}, {"full", true}, {"limit", 5}}));
  // Parsing reads the 2 and stops at the x, and a partly read number is refused instead of being
  // taken as 2.
  EXPECT_EQ(router.dispatch("GET", "/api/files", "", "", {{"page", "2x"}}).status, 400);
}

TEST_F(ApiRouterTest, HandlerFailuresAreGeneric500s) {
  ApiResponse r = post("/api/crash", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json({{"error", "internal error"}}));  // no details leak to the client
}

// A failure a translator knows becomes its answer; others stay generic 500s.
TEST_F(ApiRouterTest, TranslatorsTurnKnownFailuresIntoAnswers) {
  struct Busy : std::runtime_error {
    Busy() : std::runtime_error("database is locked") {}
  };
  router.post("/api/busy", [](const ApiRequest&) -> ApiResponse { throw Busy(); });
  router.add_error_translator([](const std::exception& e) -> std::optional<ApiResponse> {
    // The pointer form of dynamic_cast gives nullptr for another type instead of throwing, and
    // nullopt then passes the exception on.
    if (!dynamic_cast<const Busy*>(&e)) return std::nullopt;
    ApiResponse r = ApiResponse::error(503, "busy");
    r.headers.emplace_back("Retry-After", "2");
    return r;
  });
  ApiResponse r = post("/api/busy", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, json({{"error", "busy"}}));
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Retry-After", "2"}));
  // With the translator in place, an exception it does not recognise must still end as the generic
  // 500.
  EXPECT_EQ(post("/api/crash", "").status, 500);
}

// Parameters name files and folders: a control character in one is refused before any
// handler runs, wherever it comes from (path segment, query name or value, body text).
TEST_F(ApiRouterTest, ControlCharactersInParametersAre400s) {
  // Counts handler runs in both routes; a 400 alone would not prove that the request was stopped
  // before the handler.
  int calls = 0;
  router.get("/api/folders/{name}", [&](const ApiRequest&) {
    ++calls;
    return json::object();
  });
  router.post("/api/folders", [&](const ApiRequest&) {
    ++calls;
    return json::object();
  });
  // Built by length because a literal "\0" converted to a string would end at the NUL and come out
  // empty.
  const std::string nul(1, '\0');
  const std::vector<std::pair<std::string, std::multimap<std::string, std::string>>> gets = {
      {"/api/folders/a" + nul, {}},
      {"/api/folders/a\x1b[2Jb", {}},
      {"/api/folders/x", {{"parent", nul}}},
      {"/api/folders/x", {{"parent", "a\rb"}}},
      {"/api/folders/x", {{"parent", "a\x7f"}}},
      {"/api/folders/x", {{"p" + nul, "1"}}},
  };
  for (const auto& [path, query] : gets) {
    SCOPED_TRACE(path);
    ApiResponse r = router.dispatch("GET", path, "", "", query);
    EXPECT_EQ(r.status, 400);
    // Messages for a bad name and a bad value differ, but both contain these words, so one check
    // serves every row.
    EXPECT_NE(r.body["error"].get<std::string>().find("control characters"), std::string::npos);
  }
  for (const std::string body : {R"({"path": "/a\u0000b"})", R"({"list": ["ok", "\u0000"]})",
                                 R"({"a\u0000": 1})", R"({"deep": {"x": "\u0000"}})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/api/folders", body).status, 400);
  }
  EXPECT_EQ(calls, 0);
  // Other text passes: spaces, tabs in a body text, non-ASCII.
  EXPECT_EQ(router.dispatch("GET", "/api/folders/caf\xc3\xa9 x", "", "", {{"q", "a b"}}).status,
            200);
  // JSON decodes \t to a tab, which a path segment or query value may not hold; in a body only NUL
  // is refused.
  EXPECT_EQ(post("/api/folders", R"({"path": "/a\tb"})").status, 200);
  // One run from the accepted GET and one from the accepted POST.
  EXPECT_EQ(calls, 2);
}

TEST_F(ApiRouterTest, RejectsBadRegistrations) {
  auto ok = [](const ApiRequest&) { return json::object(); };
  // The fixture's constructor has already added this method and pattern.
  EXPECT_THROW(router.get("/api/drives/{id}", ok), std::invalid_argument);  // twice
  EXPECT_THROW(router.get("/drives", ok), std::invalid_argument);
  EXPECT_THROW(router.get("/api//x", ok), std::invalid_argument);
  EXPECT_NO_THROW(router.put("/api/drives/{id}", ok));  // same path, other method
}

}  // namespace
}  // namespace pilvar::ui

#include "pilvar/ui/http/api_router.h"

#include <gtest/gtest.h>

namespace pilvar::ui {
namespace {

using nlohmann::json;

class ApiRouterTest : public ::testing::Test {
 protected:
  ApiRouterTest() {
    router.get("/api/drives/{id}", [](const ApiRequest& r) {
      return json{{"id", r.param_int("id")}};
    });
    router.get("/api/drives/summary", [](const ApiRequest&) { return json{{"summary", true}}; });
    router.post("/api/drives/{id}/label", [](const ApiRequest& r) {
      return json{{"id", r.param_int("id")}, {"label", r.text("label")}};
    });
    router.post("/api/scan", [](const ApiRequest& r) {
      json out{{"ids", r.integers("drive_ids")}, {"full", r.opt_flag("full").value_or(false)}};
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
  r = router.dispatch("GET", "/api/files", "", "",
                      {{"page", "3"}, {"type", "image"}, {"type", "video"}});
  EXPECT_EQ(r.body, json({{"page", 3}, {"types", {"image", "video"}}}));
}

TEST_F(ApiRouterTest, UnknownPathsAndMethods) {
  auto r = router.dispatch("GET", "/api/nothing", "", "", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, json({{"error", "not found"}}));
  EXPECT_EQ(router.dispatch("DELETE", "/api/drives/4", "", "", {}).status, 405);
  EXPECT_EQ(router.dispatch("GET", "/api/drives/4/", "", "", {}).status, 404);
}

TEST_F(ApiRouterTest, InputErrorsAre4xxWithAJsonError) {
  struct Case {
    std::string path, body, type;
    int status;
    std::string error;
  };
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
    SCOPED_TRACE(c.path + " " + c.body);
    ApiResponse r = post(c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.body.contains("error"));
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  EXPECT_EQ(post("/api/scan", R"({"drive_ids": [1, 2], "full": true, "limit": 5})",
                 "application/json; charset=UTF-8")
                .body,
            json({{"ids", {1, 2}}, {"full", true}, {"limit", 5}}));
  EXPECT_EQ(router.dispatch("GET", "/api/files", "", "", {{"page", "2x"}}).status, 400);
}

TEST_F(ApiRouterTest, HandlerFailuresAreGeneric500s) {
  ApiResponse r = post("/api/crash", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json({{"error", "internal error"}}));  // no details leak to the client
}

TEST_F(ApiRouterTest, RejectsBadRegistrations) {
  auto ok = [](const ApiRequest&) { return json::object(); };
  EXPECT_THROW(router.get("/api/drives/{id}", ok), std::invalid_argument);  // twice
  EXPECT_THROW(router.get("/drives", ok), std::invalid_argument);
  EXPECT_THROW(router.get("/api//x", ok), std::invalid_argument);
  EXPECT_NO_THROW(router.put("/api/drives/{id}", ok));  // same path, other method
}

}  // namespace
}  // namespace pilvar::ui

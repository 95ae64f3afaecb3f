#include "pilvar/ui/http/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <thread>

#include "pilvar/ui/http/auth_store.h"
#include "pilvar/ui/http/test_support.h"

namespace pilvar::ui {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::write_text;

const std::string THUMB = std::string(40, 'a') + ".jpg";

// A served tree: the built app, the artwork, the thumbnail cache and, beside them, a
// file no request may reach.
struct Tree {
  Tree() {
    write_text(root.path() / "web/index.html", "<html>app</html>");
    write_text(root.path() / "web/static/index-abc123.js", "console.log(1)");
    write_text(root.path() / "art/PilvarLogo.svg", "<svg>logo</svg>");
    write_text(root.path() / "art/PilvarLogoIcon.svg", "<svg>icon</svg>");
    write_text(root.path() / "thumbs" / THUMB, "JPEGDATA");
    write_text(root.path() / "private/secret.txt", "do not serve");
    write_text(root.path() / "reports/r.csv", std::string(200000, 'x'));
    std::filesystem::create_symlink(root.path() / "private/secret.txt",
                                    root.path() / "thumbs" / (std::string(40, 'b') + ".jpg"));
  }
  ServerOptions options(ServerMode mode) const {
    ServerOptions o;
    o.mode = mode;
    o.web_root = root.path() / "web";
    o.artwork_dir = root.path() / "art";
    o.thumbnails_dir = root.path() / "thumbs";
    o.threads = 4;
    return o;
  }
  TempDir root;
};

std::shared_ptr<ApiRouter> test_api(const std::filesystem::path& report = {}) {
  auto api = std::make_shared<ApiRouter>();
  api->get("/api/report", [report](const ApiRequest&) {
    return ApiResponse::download({report, "text/csv", "Clutter Report é.csv"});
  });
  api->get("/api/ping", [](const ApiRequest&) { return json{{"pong", true}}; });
  api->post("/api/echo", [](const ApiRequest& r) { return json{{"text", r.text("text")}}; });
  api->post("/api/crash",
            [](const ApiRequest&) -> ApiResponse { throw std::runtime_error("boom"); });
  return api;
}

// ---- Desktop form ------------------------------------------------------------------

class DesktopServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o = tree.options(ServerMode::desktop);
    o.desktop_token = token;
    server = std::make_unique<WebServer>(o, test_api(tree.root.path() / "reports/r.csv"));
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    cookie = {{"Cookie", server->desktop_cookie_name() + "=" + token}};
  }

  httplib::Headers with(httplib::Headers extra) const {
    extra.insert(cookie.begin(), cookie.end());
    return extra;
  }

  Tree tree;
  std::string token = make_launch_token();
  std::unique_ptr<WebServer> server;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers cookie;
};

TEST_F(DesktopServerTest, TokenUrlBecomesACookieAndEverythingElseNeedsIt) {
  auto res = client->Get("/?token=" + token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  EXPECT_EQ(set_cookie.rfind(server->desktop_cookie_name() + "=" + token + ";", 0), 0u)
      << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);

  EXPECT_EQ(client->Get("/?token=" + std::string(64, '0'))->status, 403);
  EXPECT_EQ(client->Get("/")->status, 403);
  EXPECT_EQ(client->Get("/static/index-abc123.js")->status, 403);
  EXPECT_EQ(client->Get("/thumbnails/" + THUMB)->status, 403);
  res = client->Get("/api/ping");
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(json::parse(res->body).contains("error"));
  httplib::Headers wrong = {{"Cookie", server->desktop_cookie_name() + "=" + std::string(64, '0')}};
  EXPECT_EQ(client->Get("/api/ping", wrong)->status, 401);

  res = client->Get("/", cookie);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<html>app</html>");
  EXPECT_EQ(client->Get("/api/ping", cookie)->body, R"({"pong":true})");
}

TEST_F(DesktopServerTest, RefusesOtherHostNames) {
  const std::string port = std::to_string(server->port());
  EXPECT_EQ(client->Get("/api/ping", with({{"Host", "localhost:" + port}}))->status, 200);
  const std::vector<std::string> hosts = {"evil.example:" + port, "evil.example", "127.0.0.1",
                                          "127.0.0.1:1" + port, "localhost.evil.example:" + port};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_EQ(client->Get("/api/ping", with({{"Host", host}}))->status, 403);
    EXPECT_EQ(client->Get("/?token=" + token, {{"Host", host}})->status, 403);
  }
}

TEST_F(DesktopServerTest, RefusesCrossOriginStateChanges) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server->port());
  const std::string body = R"({"text": "hi"})";
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 200},
      {{{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      // A same-origin form post under "Referrer-Policy: no-referrer" (Chromium).
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},  // another port on the same host
  };
  for (const Case& c : cases) {
    auto res = client->Post("/api/echo", with(c.headers), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

TEST_F(DesktopServerTest, ApiErrorsAreJson) {
  auto res = client->Post("/api/echo", cookie, "{oops", "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["error"], "request body is not valid JSON");
  res = client->Post("/api/echo", cookie, "{}", "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["error"], "'text' is required");
  res = client->Post("/api/crash", cookie, "{}", "application/json");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"error":"internal error"})");
  res = client->Get("/api/nothing", cookie);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(DesktopServerTest, StreamsDownloadsTheHandlerChose) {
  auto res = client->Get("/api/report", cookie);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string(200000, 'x'));
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv");
  // (header values arrive decoded: on the wire the name is percent-encoded)
  EXPECT_EQ(
      res->get_header_value("Content-Disposition"),
      "attachment; filename=\"Clutter Report __.csv\"; filename*=UTF-8''Clutter Report é.csv");
}

TEST_F(DesktopServerTest, ServesOnlyValidatedNamesFromTheirFolders) {
  auto res = client->Get("/thumbnails/" + THUMB, cookie);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "JPEGDATA");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");

  const std::vector<std::string> refused = {
      "/thumbnails/" + std::string(40, 'b') + ".jpg",  // a link out of the cache
      "/thumbnails/" + std::string(40, 'A') + ".jpg",
      "/thumbnails/" + std::string(39, 'a') + ".jpg",
      "/thumbnails/" + std::string(40, 'a') + ".jpeg",
      "/thumbnails/../private/secret.txt",
      "/thumbnails/..%2fprivate%2fsecret.txt",
      "/thumbnails/%2e%2e/private/secret.txt",
      "/assets/..%2f..%2fprivate%2fsecret.txt",
      "/assets/.hidden",
      "/../private/secret.txt",
      "/%2e%2e/private/secret.txt",
      "/web/../private/secret.txt",
      "/missing.js",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    res = client->Get(path, cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("do not serve"), std::string::npos);
  }

  EXPECT_EQ(client->Get("/static/index-abc123.js", cookie)->body, "console.log(1)");
  EXPECT_EQ(client->Get("/assets/PilvarLogo.svg", cookie)->body, "<svg>logo</svg>");
  EXPECT_EQ(client->Get("/favicon.svg")->body, "<svg>icon</svg>");
  EXPECT_EQ(client->Get("/static/index-abc123.js", cookie)->get_header_value("Cache-Control"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(client->Get("/assets/index.html", cookie)->status, 404);  // artwork only
  EXPECT_EQ(client->Get("/dedupe/groups", cookie)->status, 404);
}

// Over the loopback interface answers go out uncompressed, whatever the browser accepts.
TEST_F(DesktopServerTest, SendsAnswersUncompressed) {
  client->set_decompress(false);
  for (const std::string path : {"/static/index-abc123.js", "/api/ping", "/"}) {
    SCOPED_TRACE(path);
    auto res = client->Get(path, with({{"Accept-Encoding", "gzip, deflate, br"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
  }
  EXPECT_EQ(client->Get("/static/index-abc123.js", with({{"Accept-Encoding", "br"}}))->body,
            "console.log(1)");
}

// ---- Server form -------------------------------------------------------------------

class LoginServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    support = new TempDir();
    set_password(support->path(), "open sesame");
  }
  static void TearDownTestSuite() { delete support; }

  // The real password file is checked in one test; the others use a quick stand-in,
  // since every real check costs 200000 PBKDF2 rounds.
  void start(bool tls = false, bool real_store = false) {
    ServerOptions o = tree.options(ServerMode::server);
    o.host = "127.0.0.1";
    o.support_dir = support->path();
    o.session_secret = session_secret(support->path());
    o.login_throttle = {std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
    o.tls = tls;
    if (!real_store) o.password_check = [](const std::string& p) { return p == "open sesame"; };
    server = std::make_unique<WebServer>(o, test_api());
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  void SetUp() override { start(); }

  httplib::Result login(const std::string& password, const std::string& next = "") {
    return client->Post("/login", httplib::Params{{"password", password}, {"next", next}});
  }
  // The Cookie header a browser would send back.
  static httplib::Headers cookie_of(const httplib::Result& res) {
    std::string c = res->get_header_value("Set-Cookie");
    return {{"Cookie", c.substr(0, c.find(';'))}};
  }

  static TempDir* support;
  Tree tree;
  std::unique_ptr<WebServer> server;
  std::unique_ptr<httplib::Client> client;
};
TempDir* LoginServerTest::support = nullptr;

TEST_F(LoginServerTest, GateSendsBrowsersToTheLoginPage) {
  auto res = client->Get("/");
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/login");
  res = client->Get("/thumbnails/" + THUMB);
  EXPECT_EQ(res->status, 303);
  // (httplib's client decodes header values: on the wire this is next=%2Fthumbnails%2F...)
  EXPECT_EQ(res->get_header_value("Location"), "/login?next=/thumbnails/" + THUMB);
  EXPECT_EQ(client->Get("/api/ping")->status, 401);
  EXPECT_EQ(client->Get("/static/index-abc123.js")->status, 303);

  res = client->Get("/login");
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Your files, in a row."), std::string::npos);
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(client->Get("/favicon.svg")->status, 200);
}

// Over a network text answers are gzipped, never brotli-compressed (too slow on the fly).
TEST_F(LoginServerTest, CompressesTextWithGzipOnly) {
  client->set_decompress(false);
  const struct {
    std::string accept;
    std::string encoding;
  } cases[] = {{"gzip, deflate, br", "gzip"}, {"br", ""}, {"GZIP", "gzip"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    auto res = client->Get("/login", {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding);
  }
}

TEST_F(LoginServerTest, RightPasswordLandsOnThePageFirstAskedFor) {
  server.reset();
  start(/*tls=*/false, /*real_store=*/true);
  auto res = login("open sesame", "/thumbnails/" + THUMB);
  ASSERT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/thumbnails/" + THUMB);
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);

  const auto cookie = cookie_of(res);
  EXPECT_EQ(client->Get("/thumbnails/" + THUMB, cookie)->body, "JPEGDATA");
  EXPECT_EQ(client->Get("/", cookie)->body, "<html>app</html>");
  EXPECT_EQ(client->Get("/api/ping", cookie)->status, 200);
  res = client->Get("/login", cookie);  // already logged in: straight to the app
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");

  // A tampered cookie is no login at all.
  std::string forged = cookie.begin()->second;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(client->Get("/", {{"Cookie", forged}})->status, 303);
}

TEST_F(LoginServerTest, OffSiteTargetsFallBackToTheApp) {
  for (const char* next : {"//evil.example/", "https://evil.example/", "/login", ""}) {
    SCOPED_TRACE(next);
    auto res = login("open sesame", next);
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
  }
}

TEST_F(LoginServerTest, WrongPasswordIsRefusedAndSlowsTheClientDown) {
  auto res = login("open sesame!", "/x");
  EXPECT_EQ(res->status, 401);
  EXPECT_NE(res->body.find("Incorrect password"), std::string::npos);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  EXPECT_EQ(res->body.find("open sesame"), std::string::npos);  // the field is cleared

  // Right away even the right password waits for the delay to pass.
  res = login("open sesame");
  EXPECT_EQ(res->status, 429);
  EXPECT_TRUE(res->has_header("Retry-After"));
  std::this_thread::sleep_for(std::chrono::milliseconds(220));
  EXPECT_EQ(login("open sesame")->status, 303);
}

TEST_F(LoginServerTest, CrossSiteLoginPostsAreRefused) {
  auto res = client->Post("/login", {{"Origin", "http://evil.example"}}, "password=open+sesame",
                          "application/x-www-form-urlencoded");
  EXPECT_EQ(res->status, 403);
}

TEST_F(LoginServerTest, CookiesAreSecureOverTls) {
  server.reset();
  start(/*tls=*/true);
  auto res = login("open sesame");
  ASSERT_EQ(res->status, 303);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
}

TEST(WebServerOptions, RefusesUnsafeConfigurations) {
  ServerOptions desktop;
  desktop.mode = ServerMode::desktop;
  EXPECT_THROW(WebServer(desktop, nullptr), std::invalid_argument);  // no token
  desktop.desktop_token = make_launch_token();
  desktop.host = "0.0.0.0";
  EXPECT_THROW(WebServer(desktop, nullptr), std::invalid_argument);
  ServerOptions server;
  server.mode = ServerMode::server;
  server.host = "0.0.0.0";
  EXPECT_THROW(WebServer(server, nullptr), std::invalid_argument);  // no secret
}

}  // namespace
}  // namespace pilvar::ui

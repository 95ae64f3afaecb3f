/*
 * Runs the web server on loopback ports and talks to it over HTTP, so request checks, routes and
 * connection limits are tested together through the socket. Tree lays out the served folders and
 * test_api adds a few small routes; one fixture starts the desktop form over them, the other the
 * server form. Desktop tests send a cookie built from the launch token, while login tests post a
 * password and send back the cookie they were given. Later tests use raw sockets for requests an
 * HTTP client would not send, then TLS and refused options. The login throttle's clock is moved by
 * hand, so its delays need no sleeping.
 */
#include "pilvar/ui/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "pilvar/ui/http/auth_store.h"
#include "pilvar/ui/http/test_support.h"

namespace pilvar::ui {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::write_text;

// A well-formed cache name: forty lower-case characters and ".jpg". The refused names further down
// differ from it in one respect each, such as length, case or extension.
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
    // Large enough that a download cut short would show when the body is compared.
    write_text(root.path() / "reports/r.csv", std::string(200000, 'x'));
    // The link's name is well formed, so a check of names alone would let it through; it is
    // refused only if the server notices that it leads out of the thumbnail folder.
    std::filesystem::create_symlink(root.path() / "private/secret.txt",
                                    root.path() / "thumbs" / (std::string(40, 'b') + ".jpg"));
  }
  // Leaves the port at 0, so each server picks a free one and tests do not collide. The caller
  // still has to add what the chosen form requires: a token, or a secret and a support folder.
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

// The report path is copied into its handler. Tests that never ask for /api/report leave it empty.
std::shared_ptr<ApiRouter> test_api(const std::filesystem::path& report = {}) {
  auto api = std::make_shared<ApiRouter>();
  api->get("/api/report", [report](const ApiRequest&) {
    return ApiResponse::download({report, "text/csv", "Clutter Report é.csv"});
  });
  api->get("/api/ping", [](const ApiRequest&) { return json{{"pong", true}}; });
  api->post("/api/echo", [](const ApiRequest& r) { return json{{"text", r.text("text")}}; });
  // The return type is spelled out because the body only throws: without it the lambda would
  // return void and not fit a handler.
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
    // start() comes back once requests are accepted, and the port is known only from then on, so
    // the client and the cookie are made after it.
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Built by hand from the token, so the other tests need not go through the token URL first.
    cookie = {{"Cookie", server->desktop_cookie_name() + "=" + token}};
  }

  // Takes the headers by value and adds the login cookie to that copy. Headers is a multimap, so a
  // Cookie already in `extra` would be joined by a second one, not replaced.
  httplib::Headers with(httplib::Headers extra) const {
    extra.insert(cookie.begin(), cookie.end());
    return extra;
  }

  // Declared before the server, so it is destroyed after it: the folders are still there while the
  // last requests end.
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
  // rfind at position 0 is a "starts with" test. The semicolon in the pattern makes sure the
  // cookie's value ends where the token does.
  EXPECT_EQ(set_cookie.rfind(server->desktop_cookie_name() + "=" + token + ";", 0), 0u)
      << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);

  // As long as a real token, so it is the comparison of contents that has to refuse it.
  EXPECT_EQ(client->Get("/?token=" + std::string(64, '0'))->status, 403);
  EXPECT_EQ(client->Get("/")->status, 403);
  EXPECT_EQ(client->Get("/static/index-abc123.js")->status, 403);
  EXPECT_EQ(client->Get("/thumbnails/" + THUMB)->status, 403);
  // Without the cookie an API path answers 401 with JSON, where the pages above answered 403.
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
  // "localhost" with the right port is accepted beside 127.0.0.1.
  EXPECT_EQ(client->Get("/api/ping", with({{"Host", "localhost:" + port}}))->status, 200);
  // These cover a foreign name with and without the port, the right address without a port, a port
  // that merely ends in the right digits (40000 becomes 140000), and a name that only begins with
  // "localhost".
  const std::vector<std::string> hosts = {"evil.example:" + port, "evil.example", "127.0.0.1",
                                          "127.0.0.1:1" + port, "localhost.evil.example:" + port};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_EQ(client->Get("/api/ping", with({{"Host", host}}))->status, 403);
    // Even the right token is refused under a foreign Host, because the Host check runs before
    // desktop_gate reads the token.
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
  // Each request carries the valid cookie, so a 403 can come only from the origin check. The first
  // case sends neither Origin nor Sec-Fetch-Site, as programs other than browsers do, and is let
  // through.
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
    // The message shows the first header's value. The case without headers needs the test, since
    // begin() of an empty map must not be dereferenced.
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
  // The handler throws "boom"; the answer must hold a fixed text and not the exception's own.
  res = client->Post("/api/crash", cookie, "{}", "application/json");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"error":"internal error"})");
  // An unknown path under /api/ answers in JSON too, so the app can parse each failure the same
  // way.
  res = client->Get("/api/nothing", cookie);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

// The header carries the name twice. The plain form is ASCII, and "é" takes two bytes in UTF-8,
// which is why it turns into two underscores there; the second form keeps the letter.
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

  // Beside malformed names, the list tries to climb out of a folder with plain dots, with encoded
  // slashes (%2f) and with encoded dots (%2e). The encoded ones matter because a check made before
  // decoding would not see them.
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
    // The status alone would not prove it: the private text must not appear in the body of a 404
    // either.
    EXPECT_EQ(res->body.find("do not serve"), std::string::npos);
  }

  EXPECT_EQ(client->Get("/static/index-abc123.js", cookie)->body, "console.log(1)");
  EXPECT_EQ(client->Get("/assets/PilvarLogo.svg", cookie)->body, "<svg>logo</svg>");
  // Sent without the cookie: the icon is the one file the desktop gate gives to anybody.
  EXPECT_EQ(client->Get("/favicon.svg")->body, "<svg>icon</svg>");
  // 31536000 seconds are 365 days. A file that changes gets a new hashed name, so an old copy in a
  // browser's cache does no harm.
  EXPECT_EQ(client->Get("/static/index-abc123.js", cookie)->get_header_value("Cache-Control"),
            "public, max-age=31536000, immutable");
  // index.html exists in the web folder but not in the artwork folder, so this would succeed only
  // if /assets/ looked in the wrong place.
  EXPECT_EQ(client->Get("/assets/index.html", cookie)->status, 404);  // artwork only
  // An unknown page path is a 404; the server does not fall back to index.html for it.
  EXPECT_EQ(client->Get("/dedupe/groups", cookie)->status, 404);
}

// Over the loopback interface answers go out uncompressed, whatever the browser accepts.
TEST_F(DesktopServerTest, SendsAnswersUncompressed) {
  // Keeps the client from unpacking answers by itself, so the checks see what was really sent.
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
  // One folder and one password for the whole suite, so that setting the password is not repeated
  // for each test. It is held by pointer to be made and deleted in these two hooks.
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
    // The first wrong password costs 200 ms on the hand-moved clock.
    o.login_throttle = {std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
    // Called from the server's worker threads while the test thread moves the clock, hence the
    // atomic. It captures the fixture, which therefore has to outlive the server.
    o.throttle_clock = [this] {
      return LoginThrottle::Clock::time_point(std::chrono::nanoseconds(clock_ns.load()));
    };
    o.tls = tls;
    // With real_store the check stays empty, and the login route then falls back to
    // verify_password on the support folder.
    if (!real_store) o.password_check = [](const std::string& p) { return p == "open sesame"; };
    server = std::make_unique<WebServer>(o, test_api());
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  // Each test begins with a running server in the default setup. One that needs other options
  // stops it with server.reset() and starts again.
  void SetUp() override { start(); }

  httplib::Result login(const std::string& password, const std::string& next = "") {
    return client->Post("/login", httplib::Params{{"password", password}, {"next", next}});
  }
  // The Cookie header a browser would send back.
  static httplib::Headers cookie_of(const httplib::Result& res) {
    // Keeps the part before the first semicolon: "name=value; HttpOnly" becomes "name=value". The
    // attributes are meant for the browser and are not sent back.
    std::string c = res->get_header_value("Set-Cookie");
    return {{"Cookie", c.substr(0, c.find(';'))}};
  }

  // The throttle's clock, moved by hand.
  void advance(std::chrono::milliseconds d) {
    clock_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // Declared before the server, so it still exists while the workers that read it are being
  // stopped.
  std::atomic<std::int64_t> clock_ns{0};

  static TempDir* support;
  Tree tree;
  std::unique_ptr<WebServer> server;
  std::unique_ptr<httplib::Client> client;
};
TempDir* LoginServerTest::support = nullptr;

TEST_F(LoginServerTest, GateSendsBrowsersToTheLoginPage) {
  auto res = client->Get("/");
  EXPECT_EQ(res->status, 303);
  // A request for "/" gets no next parameter, unlike the thumbnail below.
  EXPECT_EQ(res->get_header_value("Location"), "/login");
  res = client->Get("/thumbnails/" + THUMB);
  EXPECT_EQ(res->status, 303);
  // (httplib's client decodes header values: on the wire this is next=%2Fthumbnails%2F...)
  EXPECT_EQ(res->get_header_value("Location"), "/login?next=/thumbnails/" + THUMB);
  EXPECT_EQ(client->Get("/api/ping")->status, 401);
  // The app's own files are behind the gate as well, so the login page cannot rely on any of them
  // for its looks or script.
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
  // "GZIP" shows that the name is matched whatever its case, and "br" alone that the answer then
  // goes out plain. A missing Content-Encoding header reads as an empty string, which is what the
  // plain cases expect.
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
  // Always changes the last character: "A" becomes "B" and anything else becomes "A". The rest of
  // the cookie, its name included, stays right.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(client->Get("/", {{"Cookie", forged}})->status, 303);
}

TEST_F(LoginServerTest, OffSiteTargetsFallBackToTheApp) {
  // "//evil.example/" starts with a slash like a local path, but browsers read it as another host.
  // "/login" is local, yet would lead someone who just logged in back to the login page.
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
  // The clock stood at 0 when the password failed. At 199 ms a try is still refused and at 200 ms
  // it passes, which also shows that the tries refused in between did not lengthen the delay.
  advance(std::chrono::milliseconds(199));
  EXPECT_EQ(login("open sesame")->status, 429);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(login("open sesame")->status, 303);
}

TEST_F(LoginServerTest, CrossSiteLoginPostsAreRefused) {
  // The password is right, so the 403 comes from the origin check and not from a failed login.
  auto res = client->Post("/login", {{"Origin", "http://evil.example"}}, "password=open+sesame",
                          "application/x-www-form-urlencoded");
  EXPECT_EQ(res->status, 403);
}

TEST_F(LoginServerTest, CookiesAreSecureOverTls) {
  server.reset();
  // The flag alone does not turn on TLS: the server goes on speaking plain HTTP, as it would
  // behind a proxy, which is why the ordinary client still reaches it.
  start(/*tls=*/true);
  auto res = login("open sesame");
  ASSERT_EQ(res->status, 303);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
}

// Each login is its own session: logging out ends it, and the cookie copied before is
// refused from then on; the cookie lasts days, not a year.
TEST_F(LoginServerTest, LogoutEndsTheSessionOfThatCookieOnly) {
  // Two logins from one client in a row: a success leaves no delay behind, so the second is not
  // held up.
  auto first = login("open sesame");
  auto second = login("open sesame");
  ASSERT_EQ(first->status, 303);
  // Seven days: 7 * 24 * 3600 = 604800 seconds.
  EXPECT_NE(first->get_header_value("Set-Cookie").find("; Max-Age=604800"), std::string::npos)
      << first->get_header_value("Set-Cookie");
  const auto a = cookie_of(first), b = cookie_of(second);
  // The same password gives a different cookie each time, because each login opens a session of
  // its own.
  EXPECT_NE(a.begin()->second, b.begin()->second);
  EXPECT_EQ(client->Get("/api/ping", a)->status, 200);

  auto res = client->Post("/logout", a, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/login");
  EXPECT_NE(res->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // The cookie sent here is unchanged and its end is still days away; it is refused because its
  // session was closed.
  EXPECT_EQ(client->Get("/api/ping", a)->status, 401);
  EXPECT_EQ(client->Get("/", a)->status, 303);
  EXPECT_EQ(client->Get("/api/ping", b)->status, 200);  // the other login goes on

  // Logging out is same-origin only.
  EXPECT_EQ(
      client
          ->Post("/logout", {{"Cookie", b.begin()->second}, {"Origin", "http://evil.example"}}, "",
                 "application/x-www-form-urlencoded")
          ->status,
      403);
  // The refused logout must also have had no effect: the session is still open.
  EXPECT_EQ(client->Get("/api/ping", b)->status, 200);

  res = client->Get("/api/session", b);
  ASSERT_EQ(res->status, 200);
  // Compares the whole object, so a field added to or dropped from the answer shows here.
  EXPECT_EQ(json::parse(res->body),
            (json{{"form", "server"}, {"can_log_out", true}, {"native_folder_chooser", false}}));
}

// A new password ends every login at once, in the running server and after a restart.
TEST_F(LoginServerTest, NewPasswordEndsEveryLogin) {
  TempDir own;
  set_password(own.path(), "first");
  int port = 0;  // the cookie's name carries the port: a restart keeps it
  // Starts a server on the same support folder and, after the first call, on the same port. The
  // first call passes 0 and stores the port it was given.
  const auto start_on = [&] {
    // The old server must be gone before the new one starts, since a port in use is not shared and
    // the start would fail.
    server.reset();
    ServerOptions o = tree.options(ServerMode::server);
    o.host = "127.0.0.1";
    o.port = port;
    o.support_dir = own.path();
    // Read from the folder again at each start, as a restarted program would do, not carried over
    // in memory.
    o.session_secret = session_secret(own.path());
    o.password_check = [&](const std::string& p) { return verify_password(own.path(), p); };
    o.throttle_clock = [this] {
      return LoginThrottle::Clock::time_point(std::chrono::nanoseconds(clock_ns.load()));
    };
    server = std::make_unique<WebServer>(o, test_api());
    server->start();
    port = server->port();
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  };
  start_on();
  const auto old_cookie = cookie_of(login("first"));
  EXPECT_EQ(client->Get("/api/ping", old_cookie)->status, 200);

  set_password(own.path(), "second");  // as `pilvar set-password` from another process
  // The server has not been restarted or told about the change, so it has to notice the new
  // password by itself while it runs.
  EXPECT_EQ(client->Get("/api/ping", old_cookie)->status, 401);
  start_on();
  EXPECT_EQ(client->Get("/api/ping", old_cookie)->status, 401);
  EXPECT_EQ(login("first")->status, 401);
  // Steps past the delay that the wrong password just earned; without it the next login would be
  // answered with 429 instead of a cookie.
  advance(std::chrono::seconds(10));
  const auto new_cookie = cookie_of(login("second"));
  EXPECT_EQ(client->Get("/api/ping", new_cookie)->status, 200);
  // The sessions outlive a restart (the file keeps them) until the password changes.
  start_on();
  EXPECT_EQ(client->Get("/api/ping", new_cookie)->status, 200);
}

// ---- Raw connections --------------------------------------------------------------

// A TCP connection to 127.0.0.1:`port` from the source address `from`.
int connect_from(const char* from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  // Binding before connecting chooses the source address, so a test can appear as a second client
  // such as 127.0.0.2. The source port is left at 0 for the system to pick.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return -1;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  // Ports are stored in network byte order.
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the whole test program. A partial write counts as failure too.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything the server sends until it closes the connection; waits at most `cap` for
// each piece (a cap for a broken server, not a timing under test).
std::string read_until_closed(int fd, std::chrono::seconds cap = std::chrono::seconds(20)) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The marker tells callers that the server stayed silent for the whole cap without closing;
    // what had arrived by then is kept in front of it.
    if (::poll(&p, 1, static_cast<int>(cap.count() * 1000)) <= 0) return out + "<no close>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close. An error such as a reset also means the connection is over, so both
    // end the reading.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(WebServerConnections, SecondServerOnABusyPortFailsToStart) {
  Tree tree;
  ServerOptions o = tree.options(ServerMode::desktop);
  o.desktop_token = make_launch_token();
  // No API router is needed, since no API request is made.
  WebServer first(o, nullptr);
  first.start();
  o.port = first.port();
  // Constructing on a busy port succeeds; the socket is opened only by bind(), which is where the
  // failure has to show.
  WebServer second(o, nullptr);
  try {
    second.bind();
    // FAIL() records the failure and leaves the test; it is reached only when bind() did not
    // throw.
    FAIL() << "two servers listen on port " << o.port;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is the port already in use?"), std::string::npos)
        << e.what();
  }
}

TEST(WebServerConnections, InvalidAddressesAreCalledSo) {
  Tree tree;
  TempDir support;
  ServerOptions o = tree.options(ServerMode::server);
  o.support_dir = support.path();
  o.session_secret = "secret";
  // Two have a part above 255, one has a letter that is not a hexadecimal digit, and the last uses
  // "::" twice, which IPv6 allows only once.
  for (const char* host : {"256.1.1.1", "10.0.0.300", "::g", "1::2::3"}) {
    SCOPED_TRACE(host);
    o.host = host;
    WebServer server(o, nullptr);
    try {
      server.bind();
      FAIL() << "listening on " << host;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("is not a valid IP address"), std::string::npos) << what;
      // The advice about a busy port would send the user looking in the wrong place.
      EXPECT_EQ(what.find("already in use"), std::string::npos) << what;
    }
  }
}

// A client sending its headers a line at a time is cut off once the request's read
// time is up, instead of holding a worker for as long as it keeps sending.
TEST(WebServerConnections, SlowRequestIsCutOff) {
  Tree tree;
  ServerOptions o = tree.options(ServerMode::desktop);
  o.desktop_token = make_launch_token();
  o.request_read_timeout = std::chrono::milliseconds(300);
  WebServer server(o, nullptr);
  server.start();
  const int fd = connect_from("127.0.0.1", server.port());
  ASSERT_GE(fd, 0);
  // A request line without the blank line that ends the headers, so the server has to go on
  // waiting for more.
  ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\n"));
  bool cut_off = false;
  // 400 lines, 50 ms apart: twenty seconds of trickling against a 0.3 s allowance.
  for (int i = 0; i < 400 && !cut_off; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      cut_off = true;
    } else if (!send_text(fd, "X-Slow-" + std::to_string(i) + ": 1\r\n")) {
      // A failed write means the server has already closed its end, which is a cut-off as well.
      cut_off = true;
    }
  }
  EXPECT_TRUE(cut_off);
  const std::string rest = read_until_closed(fd);
  // An answer alone is not enough: the connection has to be closed, because an open one could
  // still occupy a worker.
  EXPECT_EQ(rest.find("<no close>"), std::string::npos) << rest;
  ::close(fd);
}

// Many slow connections from one address (each sent its request line, and nothing more
// for now) hold only that address's share of the workers; another client is still served
// beside them.
TEST(WebServerConnections, SlowClientsCannotStarveOthers) {
  Tree tree;
  TempDir support;
  ServerOptions o = tree.options(ServerMode::server);
  o.host = "127.0.0.1";
  o.support_dir = support.path();
  o.session_secret = "secret";
  o.threads = 4;
  // With four workers and a share of two, the slow address leaves two workers free for the other
  // client.
  o.max_connections_per_client = 2;
  o.request_read_timeout = std::chrono::seconds(60);  // this test is about the shares alone
  WebServer server(o, nullptr);
  server.start();

  constexpr int SLOW = 8;
  // Closed before the server stops, also when an assertion ends the test early.
  struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
      for (int fd : fds) ::close(fd);
    }
  } sockets;
  std::vector<int>& slow = sockets.fds;
  for (int i = 0; i < SLOW; ++i) {
    const int fd = connect_from("127.0.0.2", server.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    ASSERT_TRUE(send_text(fd, "GET /login HTTP/1.1\r\n"));
  }
  // All but the share are turned away at once with a 503.
  int refused = 0;
  std::vector<bool> answered(SLOW, false);
  while (refused < SLOW - 2) {
    // Rebuilt in each round from the sockets that have not been heard from. A closed socket stays
    // readable, so leaving it in would make poll return at once again and again.
    std::vector<pollfd> waiting;
    for (int i = 0; i < SLOW; ++i) {
      if (!answered[i]) waiting.push_back({slow[i], POLLIN, 0});
    }
    if (::poll(waiting.data(), waiting.size(), 20000) <= 0) break;  // a cap, not a timing
    for (const pollfd& p : waiting) {
      if (p.revents == 0) continue;
      const auto i = std::find(slow.begin(), slow.end(), p.fd) - slow.begin();
      // Marked whatever the answer was, so a reply other than 503 is not counted but cannot keep
      // the loop busy either.
      answered[i] = true;
      // Zeroed and read one byte short, so the text is always terminated when it is turned into a
      // string. Its start is enough to see the status.
      char buf[64] = {};
      if (::recv(p.fd, buf, sizeof buf - 1, 0) > 0 &&
          std::string(buf).starts_with("HTTP/1.1 503")) {
        ++refused;
      }
    }
  }
  // Eight connections less the share of two: exactly six are refused.
  EXPECT_EQ(refused, SLOW - 2);

  // The two admitted slow connections are still open here, so this request is served beside them.
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/login");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
}

// A POST without a body declares no length: it is an empty body, answered at once by the
// route (not a wait for the connection to close, nor "not found").
TEST_F(DesktopServerTest, PostWithoutABodyIsAnEmptyBody) {
  // Written by hand on a raw socket, so that the request really goes out without a Content-Length.
  const int fd = connect_from("127.0.0.1", server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      send_text(fd, "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                        "\r\nCookie: " + cookie.begin()->second + "\r\nConnection: close\r\n\r\n"));
  // The request asks for "Connection: close", so the end of the answer is the end of the
  // connection and nothing has to be parsed to find it.
  const std::string answer = read_until_closed(fd);
  ::close(fd);
  // The 400 is the route's own complaint about the missing field, which proves that the request
  // got as far as the handler.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"error":"'text' is required"})"), std::string::npos) << answer;
}

TEST_F(DesktopServerTest, ControlCharactersInParametersAreRefused) {
  // A NUL, an escape character inside a value, a line break, and a NUL in a parameter's name. The
  // ping route ignores its parameters, so the refusal must come from a check made before it.
  for (const std::string target : {"/api/ping?parent=%00", "/api/ping?parent=a%1bb",
                                   "/api/ping?parent=%0d%0a", "/api/ping?x%00=1"}) {
    SCOPED_TRACE(target);
    auto res = client->Get(target, cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find("control characters"),
              std::string::npos);
  }
  // An encoded space is not a control character and must still pass.
  EXPECT_EQ(client->Get("/api/ping?parent=a%20b", cookie)->status, 200);
  auto res = client->Get("/api/session", cookie);
  EXPECT_EQ(json::parse(res->body),
            (json{{"form", "desktop"}, {"can_log_out", false}, {"native_folder_chooser", false}}));
}

// ---- TLS --------------------------------------------------------------------------

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files.
void write_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  // A failed assertion here leaves only this helper and not the calling test, which would then go
  // on without the files.
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, in seconds relative to the present.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the subject itself, which makes the certificate self-signed. Signing comes after
  // all fields are set, because the signature covers them.
  X509_set_issuer_name(x, name);
  // X509_sign returns the signature's size, and 0 when it fails.
  ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  // No cipher and no passphrase: the key is stored unencrypted, so the server can load it without
  // asking.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST_F(LoginServerTest, ServesOverTlsWithSecureCookies) {
  TempDir certs;
  write_self_signed(certs.path() / "cert.pem", certs.path() / "key.pem");
  server.reset();
  ServerOptions o = tree.options(ServerMode::server);
  o.host = "127.0.0.1";
  o.support_dir = support->path();
  o.session_secret = session_secret(support->path());
  o.password_check = [](const std::string& p) { return p == "open sesame"; };
  // The tls option is left at false on purpose of this check: the certificate alone has to bring
  // https in origin() and the Secure mark on cookies.
  o.tls_cert = certs.path() / "cert.pem";
  o.tls_key = certs.path() / "key.pem";
  server = std::make_unique<WebServer>(o, test_api());
  server->start();
  EXPECT_EQ(server->origin().rfind("https://", 0), 0u);

  httplib::SSLClient tls("127.0.0.1", server->port());
  // Nobody vouches for a self-signed certificate, so the client would otherwise refuse to connect.
  tls.enable_server_certificate_verification(false);
  auto res = tls.Get("/login");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  res = tls.Post("/login", httplib::Params{{"password", "open sesame"}, {"next", "/"}});
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 303);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
  EXPECT_EQ(tls.Get("/api/ping", cookie_of(res))->status, 200);

  // Plain HTTP on the TLS port gets no page.
  httplib::Client plain("127.0.0.1", server->port());
  auto p = plain.Get("/login");
  // Either outcome will do, a broken connection or an answer other than 200.
  EXPECT_TRUE(!p || p->status != 200);

  // A key that is not the certificate's, or a missing file, stops the start.
  TempDir other;
  write_self_signed(other.path() / "cert.pem", other.path() / "key.pem");
  // A sound key, but from another pair: the certificate is still the first one, so only comparing
  // the two can reveal the mistake.
  o.tls_key = other.path() / "key.pem";
  // The constructor throws, so a bad TLS setup is reported before any port is opened.
  EXPECT_THROW(WebServer(o, test_api()), std::runtime_error);
  o.tls_key = other.path() / "missing.pem";
  EXPECT_THROW(WebServer(o, test_api()), std::runtime_error);
  o.tls_key.clear();
  // A certificate without a key is a mistake in the options, not a file that failed to load, hence
  // the other exception type.
  EXPECT_THROW(WebServer(o, test_api()), std::invalid_argument);
}

TEST(WebServerOptions, RefusesUnsafeConfigurations) {
  ServerOptions desktop;
  desktop.mode = ServerMode::desktop;
  EXPECT_THROW(WebServer(desktop, nullptr), std::invalid_argument);  // no token
  desktop.desktop_token = make_launch_token();
  // The token is set by now, so the address is the only thing left to object to: the desktop form
  // must stay on loopback.
  desktop.host = "0.0.0.0";
  EXPECT_THROW(WebServer(desktop, nullptr), std::invalid_argument);
  ServerOptions server;
  server.mode = ServerMode::server;
  // The same address that the desktop form refuses; here the missing secret and support folder are
  // the reason.
  server.host = "0.0.0.0";
  EXPECT_THROW(WebServer(server, nullptr), std::invalid_argument);  // no secret
}

}  // namespace
}  // namespace pilvar::ui

/*
 * Checks the launch decisions as plain calls and the two launch functions as whole runs in
 * temporary folders. The launch_server tests end at the password checks and the bad port test ends
 * before any server exists, while the last test runs a real server with a client on a second
 * thread. Two tests change PILVAR_PORT for the whole process, so they must not overlap with other
 * code that reads the environment.
 */
#include "pilvar/ui/launcher/launcher.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace pilvar::ui {
namespace {

TEST(Launcher, NativeWindowUnlessAskedForTheBrowser) {
  EXPECT_TRUE(resolve_native(std::nullopt, std::nullopt));
  EXPECT_TRUE(resolve_native(std::nullopt, std::string("native")));
  // The comparison is case-sensitive: only the exact text "web" selects the browser.
  EXPECT_TRUE(resolve_native(std::nullopt, std::string("WEB")));
  EXPECT_FALSE(resolve_native(std::nullopt, std::string("web")));
  EXPECT_TRUE(resolve_native(true, std::string("web")));  // an explicit choice wins
  EXPECT_FALSE(resolve_native(false, std::nullopt));
}

TEST(Launcher, PortFromTheEnvironmentWins) {
  EXPECT_EQ(resolve_port(8000, std::nullopt).port, 8000);
  EXPECT_EQ(resolve_port(8000, std::string("9123")).port, 9123);
  // The values fail in different ways: "80a" and "8000.0" leave characters unread, "-1", "0" and
  // "65536" parse but are out of range, and from_chars accepts neither a leading space nor a plus
  // sign.
  for (const char* bad : {"", "abc", "80a", " 80", "-1", "0", "65536", "8000.0", "+80"}) {
    SCOPED_TRACE(bad);
    PortChoice c = resolve_port(8000, std::string(bad));
    EXPECT_FALSE(c.error.empty());
    EXPECT_NE(c.error.find("PILVAR_PORT"), std::string::npos);
  }
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string.
    std::string t = (std::filesystem::temp_directory_path() / "pilvar-launch-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(Launcher, ServerFormRefusesToStartWithoutAPassword) {
  TempFolder dir;
  ServeOptions o;
  o.port = 1;  // would fail to bind: proves nothing was opened before the check
  o.support_dir = dir.path / "support";
  o.thumbnails_dir = dir.path / "thumbs";
  // Stays false only if the launch ends before build_api calls the registrar.
  bool registered = false;
  ::testing::internal::CaptureStderr();
  const int status = launch_server(o, [&](ApiRouter&) { registered = true; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err,
            "No server password is set. Run:\n"
            "    pilvar set-password\n"
            "then start the server again.\n");
  EXPECT_FALSE(registered);
}

// A password file that exists but cannot be used is named with the reason, instead of
// being taken for no password at all.
TEST(Launcher, ServerFormNamesADamagedPasswordFile) {
  // make puts something unusable at the password file's path; reason is text that the message must
  // then contain.
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"damaged", [](const std::filesystem::path& f) { std::ofstream(f) << "{ not json"; },
       "not valid JSON"},
      {"a folder",
       [](const std::filesystem::path& f) { std::filesystem::create_directories(f / "x"); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder dir;
    ServeOptions o;
    o.port = 1;
    o.support_dir = dir.path / "support";
    o.thumbnails_dir = dir.path / "thumbs";
    std::filesystem::create_directories(o.support_dir);
    const std::filesystem::path file = o.support_dir / "server_auth.json";
    c.make(file);
    std::ostringstream err;
    o.err = &err;
    // The empty registrar is never called, because the launch ends at the password file.
    EXPECT_EQ(launch_server(o, {}), 1);
    EXPECT_NE(
        err.str().find("The server password file " + file.string() + " is damaged or unreadable ("),
        std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("No server password is set"), std::string::npos);
  }
}

TEST(Launcher, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) {
    EXPECT_TRUE(is_loopback_host(h)) << h;
  }
  for (const char* h : {"0.0.0.0", "", "::", "10.0.0.2", "128.0.0.1", "localhost.example"}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
}

TEST(Launcher, DesktopFormRefusesABadPortVariable) {
  TempFolder dir;
  ::setenv("PILVAR_PORT", "eighty", 1);
  GuiOptions o;
  o.native = false;
  o.support_dir = dir.path;
  o.thumbnails_dir = dir.path / "thumbs";
  ::testing::internal::CaptureStderr();
  // A null registrar is enough here: the port is refused before any router is built.
  const int status = launch_gui(o, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("PILVAR_PORT");
  EXPECT_EQ(status, 2);
  EXPECT_NE(err.find("PILVAR_PORT must be a whole number"), std::string::npos) << err;
}

// Follows the token through a real launch: a request without the cookie gets 401, opening the
// first address returns the cookie, and the same request with it gets 200. stop() then lets
// serve() return, which ends launch_gui with 0.
TEST(Launcher, BrowserFormHandsItsTokenOnlyToTheFirstAddress) {
  TempFolder dir;
  ::unsetenv("PILVAR_PORT");
  GuiOptions o;
  o.native = false;
  o.port = 0;  // any free port
  o.support_dir = dir.path;
  o.thumbnails_dir = dir.path / "thumbs";
  std::thread browser;
  int without_cookie = 0, with_cookie = 0;
  std::string answer;
  o.open_browser = [&](const std::string& url, std::function<void()> stop) {
    // url and stop are copied because they end with the callback, while the thread runs on. The
    // locals captured by reference live until the join below.
    browser = std::thread([&, url, stop] {
      const std::size_t path_at = url.find('/', std::string("http://").size());
      httplib::Client c(url.substr(0, path_at));
      without_cookie = c.Get("/api/ping")->status;
      auto first = c.Get(url.substr(path_at));
      const std::string set_cookie = first->get_header_value("Set-Cookie");
      // Only the part before the first ';' is sent back: the name and value, without the cookie's
      // attributes.
      auto res = c.Get("/api/ping", {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}});
      with_cookie = res->status;
      answer = res->body;
      stop();
    });
  };
  const int status = launch_gui(o, [](ApiRouter& r) {
    r.get("/api/ping", [](const ApiRequest&) { return nlohmann::json{{"pong", true}}; });
  });
  // Joined before the results are read, so the thread's writes are complete and visible.
  browser.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(without_cookie, 401);
  EXPECT_EQ(with_cookie, 200);
  EXPECT_EQ(answer, R"({"pong":true})");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "thumbs"));
}

}  // namespace
}  // namespace pilvar::ui

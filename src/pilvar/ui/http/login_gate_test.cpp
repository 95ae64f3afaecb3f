/*
 * Checks the signed login token, the after-login target, the throttle and the login page through
 * their public functions alone. The token test builds one good token and derives the bad ones from
 * it, so that each differs in a known way. The throttle tests pass in a clock that moves only by
 * hand, which makes delays of seconds exact and free of real waiting.
 */
#include "pilvar/ui/http/login_gate.h"

#include <gtest/gtest.h>

#include "pilvar/ui/http/secrets.h"

namespace pilvar::ui {
namespace {

using std::chrono::milliseconds;

TEST(LoginToken, AcceptsOnlyUntamperedTokensOfItsSecret) {
  const std::string secret = "s3cr3t-s3cr3t-s3cr3t";
  const std::string token = make_login_token(secret, {"abc123", 1700000000});
  const std::optional<LoginClaim> claim = read_login_token(token, secret);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->session_id, "abc123");
  EXPECT_EQ(claim->expires, 1700000000);
  EXPECT_FALSE(read_login_token(token, secret + "x"));  // a new secret logs everyone out
  EXPECT_FALSE(read_login_token(token, ""));

  const std::size_t dot = token.rfind('.');
  const std::string payload = token.substr(0, dot), sig = token.substr(dot + 1);
  std::string flipped = sig;
  // The first character is changed because all six of its bits belong to the first signature byte.
  // In an unpadded 43-character signature the last character also carries two spare bits, so
  // altering that one might leave the decoded bytes the same.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  // Well signed, but not a session: the old, id-less form and claims of the wrong shape.
  const auto signed_state = [&](const std::string& state) {
    // The signature covers the fixed prefix plus the Base64 payload, as for a real token. These
    // states therefore pass the signature check, and only the shape of the claim can get them
    // refused.
    const std::string p = base64url(state);
    return p + "." + base64url(hmac_sha256(secret, "pilvar-login." + p));
  };
  const std::vector<std::string> bad = {
      "",
      ".",
      payload,
      payload + ".",
      "." + sig,
      payload + "." + flipped,
      base64url(R"({"sid": "other", "exp": 1700000000})") + "." + sig,  // payload swapped
      signed_state(R"({"authenticated":true})"),
      signed_state(R"({"sid":"","exp":1})"),
      signed_state(R"({"sid":"x","exp":"1"})"),
      signed_state(R"({"sid":5,"exp":1})"),
      signed_state(R"(["x",1])"),
      "garbage!!.more garbage",
  };
  for (const std::string& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(read_login_token(t, secret));
  }
}

// Besides foreign addresses, the cases pin two borders: "/login" is matched as a whole path
// segment, so "/loginx" is kept, and a path of 3001 characters falls back to "/" although it is
// otherwise well formed.
TEST(SafeNextTarget, KeepsOnlySameSiteRelativePaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/thumbnails/abc.jpg", "/thumbnails/abc.jpg"},
      {"/files?drive=2&q=a%20b", "/files?drive=2&q=a%20b"},
      {"", "/"},
      {"thumbnails/x", "/"},
      {"https://evil.example/", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"/a\\b", "/"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"/login", "/"},
      {"/login?next=/x", "/"},
      {"/login/again", "/"},
      {"/loginx", "/loginx"},
      {"/" + std::string(3000, 'a'), "/"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(safe_next_target(in), out);
  }
}

// The throttle gets a lambda that reads this object by reference, so advance() is seen by its next
// call.
struct FakeClock {
  LoginThrottle::Clock::time_point now{};
  void advance(milliseconds d) { now += d; }
};

TEST(LoginThrottle, DelayDoublesUpToTheCapAndResetsOnSuccess) {
  FakeClock clock;
  LoginThrottle t({milliseconds(500), milliseconds(8000)}, [&] { return clock.now; });
  // The fifth failure reaches the cap of 8000 and the sixth must stay there instead of doubling to
  // 16000.
  const std::vector<long> expected = {500, 1000, 2000, 4000, 8000, 8000};
  for (long want : expected) {
    ASSERT_EQ(t.begin_attempt("10.0.0.1"), milliseconds(0));
    EXPECT_EQ(t.record_failure("10.0.0.1"), milliseconds(want));
    // Inside the window the client is refused, with the time left.
    clock.advance(milliseconds(want - 100));
    // For a delay of 500 the clock has moved 400, so 100 remain. The refused call must not count
    // as a failure, or the next round would not get the expected delay.
    EXPECT_EQ(t.begin_attempt("10.0.0.1"), milliseconds(100));
    clock.advance(milliseconds(100));
  }
  EXPECT_EQ(t.begin_attempt("10.0.0.2"), milliseconds(0)) << "other clients are not slowed";
  t.record_success("10.0.0.2");

  // Six failures are on record here. After the success the next failure costs 500 again, not 8000.
  ASSERT_EQ(t.begin_attempt("10.0.0.1"), milliseconds(0));
  t.record_success("10.0.0.1");
  ASSERT_EQ(t.begin_attempt("10.0.0.1"), milliseconds(0));
  EXPECT_EQ(t.record_failure("10.0.0.1"), milliseconds(500));
}

TEST(LoginThrottle, OneAttemptAtATimePerClient) {
  FakeClock clock;
  LoginThrottle t({}, [&] { return clock.now; });
  ASSERT_EQ(t.begin_attempt("c"), milliseconds(0));
  // No failure is recorded yet, so this refusal comes from the unfinished first attempt alone.
  EXPECT_GT(t.begin_attempt("c"), milliseconds(0)) << "a parallel guess must wait";
  t.record_failure("c");
  clock.advance(milliseconds(500));
  EXPECT_EQ(t.begin_attempt("c"), milliseconds(0));
}

TEST(LoginThrottle, QuietClientStartsAfresh) {
  FakeClock clock;
  LoginThrottle t({milliseconds(500), milliseconds(8000), std::chrono::minutes(10)},
                  [&] { return clock.now; });
  // Each pause of 8000 outlasts the delays of 500, 1000 and 2000, so all three attempts are
  // admitted. A fourth failure would cost 4000 if the count survived the quiet time.
  for (int i = 0; i < 3; ++i) {
    t.begin_attempt("c");
    t.record_failure("c");
    clock.advance(milliseconds(8000));
  }
  clock.advance(std::chrono::minutes(11));
  t.begin_attempt("c");
  EXPECT_EQ(t.record_failure("c"), milliseconds(500));
}

TEST(LoginPage, ShowsTheTextsAndEscapesTheTarget) {
  const std::string page =
      login_page_html("/x\"><script>alert(1)</script>", LoginNotice::incorrect_password, "n0nce");
  for (const char* text : {"Pilvar", "Your files, in a row.", ">Password<", "Log in",
                           "Incorrect password", "nonce=\"n0nce\""}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // The page's own script tag carries a nonce attribute, so this text could come only from an
  // unescaped target.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(login_page_html("/", LoginNotice::none, "n").find("Incorrect password"),
            std::string::npos);
}

}  // namespace
}  // namespace pilvar::ui

/*
 * Tests the session store against real files in a temporary directory, with a hand-moved clock in
 * place of the system one. Expiry is checked by advancing that clock, and sharing between
 * processes by a second store or a direct change to the file.
 */
#include "pilvar/ui/http/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pilvar/ui/http/test_support.h"

namespace pilvar::ui {
namespace {

using std::chrono::hours;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

struct FakeClock {
  SessionStore::Clock::time_point now =
      SessionStore::Clock::time_point(std::chrono::seconds(1700000000));
  // The lambda captures this, so stores see later changes to now, and the FakeClock must outlive
  // them and stay in place.
  SessionStore::Now fn() {
    return [this] { return now; };
  }
};

TEST(SessionStore, SessionsEndByCloseOrAgeAndOutliveTheServer) {
  TempDir dir;
  const auto file = dir.path() / "server_sessions.json";
  FakeClock clock;
  SessionStore store(file, clock.fn());
  const std::string a = store.open(hours(2));
  const std::string b = store.open(hours(1));
  EXPECT_NE(a, b);
  // 32 random bytes at two hex digits each.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(store.is_open(a));
  EXPECT_TRUE(store.is_open(b));
  EXPECT_FALSE(store.is_open(""));
  EXPECT_FALSE(store.is_open("not-a-session"));

  // Private, and only digests: the file alone names no session.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(file).find(a), std::string::npos);

  SessionStore after_restart(file, clock.fn());
  EXPECT_TRUE(after_restart.is_open(a));

  // The clock now reads 1700003600, exactly b's expiry, which counts as ended; a runs until
  // 1700007200.
  clock.now += hours(1);
  EXPECT_FALSE(store.is_open(b));  // its hour is up
  EXPECT_TRUE(store.is_open(a));
  after_restart.close(a);  // another instance's close is seen through the file
  EXPECT_FALSE(store.is_open(a));
}

TEST(SessionStore, RemovedOrDamagedFileEndsEverySession) {
  TempDir dir;
  const auto file = dir.path() / "server_sessions.json";
  FakeClock clock;
  SessionStore store(file, clock.fn());
  const std::string a = store.open(hours(1));
  // The next stat fails, so the stamp differs from the saved one and the map is cleared.
  std::filesystem::remove(file);  // what set-password does
  EXPECT_FALSE(store.is_open(a));

  const std::string b = store.open(hours(1));
  EXPECT_TRUE(store.is_open(b));
  write_text(file, "{ damaged");
  EXPECT_FALSE(store.is_open(b));
  const std::string c = store.open(hours(1));  // a login writes a good file again
  EXPECT_TRUE(store.is_open(c));
}

TEST(SessionStore, StaysBounded) {
  TempDir dir;
  FakeClock clock;
  SessionStore store(dir.path() / "s.json", clock.fn());
  const std::string first = store.open(hours(1));
  std::string last;
  // The first 255 passes fill the store to 256; the last one must evict, and the one-hour session
  // has the earliest expiry.
  for (std::size_t i = 0; i < SessionStore::MAX_SESSIONS; ++i) last = store.open(hours(2));
  EXPECT_FALSE(store.is_open(first));  // the one closest to its end made room
  EXPECT_TRUE(store.is_open(last));
}

}  // namespace
}  // namespace pilvar::ui

#include "pilvar/util/timeout.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pilvar/util/hashing.h"

namespace pilvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(ShortestRealText, KeepsPointZeroOnWholeNumbers) {
  EXPECT_EQ(shortest_real_text(30.0), "30.0");
  EXPECT_EQ(shortest_real_text(0.1), "0.1");
  EXPECT_EQ(shortest_real_text(2.5), "2.5");
  EXPECT_EQ(shortest_real_text(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(IOTimeout(30.0).what(), std::string("call exceeded 30.0s"));
}

TEST(RunWithTimeout, NonPositiveDeadlineRunsInline) {
  for (double deadline : {0.0, -1.0}) {
    const auto caller = std::this_thread::get_id();
    const auto start = Clock::now();
    auto id = run_with_timeout(
        [] {
          std::this_thread::sleep_for(150ms);  // longer than any deadline would allow
          return std::this_thread::get_id();
        },
        deadline);
    EXPECT_EQ(id, caller);
    EXPECT_GE(seconds_since(start), 0.15);
  }
}

TEST(RunWithTimeout, ReturnsTheResultFromAPoolThread) {
  auto [value, name] = run_with_timeout(
      [](int a, const std::string& b) {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        return std::make_pair(b + std::to_string(a), std::string(buf));
      },
      5.0, 42, std::string("x"));
  EXPECT_EQ(value, "x42");
  EXPECT_EQ(name.rfind("io-timeout", 0), 0u) << name;
  // void callables too
  std::atomic<bool> ran{false};
  run_with_timeout([&ran] { ran = true; }, 5.0);
  EXPECT_TRUE(ran);
}

TEST(RunWithTimeout, SlowCallTimesOutAndStillCompletesInTheBackground) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  try {
    run_with_timeout(
        [finished] {
          std::this_thread::sleep_for(1s);
          finished->store(true);
          return std::string(1000, 'x');  // a result nobody collects
        },
        0.1);
    ADD_FAILURE() << "no time-out";
  } catch (const IOTimeout& e) {
    EXPECT_STREQ(e.what(), "call exceeded 0.1s");
    EXPECT_DOUBLE_EQ(e.seconds(), 0.1);
  }
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 0.1);
  EXPECT_LT(waited, 0.6);
  EXPECT_FALSE(finished->load());
  // The abandoned call finishes later without harming the process.
  for (int i = 0; i < 300 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
}

TEST(RunWithTimeout, ErrorOfTheCallPassesThroughUnchanged) {
  const std::filesystem::path missing = "/nonexistent-pilvar-dir/file.bin";
  try {
    run_with_timeout([](const std::filesystem::path& p) { return full_hash(p); }, 5.0, missing);
    ADD_FAILURE() << "no error";
  } catch (const IOTimeout&) {
    ADD_FAILURE() << "reported as a time-out";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  struct Custom {
    int value;
  };
  try {
    run_with_timeout([]() -> int { throw Custom{7}; }, 5.0);
    ADD_FAILURE() << "no error";
  } catch (const Custom& c) {
    EXPECT_EQ(c.value, 7);
  }
}

TEST(RunWithTimeout, QueuedTimeCountsAndAWithdrawnCallNeverRuns) {
  // Occupy all four workers, then guard a call that can only wait in the queue.
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::vector<std::thread> blockers;
  for (int i = 0; i < 4; ++i) {
    blockers.emplace_back([&] {
      try {
        run_with_timeout(
            [&release, &started] {
              ++started;
              while (!release) std::this_thread::sleep_for(5ms);
            },
            30.0);
      } catch (...) {
      }
    });
  }
  for (int i = 0; i < 400 && started < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started.load(), 4);

  auto ran = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  EXPECT_THROW(run_with_timeout([ran] { ran->store(true); }, 0.1), IOTimeout);
  EXPECT_LT(seconds_since(start), 0.6);

  release = true;
  for (auto& t : blockers) t.join();
  // The freed workers would have picked it up by now had it stayed queued.
  EXPECT_EQ(run_with_timeout([] { return 1; }, 5.0), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran->load());
}

}  // namespace
}  // namespace pilvar

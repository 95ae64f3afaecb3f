#include "pilvar/util/timeout.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pilvar/util/hashing.h"
#include "pilvar/util/test_guard_clock.h"

namespace pilvar {
namespace {

using test_support::drain_guard_pool;
using test_support::Event;
using test_support::ManualClockScope;
using test_support::SteppedReader;

TEST(ShortestRealText, KeepsPointZeroOnWholeNumbers) {
  EXPECT_EQ(shortest_real_text(30.0), "30.0");
  EXPECT_EQ(shortest_real_text(0.1), "0.1");
  EXPECT_EQ(shortest_real_text(2.5), "2.5");
  EXPECT_EQ(shortest_real_text(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(IOTimeout(30.0).what(), std::string("call exceeded 30.0s"));
}

TEST(RunWithTimeout, NonPositiveDeadlineRunsInline) {
  ManualClockScope clock;
  for (double deadline : {0.0, -1.0}) {
    const auto caller = std::this_thread::get_id();
    auto id = run_with_timeout(
        [&clock] {
          clock->advance(1000);  // far beyond any deadline: none applies
          return std::this_thread::get_id();
        },
        deadline);
    EXPECT_EQ(id, caller);
  }
}

TEST(RunWithTimeout, ReturnsTheResultFromAPoolThread) {
  ManualClockScope clock;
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

TEST(RunWithTimeout, StalledCallTimesOutAndStillCompletesInTheBackground) {
  ManualClockScope clock;
  auto started = std::make_shared<Event>();
  auto gate = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  // The deadline passes only once the call runs: a call still queued when its caller gives
  // up is withdrawn, and would never finish.
  std::thread timer([&clock, started] {
    started->wait();
    clock->await_waiters(1);
    clock->advance(0.1);
  });
  try {
    run_with_timeout(
        [started, gate, finished] {
          started->set();
          gate->wait();
          finished->set();
          return std::string(1000, 'x');  // a result nobody collects
        },
        0.1);
    ADD_FAILURE() << "no time-out";
  } catch (const IOTimeout& e) {
    EXPECT_STREQ(e.what(), "call exceeded 0.1s");
    EXPECT_DOUBLE_EQ(e.seconds(), 0.1);
  }
  timer.join();
  EXPECT_FALSE(finished->is_set());
  // The abandoned call finishes later without harming the process.
  gate->set();
  finished->wait();
}

TEST(RunWithTimeout, ALongReadThatKeepsProgressingNeverTimesOut) {
  // Ten blocks, each arriving 0.08 s after the last: 0.8 s in all against a deadline of
  // 0.1 s, which bounds a stall, not the whole read.
  ManualClockScope clock;
  auto reader = std::make_shared<SteppedReader>();
  std::thread driver([&clock, reader] {
    for (int k = 0; k < 10; ++k) {
      clock->await_waiters(1);
      clock->advance(0.08);
      reader->step();
    }
  });
  int blocks = 0;
  try {
    blocks = run_with_timeout([reader] { return reader->read(10); }, 0.1);
  } catch (const IOTimeout&) {
    reader->release_all();
    ADD_FAILURE() << "a progressing read timed out";
  }
  driver.join();
  EXPECT_EQ(blocks, 10);
}

TEST(RunWithTimeout, FileReadsReportEveryBlockToTheGuard) {
  // The hashing reader tells the guard of each block, which is what keeps a long hash of a
  // huge file alive under the deadline.
  struct Counter final : detail::ProgressTarget {
    std::atomic<int> blocks{0};
    void progressed() override { ++blocks; }
  };
  const auto path = std::filesystem::temp_directory_path() /
                    ("pilvar-progress-test-" + std::to_string(::getpid()) + ".bin");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'b');
    for (int i = 0; i < 5; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  auto counter = std::make_shared<Counter>();
  auto done = std::make_shared<Event>();
  auto job = std::make_shared<detail::GuardedJob>();
  job->run = [path, done] {
    full_hash(path, 4096);
    done->set();
  };
  job->progress = counter.get();
  detail::submit_guarded(job);
  done->wait();
  std::filesystem::remove(path);
  EXPECT_GE(counter->blocks.load(), 5);
  note_io_progress();  // off the guard's threads: nothing to tell, nothing happens
}

TEST(RunWithTimeout, AReadThatStallsAfterProgressTimesOut) {
  ManualClockScope clock;
  auto reader = std::make_shared<SteppedReader>();
  std::thread driver([&clock, reader] {
    for (int k = 0; k < 3; ++k) {
      clock->await_waiters(1);
      clock->advance(0.08);
      reader->step();
    }
    // No block comes any more.
    clock->advance(0.11);
  });
  EXPECT_THROW(run_with_timeout([reader] { return reader->read(4); }, 0.1), IOTimeout);
  driver.join();
  reader->release_all();  // the abandoned call ends,
  drain_guard_pool();     // and has left the pool before the test's clock goes
}

TEST(RunWithTimeout, ErrorOfTheCallPassesThroughUnchanged) {
  ManualClockScope clock;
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
  ManualClockScope clock;
  // Occupy all four workers, then guard a call that can only wait in the queue.
  auto release = std::make_shared<Event>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto all_started = std::make_shared<Event>();
  std::vector<std::thread> blockers;
  for (int i = 0; i < 4; ++i) {
    blockers.emplace_back([release, started, all_started] {
      run_with_timeout(
          [release, started, all_started] {
            if (++*started == 4) all_started->set();
            release->wait();
          },
          detail::MAX_DEADLINE_SECONDS);
    });
  }
  all_started->wait();

  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::thread timer([&clock] {
    clock->await_waiters(1);
    clock->advance(0.1);
  });
  EXPECT_THROW(run_with_timeout([ran] { ran->store(true); }, 0.1), IOTimeout);
  timer.join();

  release->set();
  for (auto& t : blockers) t.join();
  drain_guard_pool();
  EXPECT_FALSE(ran->load());
}

}  // namespace
}  // namespace pilvar

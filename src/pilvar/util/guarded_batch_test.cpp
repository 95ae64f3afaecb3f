#include "pilvar/util/guarded_batch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pilvar/util/test_guard_clock.h"

namespace pilvar {
namespace {

using test_support::drain_guard_pool;
using test_support::Event;
using test_support::ManualClockScope;
using test_support::SteppedReader;

bool on_pool_thread() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return std::string(buf).rfind("io-timeout", 0) == 0;
}

// Opens a gate when the test ends, however it ends (the pool is shared by the whole
// binary, and a thread left blocked would be missing for the tests that follow).
struct OpenOnExit {
  std::shared_ptr<Event> gate;
  ~OpenOnExit() { gate->set(); }
};

// Keeps `n` pool threads busy with single guarded calls (waited for without a deadline)
// until destroyed.
class PoolBlockers {
 public:
  explicit PoolBlockers(int n) {
    auto all = std::make_shared<Event>();
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, n, all] {
        run_with_timeout(
            [gate = gate_, started = started_, n, all] {
              if (++*started == n) all->set();
              gate->wait();
            },
            detail::MAX_DEADLINE_SECONDS);
      });
    }
    all->wait();
  }
  ~PoolBlockers() {
    gate_->set();
    for (auto& t : threads_) t.join();
  }

 private:
  std::shared_ptr<Event> gate_ = std::make_shared<Event>();
  std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads_;
};

// Counts finished calls; a test waits for a number of them.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  void await(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
  }
};

// Per-index call counts that outlive the test's frame (abandoned calls may still count).
struct Calls {
  explicit Calls(std::size_t n) : counts(n) {}
  std::vector<std::atomic<int>> counts;
  int total() const {
    int sum = 0;
    for (const auto& c : counts) sum += c.load();
    return sum;
  }
};

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(GuardedChunkEnd, ClosesOnItemCountWeightOrEndOfList) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::uint64_t> weights;
    std::size_t begin, count;
    GuardedBatchOptions options;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"item cap", {}, 0, 100, {32, 4 << 20, 8}, 32},
      {"end of list", {}, 96, 100, {32, 4 << 20, 8}, 100},
      {"closes on reaching the weight", {1, 1, 1, 1, 1}, 0, 5, {32, 3, 8}, 3},
      {"weight below the cap stays open", {1, 1, 1, 1, 1}, 0, 5, {32, 6, 8}, 5},
      {"heavy item alone", {9, 1, 1}, 0, 3, {32, 3, 8}, 1},
      {"heavy item ends a chunk", {1, 9, 1}, 0, 3, {32, 3, 8}, 2},
      {"no wrap-around", {MAX - 1, 1, 1}, 0, 3, {32, MAX, 8}, 2},
      {"huge weights", {MAX, MAX}, 0, 2, {32, MAX, 8}, 1},
      {"zero caps still make progress", {0, 0}, 0, 2, {0, 0, 8}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::guarded_chunk_end(c.weights, c.begin, c.count, c.options), c.end) << c.name;
  }
}

TEST(RunEachWithTimeout, DeliversEveryItemOnceInOrderOnTheCallingThread) {
  ManualClockScope clock;  // no deadline passes unless the test says so
  struct Case {
    const char* name;
    GuardedBatchOptions options;
  };
  const std::vector<Case> cases = {
      {"defaults", {}},
      {"one item per chunk", {1, 4 << 20, 8}},
      {"one big chunk at a time", {1000, std::numeric_limits<std::uint64_t>::max(), 1}},
      {"every item closes its chunk", {32, 0, 3}},
  };
  constexpr std::size_t N = 1000;
  std::vector<std::uint64_t> weights(N);
  for (std::size_t i = 0; i < N; ++i) weights[i] = i % 10 == 0 ? (5u << 20) : (i * 7919) % 300000;

  for (const Case& c : cases) {
    const auto caller = std::this_thread::get_id();
    std::size_t expected = 0;
    int off_pool = 0;
    run_each_with_timeout(
        iota(N), weights, [](std::size_t i) { return std::make_pair(i * 3, on_pool_thread()); },
        5.0,
        [&](std::size_t i, GuardedResult<std::pair<std::size_t, bool>>&& r) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          ASSERT_EQ(i, expected) << c.name;
          ++expected;
          ASSERT_TRUE(r.value) << c.name << " item " << i;
          EXPECT_FALSE(r.timed_out);
          EXPECT_FALSE(r.error);
          EXPECT_EQ(r.value->first, i * 3);
          if (!r.value->second) ++off_pool;
        },
        c.options);
    EXPECT_EQ(expected, N) << c.name;
    EXPECT_EQ(off_pool, 0) << c.name;
  }
}

TEST(RunEachWithTimeout, DeadlinesCountPerItemSoALongQueueOfCallsNeverTimesOut) {
  // One free pool thread: the second chunk waits behind the first, and each chunk lasts
  // longer than one deadline (each call takes 0.1 s of a 0.15 s deadline), yet no single
  // call does.
  ManualClockScope clock;
  PoolBlockers blockers(3);
  const auto start = clock->now();
  int values = 0;
  run_each_with_timeout(
      iota(16), {},
      [&clock](std::size_t i) {
        clock->advance(0.1);
        return i;
      },
      0.15,
      [&](std::size_t i, GuardedResult<std::size_t>&& r) {
        EXPECT_FALSE(r.timed_out) << i;
        if (r.value && *r.value == i) ++values;
      },
      {8, 4 << 20, 2});
  EXPECT_EQ(values, 16);
  EXPECT_GE(clock->now() - start, detail::guard_duration(1.6));
}

TEST(RunEachWithTimeout, ALongReadThatKeepsProgressingNeverTimesOut) {
  // Item 1 reads ten blocks 0.08 s apart under a deadline of 0.1 s (a huge file read at a
  // healthy pace); item 2 stalls after two blocks and times out alone.
  ManualClockScope clock;
  auto long_read = std::make_shared<SteppedReader>();
  auto stalled = std::make_shared<SteppedReader>();
  auto started = std::make_shared<Event>();
  std::thread driver([&clock, long_read, stalled, started] {
    for (int k = 0; k < 10; ++k) {
      clock->await_waiters(1);
      clock->advance(0.08);
      long_read->step();
    }
    started->wait();  // item 2 is running
    for (int k = 0; k < 2; ++k) {
      clock->advance(0.08);
      stalled->step();
    }
    clock->advance(0.11);  // no block comes any more
  });
  std::vector<std::string> outcomes;
  run_each_with_timeout(
      iota(3), {},
      [long_read, stalled, started](std::size_t i) {
        if (i == 1) return long_read->read(10);
        if (i == 2) {
          started->set();
          return stalled->read(3);
        }
        return 0;
      },
      0.1,
      [&](std::size_t, GuardedResult<int>&& r) {
        outcomes.push_back(r.timed_out ? "timed out" : r.value ? std::to_string(*r.value) : "?");
      },
      {8, 4 << 20, 2});
  driver.join();
  stalled->release_all();
  drain_guard_pool();  // the abandoned call has left the pool before the test's clock goes
  EXPECT_EQ(outcomes, (std::vector<std::string>{"0", "10", "timed out"}));
}

TEST(RunEachWithTimeout, WedgedCallTimesOutAloneAndItsChunkMatesStillRun) {
  constexpr std::size_t N = 100, WEDGED = 15;
  ManualClockScope clock;
  auto gate = std::make_shared<Event>();
  OpenOnExit opener{gate};
  auto calls = std::make_shared<Calls>(N);
  auto finished = std::make_shared<Finished>();
  auto wedged = std::make_shared<Event>();
  struct Late {
    std::mutex mu;
    std::weak_ptr<int> result;
    Event returned;
  };
  auto late = std::make_shared<Late>();

  // Chunks of ten, two in flight: while item 15 hangs, items 0-14 and the chunk 20-29 run,
  // and nothing else can start until the caller gives up on item 15. Only then does time
  // pass, by exactly one deadline.
  std::thread timer([&clock, finished, wedged] {
    wedged->wait();
    finished->await(25);
    clock->await_waiters(1);
    clock->advance(0.2);
  });
  std::vector<std::size_t> timed_out, valued;
  run_each_with_timeout(
      iota(N), {},
      [gate, calls, late, finished, wedged](std::size_t i) {
        ++calls->counts[i];
        auto result = std::make_shared<int>(static_cast<int>(i));
        if (i == WEDGED) {
          wedged->set();
          gate->wait();
          std::lock_guard lock(late->mu);
          late->result = result;
          late->returned.set();
        } else {
          finished->add();
        }
        return result;
      },
      0.2,
      [&](std::size_t i, GuardedResult<std::shared_ptr<int>>&& r) {
        if (r.timed_out) timed_out.push_back(i);
        if (r.value && **r.value == static_cast<int>(i)) valued.push_back(i);
      },
      {10, 4 << 20, 2});
  timer.join();

  EXPECT_EQ(timed_out, std::vector<std::size_t>{WEDGED});
  EXPECT_EQ(valued.size(), N - 1);

  // The wedged call returns after the batch is over: its result is dropped and its old
  // chunk starts nothing more (16..19 already ran in the resubmitted chunk).
  gate->set();
  late->returned.wait();
  drain_guard_pool();  // the pool thread has let go of the abandoned chunk
  {
    std::lock_guard lock(late->mu);
    EXPECT_TRUE(late->result.expired());
  }
  for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(calls->counts[i].load(), 1) << "item " << i;
}

TEST(RunEachWithTimeout, QueuedChunksAreWithdrawnWhenEveryPoolThreadIsWedged) {
  ManualClockScope clock;
  auto calls = std::make_shared<Calls>(20);
  int timed_out = 0;
  {
    PoolBlockers blockers(4);
    // One step of one deadline: the four chunks time out together.
    std::thread timer([&clock] {
      clock->await_waiters(1);
      clock->advance(0.15);
    });
    run_each_with_timeout(
        iota(20), {}, [calls](std::size_t i) { return ++calls->counts[i]; }, 0.15,
        [&](std::size_t, GuardedResult<int>&& r) {
          EXPECT_FALSE(r.value);
          EXPECT_FALSE(r.error);
          if (r.timed_out) ++timed_out;
        },
        {5, 4 << 20, 8});
    timer.join();
  }
  EXPECT_EQ(timed_out, 20);
  // The freed threads would have run the chunks by now had they stayed queued.
  drain_guard_pool();
  EXPECT_EQ(calls->total(), 0);
}

TEST(RunEachWithTimeout, AnErrorStaysWithItsItem) {
  ManualClockScope clock;
  for (double seconds : {5.0, 0.0}) {
    std::size_t delivered = 0;
    run_each_with_timeout(
        iota(100), {},
        [](std::size_t i) {
          if (i % 7 == 3) throw std::runtime_error("bad " + std::to_string(i));
          return i;
        },
        seconds,
        [&](std::size_t i, GuardedResult<std::size_t>&& r) {
          ++delivered;
          EXPECT_FALSE(r.timed_out);
          if (i % 7 != 3) {
            EXPECT_EQ(r.value, i);
            EXPECT_FALSE(r.error);
            return;
          }
          EXPECT_FALSE(r.value);
          ASSERT_TRUE(r.error) << "item " << i << " at " << seconds;
          try {
            std::rethrow_exception(r.error);
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "bad " + std::to_string(i));
          }
        },
        {8, 4 << 20, 4});
    EXPECT_EQ(delivered, 100u) << seconds;
  }
}

TEST(RunEachWithTimeout, ErrorFromOnResultPropagatesAndStopsTheCallsInFlight) {
  // Defaults: chunks of 32, eight in flight, so items from 256 on are never submitted.
  constexpr std::size_t N = 1000, WEDGED = 60;
  ManualClockScope clock;
  auto gate = std::make_shared<Event>();
  OpenOnExit opener{gate};
  auto calls = std::make_shared<Calls>(N);
  auto wedged_result = std::make_shared<std::weak_ptr<int>>();
  auto started = std::make_shared<Event>();
  auto returned = std::make_shared<Event>();
  struct Stop {
    std::size_t at;
  };
  std::size_t last = 0;
  try {
    run_each_with_timeout(
        iota(N), {},
        [gate, calls, wedged_result, started, returned](std::size_t i) {
          ++calls->counts[i];
          auto result = std::make_shared<int>(1);
          if (i == WEDGED) {
            started->set();
            gate->wait();
            *wedged_result = result;
            returned->set();
          }
          return result;
        },
        30.0,
        [&](std::size_t i, GuardedResult<std::shared_ptr<int>>&&) {
          last = i;
          if (i != 10) return;
          started->wait();  // its chunk is running
          throw Stop{i};
        });
    ADD_FAILURE() << "no exception";
  } catch (const Stop& s) {
    EXPECT_EQ(s.at, 10u);
  }
  EXPECT_EQ(last, 10u);

  gate->set();
  returned->wait();
  drain_guard_pool();  // every chunk of the batch has been run or dropped by now
  EXPECT_TRUE(wedged_result->expired());
  for (std::size_t i = WEDGED + 1; i < 64; ++i) EXPECT_EQ(calls->counts[i].load(), 0) << i;
  for (std::size_t i = 256; i < N; ++i) ASSERT_EQ(calls->counts[i].load(), 0) << i;
}

TEST(RunEachWithTimeout, NoPositiveDeadlineRunsEveryCallInlineInOrder) {
  ManualClockScope clock;
  for (double seconds : {0.0, -1.0, std::nan("")}) {
    const auto caller = std::this_thread::get_id();
    std::vector<std::string> events;
    run_each_with_timeout(
        iota(4), {},
        [&events, &clock, caller](std::size_t i) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          if (i == 1) clock->advance(1000);  // no deadline applies
          events.push_back("call " + std::to_string(i));
          return i;
        },
        seconds,
        [&](std::size_t i, GuardedResult<std::size_t>&& r) {
          EXPECT_EQ(r.value, i);
          events.push_back("result " + std::to_string(i));
        });
    EXPECT_EQ(events, (std::vector<std::string>{"call 0", "result 0", "call 1", "result 1",
                                                "call 2", "result 2", "call 3", "result 3"}))
        << seconds;
  }
}

TEST(RunEachWithTimeout, HugeDeadlinesWaitWithoutAClock) {
  ManualClockScope clock;
  for (double seconds :
       {detail::MAX_DEADLINE_SECONDS, 1e300, std::numeric_limits<double>::infinity()}) {
    // Item 2 holds its chunk until the caller is waiting for it, and waiting without a
    // deadline (one computed from a huge value would overflow into the past).
    auto gate = std::make_shared<Event>();
    OpenOnExit opener{gate};
    std::thread opener_thread([&clock, gate] {
      clock->await_waiters(1, /*timed=*/false);
      gate->set();
    });
    int values = 0;
    run_each_with_timeout(
        iota(6), {},
        [gate](std::size_t i) {
          if (i == 2) gate->wait();
          return on_pool_thread();
        },
        seconds, [&](std::size_t, GuardedResult<bool>&& r) { values += r.value.value_or(false); },
        {2, 4 << 20, 2});
    opener_thread.join();
    EXPECT_EQ(values, 6) << seconds;
  }
}

TEST(RunEachWithTimeout, RejectsWeightsOfAnotherLengthAndAcceptsAnEmptyList) {
  auto never = [](std::size_t, GuardedResult<std::size_t>&&) { ADD_FAILURE(); };
  auto identity = [](std::size_t i) { return i; };
  EXPECT_THROW(run_each_with_timeout(iota(3), {1, 2}, identity, 5.0, never), std::invalid_argument);
  run_each_with_timeout(std::vector<std::size_t>{}, {}, identity, 5.0, never);
}

}  // namespace
}  // namespace pilvar

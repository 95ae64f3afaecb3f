#include "pilvar/duplicates/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pilvar::duplicates {
namespace {

TEST(WorkPool, RunsEveryIterationOnceOnSeveralThreads) {
  WorkPool pool(2);
  for (int round = 0; round < 50; ++round) {  // loops reuse the same workers
    std::vector<std::atomic<int>> hits(64);
    std::atomic<int> inside{0}, most{0};
    pool.for_each(hits.size(), [&](std::size_t i) {
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      if (i == 0) {  // hold the first iteration until a second thread is inside one too
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (most.load() < 2 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      ++hits[i];
      --inside;
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    EXPECT_EQ(most.load(), 2) << "both threads take iterations";
  }
}

TEST(WorkPool, FirstErrorIsRethrownAndPoolStaysUsable) {
  WorkPool pool(3);
  std::atomic<int> ran{0};
  // The first iteration fails at once; the others take a millisecond each, so the rest
  // of the loop cannot have been handed out before the failure stops it.
  EXPECT_THROW(pool.for_each(1000,
                             [&](std::size_t i) {
                               ++ran;
                               if (i == 0) throw std::runtime_error("bad file");
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 1000);  // no new iterations start after the failure
  int sum = 0;
  pool.for_each(1, [&](std::size_t) { sum += 1; });
  std::atomic<int> total{0};
  pool.for_each(10, [&](std::size_t i) { total += static_cast<int>(i); });
  EXPECT_EQ(sum, 1);
  EXPECT_EQ(total.load(), 45);
}

}  // namespace
}  // namespace pilvar::duplicates

#include "pilvar/duplicates/work_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pilvar::duplicates {
namespace {

// How many iterations are inside the loop body at once, and a way to wait for a count.
class Inside {
 public:
  int enter() {
    std::lock_guard lock(mu_);
    most_ = std::max(most_, ++now_);
    cv_.notify_all();
    return now_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --now_;
  }
  void await_most(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return most_ >= n; });
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int now_ = 0;
  int most_ = 0;
};

TEST(WorkPool, RunsEveryIterationOnceOnSeveralThreads) {
  WorkPool pool(2);
  for (int round = 0; round < 50; ++round) {  // loops reuse the same workers
    std::vector<std::atomic<int>> hits(64);
    Inside inside;
    pool.for_each(hits.size(), [&](std::size_t i) {
      inside.enter();
      // Hold the first iteration until a second thread is inside one too: with only one
      // thread taking iterations this never returns.
      if (i == 0) inside.await_most(2);
      ++hits[i];
      inside.leave();
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    EXPECT_EQ(inside.most(), 2) << "both threads take iterations";
  }
}

TEST(WorkPool, FirstErrorIsRethrownAndPoolStaysUsable) {
  WorkPool pool(3);
  std::atomic<int> ran{0};
  Inside inside;
  // All three threads hold an iteration; the first fails once the other two are inside,
  // and those two end only when the pool has recorded the failure. So exactly three
  // iterations can ever have started.
  EXPECT_THROW(pool.for_each(1000,
                             [&](std::size_t i) {
                               ++ran;
                               inside.enter();
                               if (i == 0) {
                                 inside.await_most(3);
                                 throw std::runtime_error("bad file");
                               }
                               while (!pool.stopping()) std::this_thread::yield();
                             }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 3);  // no new iterations start after the failure
  int sum = 0;
  pool.for_each(1, [&](std::size_t) { sum += 1; });
  std::atomic<int> total{0};
  pool.for_each(10, [&](std::size_t i) { total += static_cast<int>(i); });
  EXPECT_EQ(sum, 1);
  EXPECT_EQ(total.load(), 45);
}

}  // namespace
}  // namespace pilvar::duplicates

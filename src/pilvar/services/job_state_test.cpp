/*
 * Checks the derived progress figures from a table of cases, then has one thread write the shared
 * record while another reads it. The table passes `now` explicitly, so its results do not depend
 * on the real clock.
 */
#include "pilvar/services/job_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pilvar::services {
namespace {

TEST(JobStateTest, DerivedValues) {
  struct Case {
    const char* name;
    std::int64_t done, total;
    bool paused;
    double started, now;
    bool determinate;
    double fraction, elapsed, rate;
    std::optional<double> eta;
  };
  // In the over-full case 300 of 200 units caps the fraction at 1, so the remaining time is 10 / 1
  // - 10 = 0, while the rate still counts all 300 units: 30 per second.
  const Case cases[] = {
      {"quarter after ten seconds", 50, 200, false, 100, 110, true, 0.25, 10, 5, 30.0},
      {"paused has no eta", 50, 200, true, 100, 110, true, 0.25, 10, 5, std::nullopt},
      {"unknown total", 50, 0, false, 100, 110, false, 0, 10, 5, std::nullopt},
      {"negative total", 5, -1, false, 100, 110, false, 0, 10, 0.5, std::nullopt},
      {"over-full capped", 300, 200, false, 100, 110, true, 1, 10, 30, 0.0},
      {"never started", 10, 20, false, 0, 110, true, 0.5, 0, 0, 0.0},
      {"clock before start", 10, 20, false, 200, 110, true, 0.5, 0, 0, 0.0},
      {"no progress yet", 0, 20, false, 100, 110, true, 0, 10, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobState s;
    s.done_units = c.done;
    s.total_units = c.total;
    s.paused = c.paused;
    s.started_at = c.started;
    EXPECT_EQ(s.determinate(), c.determinate);
    EXPECT_DOUBLE_EQ(s.fraction(), c.fraction);
    EXPECT_DOUBLE_EQ(s.elapsed_seconds(c.now), c.elapsed);
    EXPECT_DOUBLE_EQ(s.rate(c.now), c.rate);
    auto eta = s.eta_seconds(c.now);
    // Stops the test on a mismatch, so the expected value can be dereferenced whenever `eta` is
    // set.
    ASSERT_EQ(eta.has_value(), c.eta.has_value());
    if (eta) {
      EXPECT_DOUBLE_EQ(*eta, *c.eta);
    }
  }
}

TEST(SharedJobStateTest, MultiFieldUpdatesAreSeenWhole) {
  SharedJobState st;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::int64_t i = 1; !stop; ++i) {
      // The three fields are tied to the same `i`, so a mix of two updates would show up as a
      // mismatch in the reader.
      st.update([i](JobState& s) {
        s.done_units = i;
        s.total_units = 2 * i;
        s.message = std::to_string(i);
      });
    }
  });
  for (int n = 0; n < 2000; ++n) {
    JobState s = st.snapshot();
    ASSERT_EQ(s.total_units, 2 * s.done_units);
    // Before the first update the counts are 0 and 0, which fit the doubling rule, but the message
    // is still empty.
    if (s.done_units > 0) {
      ASSERT_EQ(s.message, std::to_string(s.done_units));
    }
  }
  // The writer loops until this flag is set, so join() would otherwise never return.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace pilvar::services

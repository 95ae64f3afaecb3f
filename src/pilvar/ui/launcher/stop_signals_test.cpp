#include "pilvar/ui/launcher/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace pilvar::ui {
namespace {

TEST(StopOnSignals, EachSignalCallsStopInsteadOfEndingTheProcess) {
  for (const int sig : {SIGINT, SIGTERM}) {
    std::promise<void> stopped;
    {
      const StopOnSignals guard([&stopped] { stopped.set_value(); });
      ASSERT_EQ(::raise(sig), 0);
      // Still alive here; the stop function ran on the watcher thread.
      stopped.get_future().wait();
    }
    // Afterwards the earlier disposition is back.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

TEST(StopOnSignals, DestroyedWithoutASignalNeverCallsStop) {
  bool called = false;
  { const StopOnSignals guard([&called] { called = true; }); }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace pilvar::ui

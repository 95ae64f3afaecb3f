#include "pilvar/services/tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "pilvar/database/database.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `pred` until it holds; returns the last result. The limit only keeps a broken
// build from hanging the run: no expectation depends on how quickly anything happens.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit = 60000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A one-shot gate a job can block on without looking at its stop test.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
  void wait() const { f.wait(); }
};

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pilvar-tasks-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path db_path() const { return dir_ / "pilvar.db"; }
  bool wait_idle(JobManager& m) {
    return wait_until([&] { return !m.is_busy(); });
  }

  fs::path dir_;
};

// Pauses a job that waits at `gate` before its first stop test, opens the gate, and waits
// until the job itself is held in that stop test. The job marks the state paused while
// holding the flag lock and gives the lock up only by starting to wait, so once its mark is
// seen, anything that takes the lock (a cancel, a resume) finds it waiting. request_pause
// marks the state too; that mark is cleared while the job still waits at the gate.
bool pause_at_gate(JobManager& m, Gate& gate) {
  m.request_pause();
  m.state().update([](JobState& s) { s.paused = false; });
  gate.open();
  return wait_until([&] { return m.snapshot().paused; });
}

// A job that works in small units until told to stop, then reports its own outcome. With a
// gate, it waits there before its first stop test.
JobFunction looping_job(std::atomic<int>& units, const Gate* gate = nullptr) {
  return [&units, gate](db::Database&, SharedJobState& st, const StopTest& stop) {
    if (gate != nullptr) gate->wait();
    while (!stop()) {
      ++units;
      std::this_thread::sleep_for(1ms);
    }
    st.set_message("stopped by request");
  };
}

TEST_F(JobManagerTest, InitialStateAndIdleControls) {
  JobManager m(db_path());
  JobState s = m.snapshot();
  EXPECT_EQ(s.kind, "idle");
  EXPECT_FALSE(s.running || s.finished || s.paused);
  EXPECT_EQ(s.started_at, 0);

  m.request_pause();  // nothing to pause
  EXPECT_FALSE(m.is_paused());
  EXPECT_FALSE(m.snapshot().paused);

  m.request_cancel();  // nothing is stopping: nothing changes
  s = m.snapshot();
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(s.kind, "idle");
  EXPECT_FALSE(s.running || s.finished);
}

// The command line's wait between progress lines: it ends as soon as the job does, and not
// before.
TEST_F(JobManagerTest, WaitIdleForEndsWhenTheJobEnds) {
  JobManager m(db_path());
  EXPECT_TRUE(m.wait_idle_for(0ms));  // nothing running
  Gate gate;
  ASSERT_TRUE(m.start("scan", "Scanning",
                      [&gate](db::Database&, SharedJobState&, const StopTest&) { gate.wait(); }));
  EXPECT_FALSE(m.wait_idle_for(20ms));  // held at the gate
  gate.open();
  const auto from = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.wait_idle_for(600s));
  // Woken by the end, not by the time-out (the bound only has to be far below it).
  EXPECT_LT(std::chrono::steady_clock::now() - from, 300s);
}

// "Stopping…" lasts only while the job runs: a job that ends on its cancel without a word
// of its own says it stopped, and a cancel after the end leaves the last message alone.
TEST_F(JobManagerTest, StoppingMessageEndsWithTheJob) {
  JobManager m(db_path());
  std::atomic<bool> started{false};
  ASSERT_TRUE(
      m.start("scan", "Scanning", [&](db::Database&, SharedJobState&, const StopTest& stop) {
        started = true;
        while (!stop()) std::this_thread::sleep_for(1ms);
      }));
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  m.request_cancel();
  ASSERT_TRUE(wait_idle(m));
  EXPECT_EQ(m.snapshot().message, "Operation stopped");

  ASSERT_TRUE(m.start("scan", "Scanning", [](db::Database&, SharedJobState&, const StopTest&) {}));
  ASSERT_TRUE(wait_idle(m));
  m.request_cancel();
  EXPECT_EQ(m.snapshot().message, "Done");
  EXPECT_TRUE(m.snapshot().finished);
}

TEST_F(JobManagerTest, JobGetsItsOwnConnectionAndNamedThread) {
  JobManager m(db_path());
  fs::path seen;
  char name[32] = {};
  ASSERT_TRUE(m.start("duplicates", "Finding duplicates",
                      [&](db::Database& db, SharedJobState&, const StopTest&) {
                        seen = db.path();
                        pthread_getname_np(pthread_self(), name, sizeof name);
                      }));
  ASSERT_TRUE(wait_idle(m));
  EXPECT_EQ(seen, db_path());
  EXPECT_STREQ(name, "pilvar-job-dupl");
  JobState s = m.snapshot();
  EXPECT_EQ(s.kind, "duplicates");
  EXPECT_EQ(s.label, "Finding duplicates");
  EXPECT_GT(s.started_at, 0);
}

TEST_F(JobManagerTest, StartWhileBusyIsRefusedAndLeavesStateAlone) {
  JobManager m(db_path());
  Gate gate;
  ASSERT_TRUE(
      m.start("scan", "Scanning Disk", [&](db::Database&, SharedJobState& st, const StopTest&) {
        st.update([](JobState& s) {
          s.phase = "scanning";
          s.message = "10 of 20 files";
          s.done_units = 10;
          s.total_units = 20;
        });
        gate.wait();
      }));
  ASSERT_TRUE(wait_until([&] { return m.snapshot().message == "10 of 20 files"; }));
  JobState before = m.snapshot();

  bool second_ran = false;
  EXPECT_FALSE(
      m.start("wipe", "Wiping inventory",
              [&](db::Database&, SharedJobState&, const StopTest&) { second_ran = true; }));
  JobState after = m.snapshot();
  EXPECT_EQ(after.kind, "scan");
  EXPECT_EQ(after.label, before.label);
  EXPECT_EQ(after.message, before.message);
  EXPECT_EQ(after.done_units, 10);
  EXPECT_EQ(after.started_at, before.started_at);
  EXPECT_TRUE(after.running);

  gate.open();
  ASSERT_TRUE(wait_idle(m));
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(m.snapshot().message, "10 of 20 files");
}

TEST_F(JobManagerTest, SimultaneousStartsStartOneJob) {
  JobManager m(db_path());
  Gate gate, go;
  std::atomic<int> ran{0};
  auto job = [&](db::Database&, SharedJobState&, const StopTest&) {
    ++ran;
    gate.wait();
  };
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      go.wait();
      if (m.start("scan", "x", job)) ++started;
    });
  }
  go.open();
  for (auto& t : callers) t.join();
  gate.open();
  ASSERT_TRUE(wait_idle(m));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(JobManagerTest, PauseHoldsTheJobUntilResumed) {
  JobManager m(db_path());
  std::atomic<int> units{0};
  Gate gate;
  ASSERT_TRUE(m.start("media", "Analysing", looping_job(units, &gate)));

  ASSERT_TRUE(pause_at_gate(m, gate));
  EXPECT_TRUE(m.is_paused());
  // Held inside its first stop test, the job has not counted a unit.
  const int held = units;
  EXPECT_EQ(held, 0);
  EXPECT_FALSE(m.snapshot().eta_seconds().has_value());

  m.resume();
  EXPECT_FALSE(m.is_paused());
  ASSERT_TRUE(wait_until([&] { return units > held; }));
  EXPECT_FALSE(m.snapshot().paused);

  m.request_cancel();
  ASSERT_TRUE(wait_idle(m));
  JobState s = m.snapshot();
  EXPECT_EQ(s.message, "stopped by request");
  EXPECT_FALSE(s.error.has_value());
  EXPECT_TRUE(s.finished);
}

TEST_F(JobManagerTest, CancelWakesAPausedJobAtOnce) {
  JobManager m(db_path());
  std::atomic<bool> cancelled{false};
  std::atomic<bool> woke_cancelled{false};
  Gate gate;
  ASSERT_TRUE(
      m.start("scan", "Scanning", [&](db::Database&, SharedJobState&, const StopTest& stop) {
        gate.wait();
        while (!stop()) std::this_thread::sleep_for(1ms);
        woke_cancelled = cancelled.load();
      }));
  ASSERT_TRUE(pause_at_gate(m, gate));

  // The job sleeps in its stop test with no time-out: only the cancel's signal ends it.
  cancelled = true;
  m.request_cancel();
  EXPECT_FALSE(m.is_paused());
  ASSERT_TRUE(wait_idle(m));
  EXPECT_TRUE(woke_cancelled) << "the paused job went on before the cancel";

  JobState s = m.snapshot();
  EXPECT_FALSE(s.error.has_value());
  EXPECT_FALSE(s.running || s.paused);
  EXPECT_TRUE(s.finished);

  m.request_pause();  // no job: ignored
  EXPECT_FALSE(m.is_paused());
}

TEST_F(JobManagerTest, FinalMessage) {
  struct Case {
    const char* name;
    const char* job_message;  // null: the job sets none
    std::optional<std::string> job_error;
    const char* expected;
  };
  const Case cases[] = {
      {"empty becomes Done", nullptr, std::nullopt, "Done"},
      {"job's outcome kept", "Scan complete", std::nullopt, "Scan complete"},
      {"user-facing failure not overwritten", nullptr, "Folder unreadable", ""},
  };
  JobManager m(db_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m.start("scan", "x", [&](db::Database&, SharedJobState& st, const StopTest&) {
      if (c.job_message) st.set_message(c.job_message);
      if (c.job_error) st.set_error(c.job_error);
    }));
    ASSERT_TRUE(wait_idle(m));
    JobState s = m.snapshot();
    EXPECT_EQ(s.message, c.expected);
    EXPECT_EQ(s.error, c.job_error);
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.running);
  }
}

TEST_F(JobManagerTest, FailureIsRecordedMessageKeptAndWorkCommitted) {
  JobManager m(db_path());
  ASSERT_TRUE(
      m.start("integrity", "Verifying", [](db::Database& db, SharedJobState& st, const StopTest&) {
        db.execute("INSERT INTO settings(key, value) VALUES (?, ?)", "written_before_failure",
                   "yes");
        st.set_message("Checked 3 of 9 files");
        throw std::runtime_error("disk on fire");
      }));
  ASSERT_TRUE(wait_idle(m));
  JobState s = m.snapshot();
  EXPECT_EQ(s.error, "disk on fire");
  EXPECT_EQ(s.message, "Checked 3 of 9 files");
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.finished);

  // Closing the job's connection committed what it wrote before failing.
  {
    db::Database check(db_path());
    EXPECT_EQ(check.get_meta("written_before_failure"), "yes");
  }

  // The next job starts clean.
  ASSERT_TRUE(m.start("scan", "again", [](db::Database&, SharedJobState&, const StopTest&) {}));
  ASSERT_TRUE(wait_idle(m));
  EXPECT_FALSE(m.snapshot().error.has_value());
  EXPECT_EQ(m.snapshot().message, "Done");
}

TEST_F(JobManagerTest, UnopenableDatabaseFailsTheJob) {
  std::ofstream(dir_ / "file") << "x";  // a file where a directory is needed
  JobManager m(dir_ / "file" / "pilvar.db");
  bool ran = false;
  ASSERT_TRUE(
      m.start("scan", "x", [&](db::Database&, SharedJobState&, const StopTest&) { ran = true; }));
  ASSERT_TRUE(wait_idle(m));
  JobState s = m.snapshot();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_FALSE(s.error->empty());
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.finished);
}

TEST_F(JobManagerTest, ForceResetOfACooperativeJob) {
  JobManager m(db_path());
  std::atomic<int> units{0};
  ASSERT_TRUE(m.start("scan", "x", looping_job(units)));
  m.request_pause();
  ASSERT_TRUE(wait_until([&] { return m.snapshot().paused; }));

  EXPECT_TRUE(m.force_reset());
  EXPECT_FALSE(m.is_busy());
  EXPECT_FALSE(m.needs_restart());
  JobState s = m.snapshot();
  EXPECT_EQ(s.message, "Operation stopped");
  EXPECT_FALSE(s.error.has_value());
  EXPECT_FALSE(s.running || s.paused);
  EXPECT_TRUE(s.finished);

  ASSERT_TRUE(m.start("scan", "next", [](db::Database&, SharedJobState&, const StopTest&) {}));
  ASSERT_TRUE(wait_idle(m));
}

TEST_F(JobManagerTest, ForceResetOfAWedgedJobAbandonsItForGood) {
  struct Case {
    const char* name;
    bool job_throws_later;
    std::string final_error;
  };
  const Case cases[] = {
      {"ends quietly", false, RESTART_ERROR},
      {"raises when it finally ends", true, "late failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobManager m(db_path());
    Gate gate;
    ASSERT_TRUE(m.start("sync", "Syncing", [&](db::Database&, SharedJobState&, const StopTest&) {
      gate.wait();  // a blocking call that never looks at the stop test
      if (c.job_throws_later) throw std::runtime_error("late failure");
    }));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.force_reset(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_TRUE(m.needs_restart());
    JobState s = m.snapshot();
    EXPECT_EQ(s.error, RESTART_ERROR);
    EXPECT_FALSE(s.running || s.paused);
    EXPECT_TRUE(s.finished);
    std::string message = s.message;

    bool ran = false;
    auto job = [&](db::Database&, SharedJobState&, const StopTest&) { ran = true; };
    EXPECT_FALSE(m.start("scan", "x", job));

    gate.open();
    ASSERT_TRUE(wait_idle(m));
    s = m.snapshot();
    EXPECT_EQ(s.error, c.final_error);
    EXPECT_EQ(s.message, message);
    EXPECT_TRUE(m.needs_restart());
    EXPECT_FALSE(m.start("scan", "x", job));

    // Even a later reset that finds nothing running keeps the restart requirement.
    EXPECT_TRUE(m.force_reset(10ms));
    EXPECT_TRUE(m.needs_restart());
    EXPECT_EQ(m.snapshot().error, c.final_error);
    EXPECT_FALSE(m.start("scan", "x", job));
    EXPECT_FALSE(ran);
  }
}

TEST_F(JobManagerTest, DestroyingTheManagerStopsARunningJob) {
  std::atomic<int> units{0};
  std::atomic<bool> saw_cancel{false};
  {
    JobManager m(db_path());
    ASSERT_TRUE(m.start("scan", "x", [&](db::Database&, SharedJobState&, const StopTest& stop) {
      while (!stop()) {
        ++units;
        std::this_thread::sleep_for(1ms);
      }
      saw_cancel = true;
    }));
    ASSERT_TRUE(wait_until([&] { return units > 0; }));
    m.request_pause();
  }
  EXPECT_TRUE(saw_cancel);
}

}  // namespace
}  // namespace pilvar::services

/*
 * Calls the command functions directly, without the parser, on a service over a temporary
 * inventory, and compares the captured streams and the database with what is expected. Commands
 * that start a job are also tested through the waiting loop alone: a scripted job supplies the
 * clock and the sleep, so the loop itself moves the script forward and finally lets the job end.
 * Volumes are replaced by fixed ones where real disks would make the output vary. The streams
 * belong to the fixture, so output adds up within a test unless it is cleared.
 */
#include "pilvar/ui/commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "pilvar/platform/volumes.h"
#include "pilvar/services/service_test_fixture.h"

namespace pilvar::commands {
namespace {

namespace fs = std::filesystem;
using services::test::ServiceTest;

// Matches the 20 spaces that _run_and_wait writes after the final text on a terminal to cover the
// rest of a longer progress line.
const std::string FINAL_PAD(20, ' ');

class CommandTest : public ServiceTest {
 protected:
  // Each call wraps the same three streams, so a second CliIo in one test continues the output of
  // the first.
  cli::CliIo io() { return cli::CliIo{in_, out_, err_, -1}; }
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

bool ends_with(const std::string& s, const std::string& tail) {
  // The size is checked first because the subtraction is unsigned and would wrap around for a text
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Answers from fixed values, so the expected sizes and labels do not depend on the machine running
// the test.
class FixedVolumes : public platform::Volumes {
 public:
  std::vector<fs::path> roots;
  std::vector<fs::path> volume_roots() const override { return roots; }
  std::optional<platform::VolumeSpace> space(const fs::path& p) const override {
    // 500 shifted by 30 bits is 500 times 1024³ bytes, which the output shows as 500.0 GB; the
    // 2048 bytes below become 2.0 KB.
    if (p == "/") return platform::VolumeSpace{500LL << 30, 1};
    return platform::VolumeSpace{2048, 1};
  }
  std::optional<std::string> volume_uuid(const fs::path& p) const override {
    return p.filename().string();
  }
  bool is_removable(const fs::path& p) const override { return p != "/"; }
  std::string boot_volume_label() const override { return "Computer"; }
};

TEST_F(CommandTest, ScanRegistersTheFolderAndPrintsTheJobsFinalLine) {
  write_file("Photos/a.jpg", 10);
  write_file("Photos/b.jpg", 20);
  cli::CliIo cio = io();
  EXPECT_EQ(cmd_scan(service(), cli::ScanArgs{(data_ / "Photos").string(), false, {}}, cio), 0);
  const std::string out = out_.str();
  const std::string path = fs::canonical(data_ / "Photos").string();
  // Searching backwards from position 0 can only match at the start, so a result of 0 means that
  // the output begins with this text.
  EXPECT_EQ(out.rfind("Scanning Photos (" + path + ")\u2026\n", 0), 0u) << out;
  EXPECT_TRUE(ends_with(out, "\n  Scan complete\n")) << out;
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(CommandTest, ScanExpandsTheTildeAndScansOnlyTheGivenFolders) {
  write_file("Vol/A/a.txt", 1);
  write_file("Vol/B/b.txt", 1);
  write_file("Vol/C/c.txt", 1);
  const char* old = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("HOME", data_.c_str(), 1);
  const std::string vol = fs::canonical(data_ / "Vol").string();
  cli::CliIo cio = io();
  const int status =
      cmd_scan(service(), cli::ScanArgs{"~/Vol", false, {vol + "/A", vol + "/B"}}, cio);
  // HOME belongs to the whole process, so it is put back before any check. A variable that was
  // unset is removed again, since an empty one is not the same.
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out_.str().rfind("Scanning 2 folder(s) under Vol\u2026\n", 0), 0u) << out_.str();
  // Three files exist under Vol, but C was not among the given folders, so only those of A and B
  // are counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions WHERE scan_type = 'partial'"), 1);
}

TEST_F(CommandTest, ControlCharactersInNamesReachTheOutputEscaped) {
  const std::string evil = "clear\x1b[2J title\x1b]0;owned\a back\rspace";
  write_file(evil + "/a.txt", 1);
  cli::CliIo cio = io();
  EXPECT_EQ(cmd_scan(service(), cli::ScanArgs{(data_ / evil).string(), false, {}}, cio), 0);
  // Each control character becomes readable text: escape turns into \x1b, bell into \x07 and
  // carriage return into \r, while the harmless rest of each sequence stays as it was.
  const std::string shown = "clear\\x1b[2J title\\x1b]0;owned\\x07 back\\rspace";
  EXPECT_EQ(out_.str().rfind("Scanning " + shown + " (", 0), 0u) << out_.str();
  EXPECT_EQ(out_.str().find_first_of("\x1b\a\r"), std::string::npos) << out_.str();

  // The error stream needs the same escaping, as the refused path is repeated in the message.
  cli::CliIo missing = io();
  EXPECT_EQ(
      cmd_scan(service(), cli::ScanArgs{(data_ / "gone\x1b[2J").string(), false, {}}, missing),
      EXIT_USAGE);
  EXPECT_NE(err_.str().find("gone\\x1b[2J"), std::string::npos) << err_.str();
  EXPECT_EQ(err_.str().find('\x1b'), std::string::npos) << err_.str();
}

TEST_F(CommandTest, ScanRefusesMissingPathsAndFiles) {
  const fs::path file = write_file("notes.txt", 3);
  struct Case {
    std::string arg;
    std::string err;
  } cases[] = {
      {file.string(), "Could not register that path.\n"},
      {(data_ / "gone" / ".." / "missing").string(),
       "Path not found: " + (fs::canonical(data_) / "missing").string() + "\n"},
  };
  for (const Case& c : cases) {
    // Both streams are emptied for each case, because the checks below compare their whole
    // content.
    out_.str("");
    err_.str("");
    cli::CliIo cio = io();
    EXPECT_EQ(cmd_scan(service(), cli::ScanArgs{c.arg, false, {}}, cio), 2) << c.arg;
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(out_.str(), "");
  }
  // A refused path must not leave a drive registered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives"), 0);
}

// Drives _run_and_wait through a scripted job: each of its sleeps advances a fake clock and
// sets the job's next message; after the last step the job is released and the sleep waits
// for it to end, so every line printed is decided by the script, never by timing.
class ScriptedJob {
 public:
  struct Step {
    int advance_ms;
    std::string message;
  };

  ScriptedJob(PilvarService& service, std::vector<Step> steps, std::optional<std::string> error,
              std::int64_t failed_items)
      : service_(service), steps_(std::move(steps)) {
    // The worker uses this object's mutex and flag and ends only when released. A test therefore
    // has to run _run_and_wait with output() to the end before the object goes away.
    started_ = service.jobs().start(
        "wipe", "Test",
        [this, error, failed_items](db::Database&, services::SharedJobState& st,
                                    const services::StopTest&) {
          // This message tells the constructor that the worker is running. The constructor waits
          // for it, so the first look at the job always finds "working".
          st.set_message("working");
          std::unique_lock lk(mu_);
          // The condition covers both a release that comes before the wait begins and a wake-up
          // without cause.
          cv_.wait(lk, [this] { return released_; });
          // Error, failed items and message are set in one update, so no reader sees a finished
          // message without its outcome.
          st.update([&](services::JobState& s) {
            s.error = error;
            s.failed_items = failed_items;
            s.message = "All done";
          });
        });
    while (service.job_state().message != "working") std::this_thread::yield();
  }

  ProgressOutput output(bool terminal) {
    ProgressOutput p;
    p.terminal = terminal;
    p.now = [this] { return now_; };
    // The requested duration is ignored; the script alone decides how far the clock moves.
    p.sleep = [this](std::chrono::milliseconds) { next(); };
    return p;
  }

  bool started() const { return started_; }
  int sleeps() const { return sleeps_; }

 private:
  // Runs on the thread that waits for the job. Every script step takes one sleep and the release
  // takes one more, so a script of 5 steps gives 6 sleeps.
  void next() {
    ++sleeps_;
    if (step_ < steps_.size()) {
      now_ += std::chrono::milliseconds(steps_[step_].advance_ms);
      service_.jobs().state().set_message(steps_[step_].message);
      ++step_;
      return;
    }
    {
      // The lock must be given up before the wait for the job's end below: the worker needs it to
      // wake, and holding it would leave both waiting forever.
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    while (service_.jobs().is_busy()) std::this_thread::yield();
  }

  PilvarService& service_;
  std::vector<Step> steps_;
  std::size_t step_ = 0;
  int sleeps_ = 0;
  bool started_ = false;
  // Read and advanced only by the waiting thread, so it needs no lock, unlike released_.
  std::chrono::steady_clock::time_point now_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// On the fake clock "working" is written at 0 ms, "step 2" appears at 1,000 and 2,000 ms but is
// written at 5,000, is still unchanged at 11,000, and the last step is written at 11,100, which is
// 6,100 ms after the line before.
const std::vector<ScriptedJob::Step> PROGRESS_SCRIPT = {
    {1000, "working"},         // unchanged: nothing new to say
    {1000, "step 2"},          // changed, but too soon after the first line
    {3000, "step 2"},          // five seconds on: the change is written
    {6000, "step 2"},          // unchanged however long
    {100, "step \x1b[2J\r3"},  // changed, long enough after the last line
};

TEST_F(CommandTest, RunAndWaitWritesPlainLinesWhenTheOutputIsNotATerminal) {
  ScriptedJob job(service(), PROGRESS_SCRIPT, std::nullopt, 0);
  std::ostringstream out;
  const std::optional<services::JobState> end =
      _run_and_wait(job.started(), service(), out, job.output(false));
  // The job sets no phase, so its kind "wipe" stands before each message. The final line carries
  // the message alone.
  EXPECT_EQ(out.str(),
            "  wipe: working\n"
            "  wipe: step 2\n"
            "  wipe: step \\x1b[2J\\r3\n"
            "  All done\n");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->message, "All done");
}

TEST_F(CommandTest, RunAndWaitRedrawsOneLineOnATerminal) {
  std::ostringstream not_started;
  EXPECT_FALSE(_run_and_wait(false, service(), not_started).has_value());
  EXPECT_EQ(not_started.str(), "A job is already running.\n");

  ScriptedJob job(service(), PROGRESS_SCRIPT, std::string("not shown"), 0);
  std::ostringstream out;
  _run_and_wait(job.started(), service(), out, job.output(true));
  const std::string text = out.str();
  // A terminal gets a redraw on every look, even when the text has not changed, so "working"
  // appears twice before "step 2".
  EXPECT_EQ(text.rfind("\r  wipe: working     \r  wipe: working     \r  wipe: step 2     ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\r  wipe: step \\x1b[2J\\r3     "), std::string::npos) << text;
  EXPECT_TRUE(ends_with(text, "\r  All done" + FINAL_PAD + "\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // One redraw per look at the running job, then the final line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), job.sleeps() + 1);
  // The job's error is not printed by the waiting loop; it only reaches the caller in the returned
  // state.
  EXPECT_EQ(text.find("not shown"), std::string::npos);
}

TEST_F(CommandTest, RunAndWaitLooksOftenAtFirstThenEveryPollInterval) {
  // A job that ends at once must not hold the command for a whole poll interval.
  ScriptedJob job(service(), {{400, "a"}, {700, "b"}, {1000, "c"}}, std::nullopt, 0);
  ProgressOutput p = job.output(false);
  std::vector<std::chrono::milliseconds> waits;
  // The scripted sleep is captured before p.sleep is replaced, so the wrapper records the wait and
  // then still advances the script.
  p.sleep = [&waits, inner = p.sleep](std::chrono::milliseconds d) {
    waits.push_back(d);
    inner(d);
  };
  std::ostringstream out;
  _run_and_wait(job.started(), service(), out, p);
  // Looks at 0 and 400 ms on the job's clock are quick; at 1,100 and 2,100 ms the usual.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{QUICK_POLL, QUICK_POLL, POLL_INTERVAL,
                                                           POLL_INTERVAL}));
}

TEST_F(CommandTest, AFailedJobOrFailedItemsGiveTheFailureStatus) {
  struct Case {
    std::optional<std::string> error;
    std::int64_t failed_items;
    int status;
  } cases[] = {
      {std::nullopt, 0, EXIT_OK},
      {std::string("std::bad_alloc"), 0, EXIT_FAILED},
      {std::nullopt, 3, EXIT_FAILED},
  };
  for (const Case& c : cases) {
    // With no steps the first sleep already releases the job. That sleep also waits until the job
    // is over, so the next case can start its own.
    ScriptedJob job(service(), {}, c.error, c.failed_items);
    std::ostringstream out;
    EXPECT_EQ(job_exit_status(_run_and_wait(job.started(), service(), out, job.output(false))),
              c.status)
        << c.error.value_or("") << " " << c.failed_items;
  }
  std::ostringstream out;
  // A job that never started has no end state, and that counts as a failure too.
  EXPECT_EQ(job_exit_status(_run_and_wait(false, service(), out)), EXIT_FAILED);
}

TEST_F(CommandTest, AWritingCommandSaysPlainlyWhenAnotherProcessHoldsTheInventory) {
  cli::CliIo cio = io();
  // The fixture's service must hold the inventory before the second one opens, otherwise the
  // second would get the lock.
  EXPECT_EQ(require_writable_inventory(service(), cio), EXIT_OK);
  EXPECT_EQ(err_.str(), "");
  // A second service stands in for a second process: the lock is per open of its file.
  PilvarService second(std::nullopt, {}, services::InventoryAccess::write);
  EXPECT_EQ(require_writable_inventory(second, cio), EXIT_BUSY);
  EXPECT_EQ(err_.str(), "Another Pilvar process is working on this inventory (" +
                            second.ctx().paths.database_path.string() +
                            "). Try again when it has finished.\n");
}

TEST_F(CommandTest, ReportPrintsTheSummaryCategoriesAndRecommendations) {
  service().with_repos([](db::RepositoryBundle& repos) {
    db::Drive d;
    d.identity_hash = "h";
    d.label = "Disk";
    d.mount_path = "/nowhere";
    // The file rows refer to the drive by its id, so the drive has to be stored first.
    const std::int64_t id = repos.drives.upsert(d).id.value();
    auto row = [id](const char* rel, std::optional<std::string> cat, std::int64_t size) {
      db::FileRow r;
      r.drive_id = id;
      r.relative_path = rel;
      r.name = rel;
      r.category = std::move(cat);
      r.size_bytes = size;
      return r;
    };
    // The sizes show the units of 1024: 3000 bytes print as 2.9 KB and 1,234,567 as 1.2 MB. The
    // row without a category must appear as "other".
    repos.files.bulk_insert({row("a.jpg", "image", 3000), row("b.txt", "document", 1234567),
                             row("c.xyz", std::nullopt, 10)});
    repos.db.commit();
    db::Recommendation rec;
    rec.kind = "backup";
    rec.severity = "warning";
    rec.title = "Back up Photos";
    rec.created_at = "2024-01-01T00:00:00+00:00";
    repos.recommendations.upsert(rec);
  });
  cli::CliIo cio = io();
  EXPECT_EQ(cmd_report(service(), cli::ReportArgs{}, cio), 0);
  // The whole text is compared, so any change to a label, a column width or the order of the
  // sections has to be repeated here.
  EXPECT_EQ(out_.str(),
            "\n"
            "Pilvar report\n"
            "  Drives .............. 1\n"
            "  Files ............... 3\n"
            "  Total size .......... 1.2 MB\n"
            "  Media files ......... 1\n"
            "  Duplicate groups .... 0\n"
            "  Reclaimable ......... 0 B\n"
            "  Open recommendations  1\n"
            "\n"
            "  By category:\n"
            "    document            1      1.2 MB\n"
            "    image               1      2.9 KB\n"
            "    other               1        10 B\n"
            "\n"
            "  Recommendations:\n"
            "    [warning] Back up Photos\n");
}

TEST_F(CommandTest, DiscoverListsVolumesWithPaddedLabels) {
  FixedVolumes volumes;
  volumes.roots = {data_ / "M\u00fcsik"};
  fs::create_directories(volumes.roots[0]);
  service(services::ServiceEnvironment{&volumes, {}});
  cli::CliIo cio = io();
  EXPECT_EQ(cmd_discover(service(), cli::DiscoverArgs{}, cio), 0);
  // Labels are padded to 25 characters: 8 + 17 for "Computer" and 5 + 20 for the second. Its "ü"
  // takes two bytes in UTF-8, so padding by bytes would be one space short.
  EXPECT_EQ(out_.str(), "  Computer" + std::string(17, ' ') + "/  (500.0 GB)\n" + "  M\u00fcsik" +
                            std::string(20, ' ') + (data_ / "M\u00fcsik").string() +
                            "  (2.0 KB)\n");
}

// Checks only that each handler is set, without running it. A new command needs its line here as
// well as in register_commands.
TEST(CommandRegistry, RegistersTheCommandsOfThisModule) {
  cli::CommandHandlers handlers;
  register_commands(handlers);
  EXPECT_TRUE(handlers.discover);
  EXPECT_TRUE(handlers.scan);
  EXPECT_TRUE(handlers.report);
  EXPECT_TRUE(handlers.dedupe);
  EXPECT_TRUE(handlers.media);
  EXPECT_TRUE(handlers.dupes);
  EXPECT_TRUE(handlers.clutter);
  EXPECT_TRUE(handlers.compare);
  EXPECT_TRUE(handlers.verify);
  EXPECT_TRUE(handlers.coverage);
  EXPECT_TRUE(handlers.role);
  EXPECT_TRUE(handlers.sync);
  EXPECT_TRUE(handlers.library);
}

}  // namespace
}  // namespace pilvar::commands

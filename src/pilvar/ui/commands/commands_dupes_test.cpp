// `dedupe`, `media`, `dupes` and `clutter` over a small scanned tree with one exact pair.
// Only the delete and move modes act, on temporary files: never the real Trash.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pilvar/services/service_test_fixture.h"
#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/classify.h"

namespace pilvar::commands {
namespace {

namespace fs = std::filesystem;
using services::test::ServiceTest;

// The size test must come first: with a tail longer than the text, the unsigned subtraction would
// wrap round to a huge offset.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Builds one duplicate pair whose files differ in age. With "oldest" as the rule, Box/keep.txt is
// the keeper and Box/sub/copy.txt is the single victim the tests look for.
class DupesCommandTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    write_file("Box/keep.txt", 12);
    write_file("Box/sub/copy.txt", 12);
    // Makes the keeper an hour older than the copy. This has to happen before the scan, so that
    // the scan sees the changed time.
    fs::last_write_time(data_ / "Box/keep.txt",
                        fs::last_write_time(data_ / "Box/sub/copy.txt") - std::chrono::hours(1));
    scan_folder("Box", "Box");
    // canonical() needs an existing file, so the path is taken now and kept for checks made after
    // the copy has been moved.
    copy_ = fs::canonical(data_ / "Box/sub/copy.txt");
  }

  void detect() {
    // ASSERT_TRUE can be used here because the helper returns void. A failure leaves this helper
    // but does not by itself stop the calling test.
    ASSERT_TRUE(service().start_duplicate_detection({}, false));
    wait_for_job();
  }

  int run(const cli::DupesArgs& args) {
    out_.str("");
    err_.str("");
    cli::CliIo cio{in_, out_, err_, -1};
    return cmd_dupes(service(), args, cio);
  }

  // The basis keeps its default, which plan_head expects to print as "modified".
  static cli::DupesArgs args(bool apply, bool yes, std::string mode = "delete",
                             std::optional<std::string> dest = std::nullopt) {
    cli::DupesArgs a;
    a.keep = "oldest";
    a.apply = apply;
    a.yes = yes;
    a.mode = std::move(mode);
    a.dest = std::move(dest);
    return a;
  }

  // One number serves for both copies and groups because each group here has a single spare file:
  // 1 copy in 1 group before the move, 0 in 0 after it.
  std::string plan_head(int copies, std::int64_t bytes) {
    return "Cleanup plan \u2014 keep oldest (age by modified):\n  " + std::to_string(copies) +
           " copies across " + std::to_string(copies) + " groups \u00b7 " + human_size(bytes) +
           " reclaimable\n";
  }

  fs::path copy_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(DupesCommandTest, RefusalsActOnNothing) {
  detect();
  struct Case {
    const char* what;
    cli::DupesArgs args;
    int status;
    std::string out;
    std::string err;
  };
  // Each row gets one step further through the command's checks: no --apply, then no --yes, then
  // no --dest. The last one writes its message to the error stream, so standard output holds the
  // plan alone.
  const std::vector<Case> cases = {
      {"dry run", args(false, false), 0,
       plan_head(1, 12) + "  (dry run \u2014 add: --apply --mode trash --yes  to act)\n", ""},
      {"no --yes", args(true, false), 2,
       plan_head(1, 12) + "  Refusing to modify files without --yes.\n", ""},
      {"move without --dest", args(true, true, "move"), 2, plan_head(1, 12),
       "  --mode move requires --dest PATH\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), c.status) << c.what;
    EXPECT_EQ(out_.str(), c.out) << c.what;
    EXPECT_EQ(err_.str(), c.err) << c.what;
    EXPECT_TRUE(fs::exists(copy_)) << c.what;
  }
  // No recorded action after all three runs confirms that the refusals came before any job did
  // work.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_actions"), 0);
}

TEST_F(DupesCommandTest, AMoveIntoAScannedLocationIsRefusedBeforeAnything) {
  detect();
  // Box is scanned: its parent would take Box/sub/copy.txt back into Box itself.
  for (const bool apply : {false, true}) {
    EXPECT_EQ(run(args(apply, true, "move", data_.string())), 2) << apply;
    EXPECT_EQ(out_.str(), plan_head(1, 12)) << apply;
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(err_.str().rfind("  Refused: cannot move copies to ", 0), 0u) << err_.str();
    EXPECT_TRUE(fs::exists(copy_));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_actions"), 0);
}

TEST_F(DupesCommandTest, ApplyActsAndAnEmptyPlanNeedsNoConfirmation) {
  detect();
  const fs::path dest = root_ / "review";
  EXPECT_EQ(run(args(true, true, "move", dest.string())), 0);
  const std::string out = out_.str();
  EXPECT_EQ(out.rfind(plan_head(1, 12) + "Applying (move)\u2026\n", 0), 0u) << out;
  // The job's closing line must be the last output, so the command adds nothing after it.
  EXPECT_TRUE(
      ends_with(out, "\n  1 moved \u00b7 0 skipped \u00b7 0 failed  \u00b7  report saved\n"))
      << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << "progress into a file has no redraws";
  EXPECT_FALSE(fs::exists(copy_));
  // The moved copy keeps its place below the destination, as Box/sub/copy.txt, instead of landing
  // directly in the review folder.
  EXPECT_TRUE(fs::exists(dest / "Box" / "sub" / "copy.txt"));

  // The action detected again: nothing is left, so --apply alone is enough.
  EXPECT_EQ(run(args(true, false)), 0);
  EXPECT_EQ(out_.str(), plan_head(0, 0) + "  Nothing to do.\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DupesCommandTest, ApplyExitsWithTheFailureStatusWhenAFileCouldNotBeActedOn) {
  detect();
  // The review folder cannot be made under a regular file, so the move fails.
  const fs::path blocker = root_ / "blocker";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // command runs.
  std::ofstream(blocker) << "x";
  // The destination passes the early check, which would have returned 2, and the failure comes
  // from the job itself.
  EXPECT_EQ(run(args(true, true, "move", (blocker / "review").string())), EXIT_FAILED);
  EXPECT_NE(out_.str().find("0 moved \u00b7 0 skipped \u00b7 1 failed"), std::string::npos)
      << out_.str();
  EXPECT_TRUE(fs::exists(copy_));
}

TEST_F(DupesCommandTest, PlanWarningsArePrinted) {
  detect();
  // The keeper disappears after detection, so the recorded group still names it. The plan warns
  // about it, and the dry run still succeeds.
  fs::remove(data_ / "Box/keep.txt");
  EXPECT_EQ(run(args(false, false)), 0);
  EXPECT_NE(out_.str().find("\n  ! Keeper missing on disk \u2014 group "), std::string::npos)
      << out_.str();
}

TEST_F(DupesCommandTest, DedupeDetectsAndSummarises) {
  cli::CliIo cio{in_, out_, err_, -1};
  // detect() is not called first, because the command must run the detection itself.
  EXPECT_EQ(cmd_dedupe(service(), {}, cio), 0);
  const std::string out = out_.str();
  EXPECT_EQ(out.rfind("Detecting duplicates\u2026\n", 0), 0u) << out;
  // The first of these lines comes from the job, the second from the stored summary. Two 12-byte
  // files with one kept leave 12 bytes reclaimable.
  EXPECT_TRUE(ends_with(out,
                        "\n  1 exact \u00b7 0 similar media \u00b7 0 similar assets"
                        "\n  1 groups \u00b7 " +
                            human_size(12) + " reclaimable\n"))
      << out;
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DupesCommandTest, MediaAndClutterReportWhatTheyDid) {
  cli::CliIo cio{in_, out_, err_, -1};
  EXPECT_EQ(cmd_media(service(), {}, cio), 0);
  EXPECT_EQ(out_.str().rfind("Extracting media metadata\u2026\n", 0), 0u) << out_.str();
  // The tree holds text files alone, so the job has nothing to extract and still ends with status
  // 0.
  EXPECT_TRUE(ends_with(out_.str(), "\n  Processed 0 media files\n")) << out_.str();

  out_.str("");
  EXPECT_EQ(cmd_clutter(service(), {}, cio), 0);
  const std::string out = out_.str();
  const std::string head = "Clutter Report written to:\n  ";
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  // Cuts off the heading in front and the single newline at the end, which leaves the bare path.
  const fs::path path = out.substr(head.size(), out.size() - head.size() - 1);
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_EQ(path.parent_path(), service().reports_dir());
}

}  // namespace
}  // namespace pilvar::commands

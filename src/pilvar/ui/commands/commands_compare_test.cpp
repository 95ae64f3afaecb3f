/*
 * Runs the compare command against real temporary folders and checks its exit status, its printed
 * text and the files left on disk. The fixture keeps one pair of output streams, which its run
 * helper empties before each command, so assertions see the latest run alone. One test covers
 * paths that are refused before any scan; the other does a dry run and then applies a one-way mode
 * to the same tree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pilvar/services/service_test_fixture.h"
#include "pilvar/ui/commands/commands.h"

namespace pilvar::commands {
namespace {

namespace fs = std::filesystem;
using services::test::ServiceTest;

class CompareCommandTest : public ServiceTest {
 protected:
  int run(const std::string& a, const std::string& b, bool apply = false,
          const std::string& mode = "both") {
    out_.str("");
    err_.str("");
    cli::CliIo cio{in_, out_, err_, -1};
    // CompareArgs is filled by position, with mode before apply, the reverse of this helper's own
    // parameters.
    return cmd_compare(service(), cli::CompareArgs{a, b, mode, apply}, cio);
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((data_ / rel).parent_path());
    std::ofstream(data_ / rel, std::ios::binary) << content;
  }
  std::istringstream in_;
  std::ostringstream out_, err_;
};

TEST_F(CompareCommandTest, RefusesBadPathsWithStatusTwo) {
  put("A/x.txt", "x");
  put("file.txt", "not a folder");
  const std::string a = (data_ / "A").string();
  struct Case {
    // The expected messages start from the canonical data folder because the command resolves
    // links before it prints a path. The last case exists on disk, so it passes the existence
    // check and fails at registration.
    std::string a, b, err;
  } cases[] = {
      // A is reported first; B is never looked at.
      {(data_ / "missingA").string(), (data_ / "missingB").string(),
       "Path not found: " + (fs::canonical(data_) / "missingA").string() + "\n"},
      {a, (data_ / "missingB").string(),
       "Path not found: " + (fs::canonical(data_) / "missingB").string() + "\n"},
      {a, (data_ / "file.txt").string(), "Could not register those paths.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.a, c.b), 2) << c.b;
    EXPECT_EQ(err_.str(), c.err);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions"), 0);
}

TEST_F(CompareCommandTest, DryRunPrintsTheBucketsAndChangesNothing) {
  // The equal files sit at different relative paths, so a match here proves that content decides,
  // not location.
  put("A/same.txt", "same");
  put("B/elsewhere/same.txt", "same");
  put("A/only.txt", "only in A");
  put("A/c.txt", "1");
  put("B/c.txt", "22");
  const std::string a = (data_ / "A").string(), b = (data_ / "B").string();
  ASSERT_EQ(run(a, b), 0);
  const std::string out = out_.str();
  EXPECT_NE(out.find("  Matched ...... 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  In A only .... 1  (9 B)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  In B only .... 0  (0 B)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Conflicts .... 1  (same path, different content)\n"), std::string::npos);
  // The 12 bytes are the 9 of only.txt plus c.txt copied both ways, 1 + 2. Those two conflict
  // copies are the kept-both count and are also part of the 3 files.
  EXPECT_NE(out.find("  Dry run (both): would copy 3 file(s) (12 B), 2 kept-both. Add --apply to "
                     "perform it.\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(data_ / "B/only.txt"));

  ASSERT_EQ(run(a, b, true, "fill_b"), 0);
  EXPECT_TRUE(fs::exists(data_ / "B/only.txt"));
  EXPECT_TRUE(fs::exists(data_ / "B/c~fromA.txt"));
  // fill_b copies towards B alone, so A gets no second version of c.txt.
  EXPECT_FALSE(fs::exists(data_ / "A/c~fromB.txt"));
  EXPECT_NE(out_.str().find("  Done. Re-scan A and B to see the merged result."), std::string::npos);
}

}  // namespace
}  // namespace pilvar::commands

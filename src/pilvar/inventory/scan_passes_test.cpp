/*
 * Runs the counting pass over a real temporary tree with 1, 2 and 4 threads and compares the
 * totals with figures worked out from the tree. The fixture owns the settings, progress and
 * callbacks that each context refers to, so it must outlive the pass.
 */
#include "pilvar/inventory/scan_passes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pilvar/util/test_temp_dir.h"

namespace pilvar::inventory::detail {
namespace {

namespace fs = std::filesystem;

// 150 folders of 2 counted files (3 and 4 bytes) and one ignored file each, under a root
// with one counted file; an ignored folder holds files that must not count.
class CountingPassTest : public ::testing::TestWithParam<unsigned> {
 protected:
  static constexpr int DIRS = 150;

  CountingPassTest() {
    root_ = tmp_.path() / "root";
    for (int i = 0; i < DIRS; ++i) {
      // The 150 folders spread over 10 parents, 15 in each.
      const fs::path d = root_ / ("g" + std::to_string(i % 10)) / ("d" + std::to_string(i));
      fs::create_directories(d);
      std::ofstream(d / "a.txt") << "abc";
      std::ofstream(d / "b.txt") << "abcd";
      std::ofstream(d / "c.tmp") << "ignored";
    }
    fs::create_directories(root_ / "@eaDir");
    std::ofstream(root_ / "@eaDir" / "thumb.jpg") << "ignored";
    std::ofstream(root_ / "top.txt") << "12345";
    cfg_.ignore_patterns = {"@eaDir", "*.tmp"};
  }

  // Callbacks are held by reference, but the ignore rules are built from cfg_ here, so the
  // patterns must be set first.
  ScanContext context() { return ScanContext{cfg_, progress_, on_progress_, cancel_}; }

  test_support::TempDir tmp_{"counting"};
  fs::path root_;
  SettingsData cfg_;
  ScanProgress progress_;
  ScanProgressFn on_progress_;
  ScanCancelFn cancel_;
  platform::FileSystem fs_;
};

INSTANTIATE_TEST_SUITE_P(Threads, CountingPassTest, ::testing::Values(1u, 2u, 4u));

TEST_P(CountingPassTest, TotalsDoNotDependOnTheNumberOfThreads) {
  int reports = 0;
  on_progress_ = [&](const ScanProgress&) { ++reports; };  // one caller at a time: no race
  for (const bool follow : {false, true}) {
    progress_ = {};
    reports = 0;
    const ScanContext ctx = context();
    CountingPass(fs_, follow, ctx, GetParam()).run({{root_.string(), "."}});
    // 2 * 150 + 1 = 301 files and 7 * 150 + 5 = 1055 bytes. The ignored folder is never entered,
    // so the reports come to 161.
    EXPECT_EQ(progress_.total_files, 2 * DIRS + 1) << follow;
    EXPECT_EQ(progress_.total_bytes_est, 7 * DIRS + 5) << follow;
    EXPECT_EQ(reports, 1 + 10 + DIRS) << follow;  // one per directory entered
  }
}

TEST_P(CountingPassTest, StopsWhenTheCancelTestSaysSo) {
  std::atomic<int> asked{0};
  // Twenty directories pass before the answer turns true. The root is always the first, so top.txt
  // is counted, and the other 19 add at most 38 files.
  cancel_ = [&] { return ++asked > 20; };
  const ScanContext ctx = context();
  CountingPass(fs_, false, ctx, GetParam()).run({{root_.string(), "."}});
  EXPECT_LT(progress_.total_files, 2 * DIRS + 1);
  EXPECT_GT(progress_.total_files, 0);
}

}  // namespace
}  // namespace pilvar::inventory::detail

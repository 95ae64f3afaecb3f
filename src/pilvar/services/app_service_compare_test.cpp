/*
 * Exercises the comparison and its copy jobs end to end on real folders in the fixture's data
 * directory. The first test follows one result through its life: compared, used for a copy,
 * refused as stale, replaced by a new comparison and cleared. The second checks that planning
 * errors are thrown by a direct call but end up in the job's state when a job does the planning.
 * Comparisons and jobs run in the background, so each must be waited for before its effects are
 * checked.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;
using test::ServiceTest;

class CompareServiceTest : public ServiceTest {
 protected:
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((data_ / rel).parent_path());
    std::ofstream(data_ / rel, std::ios::binary) << content;
  }
  // Polls every 5 ms until the comparison stops running and throws after 20 seconds, so a hang
  // fails the test instead of blocking it.
  CompareSnapshot settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service().compare_snapshot().running) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("compare hangs");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return service().compare_snapshot();
  }
};

TEST_F(CompareServiceTest, CopiesActOnlyOnAFreshResultAndOnlyOnItsOneSidedFiles) {
  put("A/a.txt", "in a");
  put("B/b.txt", "in b only");
  put("A/same.txt", "same");
  put("B/same.txt", "same");
  const auto a = scan_folder("A", "A");
  const auto b = scan_folder("B", "B");
  // Written after both scans, so only the rescan can bring it into the inventory; it is the second
  // of the two a_only files expected below.
  put("A/later.txt", "seen by the rescan");

  ASSERT_TRUE(service().start_compare(a, b, /*rescan=*/true));
  EXPECT_FALSE(service().start_compare(a, b, true));  // no double start
  CompareSnapshot snap = settle();
  ASSERT_TRUE(snap.result) << snap.error.value_or("");
  EXPECT_EQ(snap.result->a_only.size(), 2u);
  EXPECT_EQ(snap.result->matched_count, 1);

  // A matched file or a file of the other side is never copied.
  const std::int64_t matched = snap.result->matched_a_ids.front();
  // This file exists only in B, so asking for it with side "a" must leave nothing to copy.
  const std::int64_t b_only = *snap.result->b_only.front().file_id;
  EXPECT_THROW(service().start_compare_copy("a", {matched, b_only}, snap.generation),
               std::invalid_argument);
  // A generation one too high stands for a screen showing another comparison.
  EXPECT_THROW(service().start_compare_reconcile("both", snap.generation + 1),
               std::invalid_argument);

  ASSERT_TRUE(service().start_compare_reconcile("fill_a", snap.generation));
  wait_for_job();
  EXPECT_TRUE(fs::exists(data_ / "A/b.txt"));
  // Stale now: a second click copies nothing again.
  EXPECT_THROW(service().start_compare_reconcile("fill_a", snap.generation), std::invalid_argument);
  EXPECT_TRUE(service().compare_snapshot().dirty);

  ASSERT_TRUE(service().start_compare(a, b, /*rescan=*/false));
  snap = settle();
  ASSERT_TRUE(snap.result);
  EXPECT_FALSE(snap.dirty);
  EXPECT_TRUE(snap.result->b_only.empty());  // the copy is in the inventory without a rescan
  // Filling A copies nothing into B, so a.txt and later.txt are still only in A.
  EXPECT_EQ(snap.result->a_only.size(), 2u);

  service().clear_compare();
  EXPECT_FALSE(service().compare_snapshot().result);
}

TEST_F(CompareServiceTest, ReconcileJobReportsPlanningErrors) {
  // Two A ids break the one-folder-per-side rule before the ids themselves matter.
  compare::ABResult two;
  two.a_ids = {1, 2};
  two.b_ids = {3};
  EXPECT_THROW(service().plan_reconcile(two, "both"), std::invalid_argument);
  EXPECT_THROW(service().plan_reconcile(two, "sideways"), std::invalid_argument);
  ASSERT_TRUE(service().start_reconcile(two, "both"));
  const JobState end = wait_for_job();
  EXPECT_EQ(end.error.value_or(""), "reconcile needs exactly one A folder and one B folder");
}

}  // namespace
}  // namespace pilvar::services

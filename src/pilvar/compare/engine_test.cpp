/*
 * Runs the A~B comparison on small sets of recorded files and checks the bucket, counts and stored
 * hashes that come out. File contents are chosen by length, because size decides whether a file is
 * read at all: a length present on both sides leads to hashing, a length on one side does not.
 * Several tests also check what reaches the inventory, since a later run takes its hashes from
 * there. The last test covers the read deadline on its own, without files.
 */
#include "pilvar/compare/engine.h"

#include <algorithm>

#include "pilvar/compare/compare_test_fixture.h"

namespace pilvar::compare::test {
namespace {

// Sorted here because the comparison sorts its conflicts by path but leaves the one-sided and
// unreadable lists in the order the rows were loaded.
std::vector<std::string> paths_of(const std::vector<ABFile>& files) {
  std::vector<std::string> out;
  for (const ABFile& f : files) out.push_back(f.relative_path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CompareTest, EmptySidesAreIdentical) {
  const ABResult r = run_compare();
  EXPECT_EQ(r.a_total + r.b_total + r.matched_count + r.exact_dupes, 0);
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_TRUE(r.identical());
  EXPECT_EQ(r.a_label, "A");
  EXPECT_EQ(r.b_label, "B");
}

TEST_F(CompareTest, SortsEveryFileIntoItsBucketByContent) {
  // Moved and renamed on B: matched wherever it sits.
  const auto moved_a = add_file(a_, "x/p.txt", "hello");
  const auto moved_b = add_file(b_, "y/q.txt", "hello");
  // Same path, different sizes: a conflict without reading either file.
  const auto big_a = add_file(a_, "2020/a.jpg", std::string(100, 'a'));
  const auto big_b = add_file(b_, "2020/a.jpg", std::string(120, 'b'));
  // Same path, same size, different bytes: a conflict after hashing.
  add_file(a_, "doc.txt", "version-1");
  add_file(b_, "doc.txt", "version-2");
  // Sizes on one side only.
  const auto lonely = add_file(a_, "only-a.bin", std::string(7, 'z'));
  add_file(b_, "only-b.bin", std::string(11, 'y'));

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const ABResult r = run_compare([&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });

  EXPECT_EQ(r.a_total, 4);
  EXPECT_EQ(r.b_total, 4);
  // A match is counted once per A file, so the pair of 5-byte files gives a count of 1 and 5
  // bytes, not 2 and 10.
  EXPECT_EQ(r.matched_count, 1);
  EXPECT_EQ(r.matched_bytes, 5);
  EXPECT_EQ(r.matched_a_ids, std::vector<std::int64_t>{moved_a});
  EXPECT_EQ(r.matched_b_ids, std::vector<std::int64_t>{moved_b});
  EXPECT_EQ(paths_of(r.a_only), std::vector<std::string>{"only-a.bin"});
  EXPECT_EQ(paths_of(r.b_only), std::vector<std::string>{"only-b.bin"});
  ASSERT_EQ(r.conflicts.size(), 2u);
  EXPECT_EQ(r.conflicts[0].relative_path, "2020/a.jpg");
  EXPECT_EQ(r.conflicts[1].relative_path, "doc.txt");
  // Both sides of a conflict count: 100 + 120 for the photo, 9 + 9 for the document.
  EXPECT_EQ(r.conflict_bytes(), 220 + 18);
  EXPECT_FALSE(r.identical());
  // Never read: sizes on one side only, including the conflict of different sizes.
  EXPECT_FALSE(stored_hash(lonely));
  EXPECT_FALSE(stored_hash(big_a));
  EXPECT_FALSE(stored_hash(big_b));
  // Read and stored.
  EXPECT_TRUE(stored_hash(moved_a));
  // Listed files are whole records, with the hash this run computed.
  EXPECT_EQ(r.a_only[0], ABFile::of(*repos().files.get(lonely)));
  const ABFile& doc = r.conflicts[1].a;
  EXPECT_EQ(doc.name, "doc.txt");
  EXPECT_EQ(doc.category, std::optional<std::string>("document"));
  EXPECT_TRUE(doc.mtime);
  EXPECT_EQ(doc.size_bytes, 9);
  ASSERT_TRUE(doc.full_hash);
  // Holds because computed hashes are stored before the full records are read back for the result.
  EXPECT_EQ(doc.full_hash, stored_hash(*doc.file_id));
  EXPECT_NE(doc.full_hash, r.conflicts[1].b.full_hash);
  ASSERT_FALSE(progress.empty());
  // The total covers files of shared sizes only: two of 5 bytes and two of 9. Progress comes after
  // each size, so the calls are (2, 4) and (4, 4).
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{4}, std::int64_t{4}));
}

TEST_F(CompareTest, CountsDuplicatesAcrossBothSides) {
  add_file(a_, "one.txt", "same");
  add_file(a_, "two.txt", "same");
  const auto b_copy = add_file(b_, "three.txt", "same");
  // Two identical files of a size that B lacks: A-only, not read, so not counted.
  add_file(a_, "x1.bin", "12345678");
  add_file(a_, "x2.bin", "12345678");

  const ABResult r = run_compare();
  EXPECT_EQ(r.matched_count, 2);
  EXPECT_EQ(r.matched_bytes, 8);
  EXPECT_EQ(r.matched_b_ids, std::vector<std::int64_t>{b_copy});
  // Unlike the match count, this takes every file of a duplicate group on both sides: 3 files of 4
  // bytes make 12.
  EXPECT_EQ(r.exact_dupes, 3);
  EXPECT_EQ(r.exact_dupe_bytes, 12);
  EXPECT_EQ(paths_of(r.a_only), (std::vector<std::string>{"x1.bin", "x2.bin"}));
}

TEST_F(CompareTest, StoredHashesCountDuplicatesOfOneSidedSizes) {
  const auto x1 = add_file(a_, "x1.bin", "12345678");
  const auto x2 = add_file(a_, "x2.bin", "12345678");
  // An invented digest: the count of 2 can come only from the stored value, as size 8 is missing
  // on B and is not read.
  repos().files.set_hashes(x1, std::nullopt, std::string(64, 'e'));
  repos().files.set_hashes(x2, std::nullopt, std::string(64, 'e'));
  db().commit();
  EXPECT_EQ(run_compare().exact_dupes, 2);
}

TEST_F(CompareTest, AFileThatCannotBeReadIsReportedApartNeverAsMissing) {
  // Recorded but gone from disk, with its twin on B: neither can be judged.
  add_file(a_, "gone.txt", "abcdef", /*write_file=*/false);
  add_file(b_, "twin.txt", "abcdef");
  const ABResult r = run_compare();
  EXPECT_TRUE(r.a_only.empty());
  EXPECT_EQ(paths_of(r.a_unreadable), std::vector<std::string>{"gone.txt"});
  // The twin was read, but the unreadable file adds no hash to compare with, so the twin counts as
  // one-sided.
  EXPECT_EQ(paths_of(r.b_only), std::vector<std::string>{"twin.txt"});
  EXPECT_EQ(r.matched_count, 0);
}

TEST_F(CompareTest, ASecondComparisonReadsNothing) {
  add_file(a_, "p.txt", "hello");
  add_file(b_, "q.txt", "hello");
  ASSERT_EQ(run_compare().matched_count, 1);
  // The files go; the stored hashes still answer.
  fs::remove(root(a_) / "p.txt");
  fs::remove(root(b_) / "q.txt");
  const ABResult again = run_compare();
  EXPECT_EQ(again.matched_count, 1);
  // A fresh read would have failed on the removed files and listed them here.
  EXPECT_TRUE(again.a_unreadable.empty());
}

TEST_F(CompareTest, CancelBeforeTheFirstSharedSizeLeavesThoseFilesInNoBucket) {
  add_file(a_, "p.txt", "hello");
  add_file(b_, "q.txt", "hello");
  add_file(a_, "solo.bin", "1234567890");
  // Cancellation is asked before the first batch, but one-sided sizes are sorted out earlier, so
  // solo.bin is still listed.
  const ABResult r = run_compare({}, [] { return true; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.matched_count, 0);
  EXPECT_EQ(paths_of(r.a_only), std::vector<std::string>{"solo.bin"});
  EXPECT_TRUE(r.b_only.empty());
}

TEST_F(CompareTest, SideLabels) {
  const auto c = add_drive("Photos", dir_.path() / "C");
  // Built after the new drive is added, because the constructor loads the drive list once and
  // labels come from that copy.
  ABComparer comparer(repos(), settings_);
  // An id with no known drive is skipped, which leaves no label to show and yields the dash.
  EXPECT_EQ(comparer.compare({9999}, {a_, c}).a_label, "\u2014");
  EXPECT_EQ(comparer.compare({9999}, {a_, c}).b_label, "A +1");
}

TEST(ReadDeadline, GrowsWithTheFileSize) {
  EXPECT_EQ(read_deadline_seconds(0, 1 << 30), 0);
  EXPECT_DOUBLE_EQ(read_deadline_seconds(30, 0), 30);
  // 40 MiB at 4 MiB per second adds 10 seconds to the base of 30.
  EXPECT_DOUBLE_EQ(read_deadline_seconds(30, std::int64_t{40} << 20), 40);
}

}  // namespace
}  // namespace pilvar::compare::test

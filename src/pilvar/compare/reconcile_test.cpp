/*
 * Checks the name and path helpers on plain text, and runs the engine on real folders to look at
 * what it leaves: file contents, names, audit rows and the report. An engine test follows one
 * path: add_file() fills the sides a_ and b_, run_compare() gives the comparison, plan() and
 * apply() act on it. FaultyFs and FixedVolumes stand between the engine and the system, and a test
 * sets their fields to fail a copy, race a rename, shrink the disk or swap a volume. Where the
 * disk must change after the comparison, the steps are called one by one instead of through
 * reconcile().
 */
#include "pilvar/compare/reconcile.h"

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "pilvar/compare/compare_test_fixture.h"
#include "pilvar/compare/paths.h"

namespace pilvar::compare::test {
namespace {

// The real file system with faults on demand.
class FaultyFs : public CopyFileSystem {
 public:
  // Runs first in copy_hashed, so it can also arm fault_after_half for the copy that is starting;
  // an empty error lets that copy go on.
  std::function<std::error_code(const fs::path&, const fs::path&)> before_copy;  // may fault
  std::error_code fault_after_half;  // the copy writes half its bytes, then fails with this
  // Called with the final name after the engine has found it free and before the rename, the gap
  // where another program could take it.
  std::function<void(const fs::path&)> before_rename;
  std::optional<std::int64_t> free_bytes;

  std::error_code copy_hashed(const fs::path& src, const fs::path& dst, std::size_t read_size,
                              std::string& sha, const std::function<bool()>& cancel,
                              bool flush) override {
    if (before_copy) {
      if (auto ec = before_copy(src, dst)) return ec;
    }
    if (fault_after_half) {
      // A partial file under the temporary name, as a failing disk leaves it.
      const std::string content = CompareTest::read(src);
      // Half is rounded down: the 7 bytes of "second!" leave "sec". The engine has to remove this
      // file itself.
      CompareTest::write(dst, content.substr(0, content.size() / 2));
      return fault_after_half;
    }
    return CopyFileSystem::copy_hashed(src, dst, read_size, sha, cancel, flush);
  }
  std::error_code rename_no_replace(const fs::path& from, const fs::path& to) override {
    if (before_rename) before_rename(to);
    return CopyFileSystem::rename_no_replace(from, to);
  }
  std::error_code available_bytes(const fs::path& p, std::int64_t& out) override {
    if (free_bytes) {
      out = *free_bytes;
      return {};
    }
    return CopyFileSystem::available_bytes(p, out);
  }
};

// Gives the same uuid for whatever path is asked. It matters just for drives recorded with a
// volume uuid; for the others the engine does not ask.
class FixedVolumes : public platform::Volumes {
 public:
  std::optional<std::string> uuid;
  std::vector<fs::path> volume_roots() const override { return {}; }
  std::optional<platform::VolumeSpace> space(const fs::path&) const override { return {}; }
  std::optional<std::string> volume_uuid(const fs::path&) const override { return uuid; }
  bool is_removable(const fs::path&) const override { return false; }
  std::string boot_volume_label() const override { return "Computer"; }
};

class ReconcileTest : public CompareTest {
 protected:
  // Each call reads the drives anew, so a drive must be added before it. The engine refers to fs_
  // and volumes_, so changing their fields later still has an effect on it.
  ReconcileEngine engine(bool report = true) {
    return ReconcileEngine(repos(), report ? std::optional<fs::path>(reports()) : std::nullopt,
                           fs_, &volumes_);
  }
  fs::path reports() const { return dir_.path() / "reports"; }

  ReconcileResult reconcile(ReconcileMode mode, const CancelFn& cancel = {}) {
    const ABResult r = run_compare();
    ReconcileEngine e = engine();
    return e.apply(e.plan(r, mode), {}, cancel);
  }

  // Rows in the order they were recorded, which is the order of the plan. An op whose source was
  // gone adds none.
  std::vector<std::string> audit_statuses() {
    std::vector<std::string> out;
    db::Statement st = db().prepare("SELECT status FROM file_actions ORDER BY id");
    while (st.step()) out.push_back(st.get_text(0));
    return out;
  }

  // No temporary copy anywhere under either side.
  void expect_no_temporaries() {
    for (const fs::path& side : {root(a_), root(b_)}) {
      for (const std::string& p : tree(side)) {
        EXPECT_EQ(p.find(".pilvar-part-"), std::string::npos) << p;
      }
    }
  }

  FaultyFs fs_;
  FixedVolumes volumes_;
};

TEST(TaggedName, PutsTheTagBeforeTheExtension) {
  // In "notes." the only dot is the last character and in ".profile" the first, so neither has an
  // extension and the tag goes at the end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.jpg", "photo~fromB.jpg"},     {"archive.tar.gz", "archive.tar~fromB.gz"},
      {"README", "README~fromB"},           {".profile", ".profile~fromB"},
      {"notes.", "notes.~fromB"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tagged_name(in, TAG_FROM_B), out) << in;
  EXPECT_EQ(numbered("d/photo.jpg", "", 2), fs::path("d/photo~copy-2.jpg"));
  EXPECT_EQ(numbered("d/photo.jpg", TAG_FROM_B, 3), fs::path("d/photo~fromB-3.jpg"));
}

TEST(JoinUnder, KeepsInventoryPathsInsideTheRoot) {
  EXPECT_EQ(join_under("/r", "a/b.txt"), fs::path("/r/a/b.txt"));
  EXPECT_EQ(join_under("/r", "."), fs::path("/r"));
  EXPECT_EQ(join_under("/r", "./a//b"), fs::path("/r/a/b"));
  // A ".." is refused wherever it stands, without working out where the path ends: a/.. would come
  // back to the root and still fails.
  for (const char* bad : {"../x", "a/../../x", "/etc/passwd", "", "a/.."}) {
    EXPECT_FALSE(join_under("/r", bad)) << bad;
  }
}

// Three files only in B and the conflict on c.txt make 4 ops toward A. Mode both adds a1.txt and
// A's version of c.txt, so indexes 0 to 3 go to A and 4 and 5 go to B, each direction ending in
// its conflict.
TEST_F(ReconcileTest, PlansEachModeInOrder) {
  for (const char* name : {"b1.txt", "b2.txt", "b3.txt"}) add_file(b_, name, std::string(name) + "!");
  add_file(a_, "a1.txt", "only in a, long");
  add_file(a_, "c.txt", "x");
  add_file(b_, "c.txt", "yy");
  const ABResult r = run_compare();
  ReconcileEngine e = engine();

  const ReconcilePlan fill_a = e.plan(r, ReconcileMode::fill_a);
  ASSERT_EQ(fill_a.total(), 4);
  EXPECT_EQ(fill_a.conflict_ops(), 1);
  EXPECT_EQ(fill_a.ops.back().tag, TAG_FROM_B);
  for (const ReconcileOp& op : fill_a.ops) EXPECT_EQ(op.dest_drive_id, a_);

  const ReconcilePlan both = e.plan(r, ReconcileMode::both);
  ASSERT_EQ(both.total(), 6);
  EXPECT_EQ(both.ops[3].direction, DIRECTION_B_TO_A);
  EXPECT_EQ(both.ops[4].direction, DIRECTION_A_TO_B);
  EXPECT_EQ(both.ops[5].tag, TAG_FROM_A);

  ABResult two = r;
  two.a_ids.push_back(b_);
  EXPECT_THROW(e.plan(two, ReconcileMode::both), std::invalid_argument);
  EXPECT_THROW(parse_reconcile_mode("mirror"), std::invalid_argument);
}

// Four copies: a.jpg in both directions under tagged names, b-only.txt to A and the formula name
// to B.
TEST_F(ReconcileTest, BothMakesTheSidesMatchWithoutTouchingAnything) {
  add_file(a_, "2020/a.jpg", "from A");
  add_file(b_, "2020/a.jpg", "from B!");
  write(root(a_) / "2020/a~fromB.jpg", "an older keep-both copy");  // unknown to the inventory
  write(root(b_) / "deep/er/b-only.txt", "b only");
  // An old time tells a kept modification time from one set at copying. It is set before
  // add_file() so that the inventory records it.
  fs::last_write_time(root(b_) / "deep/er/b-only.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  add_file(b_, "deep/er/b-only.txt", "b only", /*write_file=*/false);
  add_file(a_, "=HYPERLINK(1).txt", "formula name");

  const ReconcileResult res = reconcile(ReconcileMode::both);
  EXPECT_EQ(res.copied, 4);
  EXPECT_EQ(res.failed + res.skipped, 0);
  EXPECT_EQ(read(root(a_) / "2020/a.jpg"), "from A");
  EXPECT_EQ(read(root(a_) / "2020/a~fromB.jpg"), "an older keep-both copy");
  EXPECT_EQ(read(root(a_) / "2020/a~fromB-2.jpg"), "from B!");
  EXPECT_EQ(read(root(b_) / "2020/a~fromA.jpg"), "from A");
  EXPECT_EQ(read(root(a_) / "deep/er/b-only.txt"), "b only");
  EXPECT_EQ(fs::last_write_time(root(a_) / "deep/er/b-only.txt"),
            fs::last_write_time(root(b_) / "deep/er/b-only.txt"));
  expect_no_temporaries();
  EXPECT_EQ(audit_statuses(), std::vector<std::string>(4, "done"));

  // The copies are in the inventory at once, with their hashes: A and B now match.
  const ABResult again = run_compare();
  // A match count of 4 covers both versions of a.jpg, b-only.txt and the formula name; the older
  // keep-both copy stays out, since the inventory does not know it.
  EXPECT_TRUE(again.identical());
  EXPECT_EQ(again.matched_count, 4);
  ASSERT_TRUE(res.report_path);
  const std::string report = read(*res.report_path);
  // A cell that begins with = could run as a formula in a spreadsheet, so the report puts an
  // apostrophe before it; the second check makes sure the name does not start a cell bare.
  EXPECT_NE(report.find("'=HYPERLINK(1).txt"), std::string::npos);
  EXPECT_EQ(report.find(",=HYPERLINK"), std::string::npos);
  EXPECT_EQ(fs::path(*res.report_path).filename().string().rfind("compare-reconcile-both-", 0), 0u);
}

TEST_F(ReconcileTest, ATakenNameOrADanglingLinkGetsTheNextFreeName) {
  add_file(b_, "p.txt", "from B");
  add_file(b_, "q.txt", "from B too");
  write(root(a_) / "p.txt", "unknown to the comparison");
  // A check that follows links would call this name free, since the link's target is missing.
  fs::create_symlink(dir_.path() / "nowhere", root(a_) / "q.txt");
  // And a file that appears between the check and the publish.
  add_file(b_, "r.txt", "racing");
  // Fires for r.txt alone: the engine finds the name free, the hook fills it, the rename reports
  // file_exists, and the second candidate r~copy-2.txt goes through untouched.
  fs_.before_rename = [&](const fs::path& to) {
    if (to.filename() == "r.txt") write(to, "appeared meanwhile");
  };

  const ReconcileResult res = reconcile(ReconcileMode::fill_a);
  EXPECT_EQ(res.copied, 3);
  EXPECT_EQ(read(root(a_) / "p.txt"), "unknown to the comparison");
  EXPECT_EQ(read(root(a_) / "p~copy-2.txt"), "from B");
  EXPECT_TRUE(fs::is_symlink(root(a_) / "q.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
  EXPECT_EQ(read(root(a_) / "q~copy-2.txt"), "from B too");
  EXPECT_EQ(read(root(a_) / "r.txt"), "appeared meanwhile");
  EXPECT_EQ(read(root(a_) / "r~copy-2.txt"), "racing");
  expect_no_temporaries();
}

TEST_F(ReconcileTest, AFailedCopyLeavesNoPartialFileAndTheRunGoesOn) {
  add_file(b_, "bad.txt", "this copy fails halfway");
  add_file(b_, "good.txt", "fine");
  // An I/O error costs one op, unlike a full disk or a cancel, so good.txt must still be copied
  // after it.
  fs_.before_copy = [](const fs::path& src, const fs::path& dst) -> std::error_code {
    if (src.filename() != "bad.txt") return {};
    CompareTest::write(dst, "this copy");  // half written
    ::unlink(dst.c_str());                 // the real copy removes its partial file too
    return std::make_error_code(std::errc::io_error);
  };
  const ReconcileResult res = reconcile(ReconcileMode::fill_a);
  EXPECT_EQ(res.copied, 1);
  EXPECT_EQ(res.failed, 1);
  EXPECT_EQ(tree(root(a_)), std::vector<std::string>{"good.txt"});
  EXPECT_EQ(audit_statuses(), (std::vector<std::string>{"failed", "done"}));
}

TEST_F(ReconcileTest, AFullDiskStopsTheRunCleanlyKeepingWhatWasCopied) {
  add_file(b_, "1.txt", "first");
  add_file(b_, "2.txt", "second!");
  add_file(b_, "3.txt", "third!!!");
  int copies = 0;
  // On the second call the fault is armed just before FaultyFs tests it, so 1.txt is copied whole,
  // 2.txt breaks off halfway, and 3.txt would raise the count to 3 if it were tried.
  fs_.before_copy = [&](const fs::path&, const fs::path&) -> std::error_code {
    if (++copies == 2) fs_.fault_after_half = std::make_error_code(std::errc::no_space_on_device);
    return {};
  };
  const ReconcileResult res = reconcile(ReconcileMode::fill_a);
  EXPECT_EQ(res.copied, 1);
  EXPECT_EQ(res.failed, 1);
  ASSERT_TRUE(res.stopped_reason);
  EXPECT_NE(res.stopped_reason->find("full"), std::string::npos);
  EXPECT_EQ(copies, 2);  // the third was never tried
  EXPECT_EQ(tree(root(a_)).size(), 1u);
  expect_no_temporaries();
  EXPECT_EQ(audit_statuses(), (std::vector<std::string>{"done", "failed"}));
  EXPECT_TRUE(res.report_path);
}

// Three changes, caught at three places: a hash mismatch after the copy, a size of 5 instead of 4,
// and a missing name. Two of them are listed as changed sources and get audit rows; the missing
// file is counted as skipped and nothing more.
TEST_F(ReconcileTest, ASourceChangedOrGoneSinceTheComparisonIsNotCopied) {
  add_file(b_, "same-size.txt", "aaaa");
  add_file(b_, "grown.txt", "bbbb");
  add_file(b_, "gone.txt", "cccc-gone");
  add_file(a_, "x.txt", "zzzz");  // a shared size, so the B files' hashes are known
  const ABResult r = run_compare();
  ReconcileEngine e = engine();
  const ReconcilePlan plan = e.plan(r, ReconcileMode::fill_a);
  // Same size and time, other bytes: only the content tells.
  const fs::path same = root(b_) / "same-size.txt";
  const auto when = fs::last_write_time(same);
  write(same, "AAAA");
  fs::last_write_time(same, when);
  write(root(b_) / "grown.txt", "bbbbb");
  fs::remove(root(b_) / "gone.txt");

  const ReconcileResult res = e.apply(plan);
  EXPECT_EQ(res.copied, 0);
  EXPECT_EQ(res.skipped, 3);
  EXPECT_EQ(res.changed_sources.size(), 2u);
  EXPECT_EQ(tree(root(a_)), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(audit_statuses(), (std::vector<std::string>(2, "skipped")));
}

TEST_F(ReconcileTest, EverySkippedWritesNoReport) {
  add_file(b_, "gone.txt", "gone");
  const ABResult r = run_compare();
  fs::remove(root(b_) / "gone.txt");
  ReconcileEngine e = engine();
  const ReconcileResult res = e.apply(e.plan(r, ReconcileMode::fill_a));
  EXPECT_EQ(res.skipped, 1);
  EXPECT_FALSE(res.report_path);
  EXPECT_TRUE(audit_statuses().empty());
}

TEST_F(ReconcileTest, PathsNeverLeaveTheDestinationRoot) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, root(a_) / "sub");  // a folder on the way leads out
  add_file(b_, "sub/x.txt", "through a link");
  ABResult r = run_compare();
  // Made by hand from a valid entry, as a damaged inventory might hold it; join_under() refuses it
  // both as source and as target.
  ABFile evil = r.b_only.front();
  evil.relative_path = "../evil.txt";
  r.b_only.push_back(evil);
  ReconcileEngine e = engine();
  const ReconcileResult res = e.apply(e.plan(r, ReconcileMode::fill_a));
  EXPECT_EQ(res.failed, 2);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
}

TEST_F(ReconcileTest, RefusesADestinationThatIsNotThereOrTooSmall) {
  add_file(b_, "x.txt", "content");
  const ABResult r = run_compare();
  ReconcileEngine e = engine();
  const ReconcilePlan plan = e.plan(r, ReconcileMode::fill_a);

  fs_.free_bytes = 3;
  EXPECT_THROW(
      {
        try {
          e.apply(plan);
        } catch (const std::runtime_error& err) {
          EXPECT_NE(std::string(err.what()).find("Not enough free space on A"), std::string::npos);
          throw;
        }
      },
      std::runtime_error);
  fs_.free_bytes.reset();

  fs::remove_all(root(a_));  // unplugged: the root is never created again
  EXPECT_THROW(e.apply(plan), std::runtime_error);
  EXPECT_FALSE(fs::exists(root(a_)));
  EXPECT_TRUE(audit_statuses().empty());
}

TEST_F(ReconcileTest, ADestinationThatGoesAwayMidRunStopsTheRunAndIsNotRecreated) {
  add_file(b_, "one/1.txt", "first");
  add_file(b_, "two/2.txt", "second");
  const ABResult r = run_compare();
  ReconcileEngine e = engine();
  const ReconcileResult res = e.apply(e.plan(r, ReconcileMode::fill_a), [&](std::int64_t done, std::int64_t) {
    // The callback runs after the first copy is published and its row recorded, so the loss shows
    // at the root check before the second op. That op is neither counted nor audited.
    if (done == 1) fs::remove_all(root(a_));  // unplugged after the first copy
  });
  EXPECT_EQ(res.copied, 1);
  ASSERT_TRUE(res.stopped_reason);
  EXPECT_FALSE(fs::exists(root(a_)));
  EXPECT_EQ(audit_statuses(), std::vector<std::string>{"done"});
}

TEST_F(ReconcileTest, AVolumeRootMustStillBeThatVolume) {
  const auto disk = add_drive("Disk", dir_.path() / "Disk", std::string("UUID-1"));
  add_file(b_, "x.txt", "content");
  ABResult r = run_compare();
  // Redirects the plan: plan() takes the destination from a_ids, while the files listed still come
  // from the comparison made above.
  r.a_ids = {disk};
  volumes_.uuid = "UUID-OF-THE-SYSTEM-DISK";  // an empty mount folder left behind
  ReconcileEngine e = engine();
  EXPECT_THROW(e.apply(e.plan(r, ReconcileMode::fill_a)), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "Disk"));
  volumes_.uuid = "UUID-1";
  EXPECT_EQ(e.apply(e.plan(r, ReconcileMode::fill_a)).copied, 1);
}

TEST_F(ReconcileTest, CancelMidCopyLeavesNoFile) {
  add_file(b_, "big.bin", std::string(3 << 20, 'q'));
  int asked = 0;
  // apply() asks once before the single op, so the answer turns true at the third question, inside
  // copy_hashed. The file is 3 MiB, larger than the default read size of 1 MiB, so one read does
  // not finish it.
  const ReconcileResult res =
      reconcile(ReconcileMode::fill_a, [&] { return ++asked > 2; });  // during the copy
  EXPECT_TRUE(res.cancelled);
  EXPECT_EQ(res.copied, 0);
  EXPECT_TRUE(fs::is_empty(root(a_)));
}

TEST_F(ReconcileTest, RemovesOnlyItsOwnStalePartialCopiesBeforeCopying) {
  add_file(a_, "2020/mine.txt", "a side");
  add_file(b_, "2020/new.txt", "from b");
  add_file(b_, "linked/x.txt", "through a link");
  const fs::path folder = root(a_) / "2020";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root(a_) / "linked");

  // Twelve hex digits, a dash and a target name: the form is_temp_name() accepts. Each name in
  // kept breaks one part of that form or lies where the plan does not reach.
  const std::string stale = ".pilvar-part-0123456789ab-new.txt";
  // Names that are not ours, entries that are not regular files, and folders the plan
  // does not write into (or reaches only through a link) are left alone.
  const std::vector<fs::path> kept = {
      folder / ".pilvar-part-0123456789AB-new.txt",  // not our tag
      folder / ".pilvar-part-0123456789a-new.txt",   // tag too short
      folder / ".pilvar-part-0123456789ab",          // no target name
      folder / "pilvar-part-0123456789ab-new.txt",
      root(a_) / ".pilvar-part-0123456789ab-root.txt",  // a folder the plan does not touch
      elsewhere / ".pilvar-part-0123456789ab-x.txt",     // behind a link
  };
  write(folder / stale, "half a copy");
  for (const fs::path& p : kept) write(p, "someone else's");
  // The directory and the link below have names that match in full, so it is the regular-file test
  // that spares them.
  fs::create_directory(folder / ".pilvar-part-0123456789ab-dir");
  fs::create_symlink(folder / "mine.txt", folder / ".pilvar-part-aaaaaaaaaaaa-link");

  const ABResult r = run_compare();
  ReconcileEngine e = engine();
  const ReconcilePlan plan = e.plan(r, ReconcileMode::fill_a);
  // A file made after the run began is never taken for a leftover.
  EXPECT_TRUE(e.remove_stale_parts(plan, 0.0).empty());
  EXPECT_TRUE(fs::exists(folder / stale));

  // apply() takes its own start time now, later than the write above, so the leftover qualifies.
  // The op for linked/x.txt fails at the link, which does not keep new.txt from being copied.
  const ReconcileResult res = e.apply(plan);
  EXPECT_EQ(res.stale_parts_removed, std::vector<std::string>{(folder / stale).string()});
  EXPECT_FALSE(fs::exists(folder / stale));
  EXPECT_EQ(read(folder / "new.txt"), "from b");
  for (const fs::path& p : kept) EXPECT_EQ(read(p), "someone else's") << p;
  EXPECT_TRUE(fs::is_directory(folder / ".pilvar-part-0123456789ab-dir"));
  EXPECT_TRUE(fs::is_symlink(folder / ".pilvar-part-aaaaaaaaaaaa-link"));
  EXPECT_EQ(read(folder / "mine.txt"), "a side");
}

}  // namespace
}  // namespace pilvar::compare::test

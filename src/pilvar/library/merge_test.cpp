/*
 * Runs LibraryMerger and merge_problem on real folders and rows, and checks the result's counters,
 * the files on disk and the index against each other. filled() gives each library a drive of its
 * own and builds it from that drive alone, so a test decides exactly which content each library
 * holds; merge() then runs with the chosen io and cancel function. FailingMoves stands in for
 * LibraryIo where a move has to break.
 */
#include "pilvar/library/merge.h"

#include "pilvar/library/library_test_fixture.h"
#include "pilvar/util/digest.h"

namespace pilvar::library::test {
namespace {

using Files = std::vector<std::string>;

// Fails one chosen move and passes the others to the real LibraryIo. Calls count from 1, so the
// default fail_at of 0 matches none. The merger moves sidecars through the same method, so with
// sidecars on they would shift the count.
class FailingMoves : public LibraryIo {
 public:
  FailingMoves() : LibraryIo(0.0) {}
  int fail_at = 0;
  int moves = 0;
  std::error_code move_file(const fs::path& from, const fs::path& to) override {
    if (++moves == fail_at) return std::make_error_code(std::errc::io_error);
    return LibraryIo::move_file(from, to);
  }
};

class MergeTest : public LibraryTest {
 protected:
  MergeResult merge(std::int64_t target, std::vector<std::int64_t> sources, bool dedupe,
                    LibraryIo& io, const CancelFn& cancel = {}) {
    // The dedupe given here governs the merge alone; it is independent of the flag the libraries
    // were built with.
    return LibraryMerger(repos(), target, io).merge(sources, dedupe, {}, cancel);
  }
  // Dedupe is off by default so that equal files, such as x.txt and x2.txt, both get into a source
  // and the merge has duplicates to deal with.
  std::int64_t filled(const std::string& name, const std::string& strategy,
                      const std::vector<std::pair<std::string, std::string>>& files, bool dedupe = false) {
    const auto d = add_drive(name);
    for (const auto& [rel, content] : files) add_file(d, rel, content);
    const auto lib = add_library(strategy, dedupe, name);
    // Only this drive's files go into this library.
    auto row = *repos().libraries.get(lib);
    // The builder is made by hand because the fixture's build passes an empty scope, and the
    // drives of previously filled libraries are in the same database.
    MasterLibraryBuilder b(repos(), settings_, lib_path(lib), lib, strategy, dedupe, io_);
    BuildScope scope;
    scope.drive_ids = {d};
    b.build(scope);
    return lib;
  }
};

// The sources are filed by type and the target is flat, so finding the copies at the target's root
// shows they were re-filed. One item plus three makes four rows, and with sidecars eight files.
TEST_F(MergeTest, MovesEverythingAndRemovesTheSources) {
  const auto t = filled("T", "flat", {{"t.txt", "t"}});
  const auto a = filled("A", "by_type", {{"a1.txt", "a1"}, {"a2.txt", "a2"}});
  const auto b = filled("B", "by_type", {{"b1.txt", "b1"}});
  const fs::path apath = lib_path(a), bpath = lib_path(b);
  const MergeResult r = merge(t, {a, b}, false, io_);
  EXPECT_EQ(r.moved, 3);
  EXPECT_EQ(r.failed, 0);
  EXPECT_FALSE(repos().libraries.get(a));
  EXPECT_FALSE(repos().libraries.get(b));
  EXPECT_FALSE(fs::exists(apath));
  EXPECT_FALSE(fs::exists(bpath));
  EXPECT_EQ(files_in(lib_path(t)), (Files{"a1.txt", "a1.txt.json", "a2.txt", "a2.txt.json", "b1.txt",
                                          "b1.txt.json", "t.txt", "t.txt.json"}));
  EXPECT_EQ(repos().library.stats(t)["items"], 4);
  expect_index_sound(t);
}

TEST_F(MergeTest, DuplicatesAreDroppedOnlyWhenTheTargetCopyIsThere) {
  // Without sidecars, files_in lists the copies alone.
  settings_.library_use_sidecars = false;
  const auto t = filled("T", "flat", {{"keep.txt", "same"}, {"gone.txt", "other"}});
  const auto a = filled("A", "flat", {{"dup.txt", "same"}, {"dup2.txt", "other"}, {"x.txt", "x"}, {"x2.txt", "x"}});
  fs::remove(lib_path(t) / "gone.txt");  // the target's copy of "other" is not on disk
  const MergeResult r = merge(t, {a}, true, io_);
  EXPECT_EQ(r.deduped, 2);  // dup.txt, and x2.txt after x.txt moved in
  EXPECT_EQ(r.moved, 2);    // dup2.txt moved in: its content's target copy is missing
  // dup2.txt arrives under its own name; the lost gone.txt is not restored.
  EXPECT_EQ(files_in(lib_path(t)), (Files{"dup2.txt", "keep.txt", "x.txt"}));
}

// The contents differ, so dedupe does not apply although it is on. The plain name belongs to the
// target's own item, so the second candidate is used, with the first eight hex digits of the
// content's SHA-256.
TEST_F(MergeTest, TakenNamesGetTheHashSuffix) {
  settings_.library_use_sidecars = false;
  const auto t = filled("T", "flat", {{"photo.jpg", "mine"}});
  const auto a = filled("A", "flat", {{"photo.jpg", "theirs"}});
  merge(t, {a}, true, io_);
  EXPECT_EQ(files_in(lib_path(t)), (Files{"photo.jpg", "photo__" + sha256_hex("theirs").substr(0, 8) + ".jpg"}));
  EXPECT_EQ(read(lib_path(t) / "photo.jpg"), "mine");
}

// Three merges of one source, each picking up what the one before left: a cancelled one, one with
// a failing move, and a clean one that finishes the job.
TEST_F(MergeTest, MissingCancelledAndFailedCopiesStayWithTheirSource) {
  settings_.library_use_sidecars = false;
  const auto t = filled("T", "flat", {});
  const auto a = filled("A", "flat", {{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}, {"4.txt", "4"}});
  fs::remove(lib_path(a) / "1.txt");
  int calls = 0;
  // The first two calls return false and the third true, so two items are handled: the deleted
  // 1.txt counts as missing and one copy moves, leaving two of four.
  MergeResult r = merge(t, {a}, true, io_, [&] { return ++calls > 2; });
  EXPECT_EQ(r.missing, 1);
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(repos().libraries.get(a));
  EXPECT_EQ(repos().library.stats(a)["items"], 2);
  expect_index_sound(a);
  FailingMoves io;
  // Two copies are left: the first move fails and its item stays in the source, while the loop
  // goes on and moves the other.
  io.fail_at = 1;
  r = merge(t, {a}, true, io);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(fs::exists(lib_path(a)));
  expect_index_sound(a);
  expect_index_sound(t);
  r = merge(t, {a}, true, io_);
  EXPECT_EQ(r.moved, 1);
  // Only now is the source without items, so only now does its registry entry go.
  EXPECT_FALSE(repos().libraries.get(a));
  EXPECT_EQ(files_in(lib_path(t)), (Files{"2.txt", "3.txt", "4.txt"}));
}

TEST_F(MergeTest, ForeignFilesInASourceAreKeptAndReported) {
  settings_.library_use_sidecars = false;
  const auto t = filled("T", "flat", {});
  const auto a = filled("A", "flat", {{"1.txt", "1"}});
  // Written straight to disk without a row, so the merge loop never sees it and only the teardown
  // meets it.
  std::ofstream(lib_path(a) / "notes.md") << "mine";
  const fs::path apath = lib_path(a);
  const MergeResult r = merge(t, {a}, true, io_);
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(fs::exists(apath / "notes.md"));
  // Nothing else failed, so the one message is the teardown's report of the kept file.
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("kept"), std::string::npos);
}

TEST_F(MergeTest, PreflightRefusesOfflineAndNestedLibraries) {
  const auto t = filled("T", "flat", {});
  const auto a = filled("A", "flat", {});
  EXPECT_EQ(merge_problem(repos().libraries, t, {a}), std::nullopt);
  EXPECT_EQ(merge_problem(repos().libraries, 99, {a}), "The target library no longer exists.");
  EXPECT_EQ(merge_problem(repos().libraries, t, {77}),
            "library 77 is offline — reconnect its drive and try again.");
  // This library's folder is created inside the target's, with its path given at once instead of
  // through add_library, which would place it beside the target.
  const auto inner = repos().libraries.create("In", (lib_path(t) / "PVL9_In").string(), "flat", true);
  fs::create_directories(lib_path(t) / "PVL9_In");
  EXPECT_NE(merge_problem(repos().libraries, t, {inner})->find("lies inside"), std::string::npos);
  // The row stays while the folder goes, which is how an unplugged drive looks to the preflight;
  // the message can therefore use the library's label instead of its bare id.
  fs::remove_all(lib_path(a));
  EXPECT_EQ(merge_problem(repos().libraries, t, {a}),
            "PVL" + std::to_string(a) + "_A is offline — reconnect its drive and try again.");
  // merge repeats the preflight itself, so a caller that skipped merge_problem is refused as well.
  EXPECT_THROW(merge(t, {a}, true, io_), LibraryError);
}

}  // namespace
}  // namespace pilvar::library::test

/*
 * Runs re-layouts on real files in temporary libraries and compares the disk with the index
 * afterwards. The fixture adds source files and builds a library, then relayout or resume works on
 * it, with FailingMoves standing in where a move has to fail. Interrupted runs are made in two
 * ways: by refusing moves from a chosen step on, and by setting up by hand the state that a killed
 * process leaves behind.
 */
#include "pilvar/library/reorganize.h"

#include "pilvar/library/library_test_fixture.h"
#include "pilvar/util/digest.h"

namespace pilvar::library::test {
namespace {

using Files = std::vector<std::string>;

// Fails moves from the n-th call on (1-based) with the given error.
class FailingMoves : public LibraryIo {
 public:
  FailingMoves() : LibraryIo(0.0) {}
  int fail_from = 0;
  // Large enough to refuse all later moves unless a test narrows the window.
  int fail_count = 1 << 30;
  std::error_code error = std::make_error_code(std::errc::io_error);
  int moves = 0;
  std::error_code move_file(const fs::path& from, const fs::path& to) override {
    ++moves;
    // Refuses calls fail_from up to, but not including, fail_from + fail_count; 0 turns this off.
    // The refused call returns before touching the disk, so the file stays where it was.
    if (fail_from && moves >= fail_from && moves < fail_from + fail_count) return error;
    return LibraryIo::move_file(from, to);
  }
};

class ReorgTest : public LibraryTest {
 protected:
  ReorgResult relayout(std::int64_t lib, const std::string& strategy, LibraryIo& io) {
    return LibraryReorganizer(repos(), lib, lib_path(lib), true, io).reorganize(strategy);
  }
  ReorgResult resume(std::int64_t lib, const std::string& strategy) {
    // Uses the fixture's ordinary io_, so a resume meets no injected failures.
    return LibraryReorganizer(repos(), lib, lib_path(lib), true, io_).resume(strategy);
  }
};

TEST_F(ReorgTest, MovesCopiesWithSidecarsAndLeavesNoEmptyFolders) {
  const auto d = add_drive("D");
  add_file(d, "a.jpg", "photo", "image", "2019:08:01 10:00:00");
  // Has no capture time, so its month folder is not spelled out below; only the total count covers
  // it.
  add_file(d, "b.pdf", "doc", "document");
  const auto lib = add_library("by_type");
  build(lib);
  const ReorgResult r = relayout(lib, "year_month_type", io_);
  EXPECT_EQ(r.moved, 2);
  EXPECT_EQ(r.failed, 0);
  const Files got = files_in(lib_path(lib));
  EXPECT_NE(std::find(got.begin(), got.end(), "2019/08/Images/a.jpg"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "2019/08/Images/a.jpg.json"), got.end());
  // Two copies and their two sidecars.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_FALSE(fs::exists(lib_path(lib) / "Images"));
  EXPECT_FALSE(fs::exists(lib_path(lib) / ".pv_reorg"));
  EXPECT_TRUE(fs::exists(lib_path(lib)));
  EXPECT_EQ(repos().libraries.get(lib)->at("strategy"), "year_month_type");
  expect_index_sound(lib);
}

TEST_F(ReorgTest, SameNamesLandUnderPredictableNames) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  add_file(d, "x/a.txt", "same");
  add_file(d, "y/a.txt", "same");
  add_file(d, "z/a.txt", "same");
  // preserve keeps the three files apart in x, y and z, so their names first collide when the
  // layout becomes flat.
  const auto lib = add_library("preserve", false);
  EXPECT_EQ(build(lib).copied, 3);
  EXPECT_EQ(relayout(lib, "flat", io_).moved, 3);
  const std::string h = sha256_hex("same").substr(0, 8);
  // The names are "a.txt", then the one with the hash, then the hash with " (2)". The list is in
  // byte order, where a space sorts before a dot, so the numbered name comes second.
  EXPECT_EQ(files_in(lib_path(lib)), (Files{"a.txt", "a__" + h + " (2).txt", "a__" + h + ".txt"}));
  expect_index_sound(lib);
}

TEST_F(ReorgTest, MissingCopiesAreDroppedButUnreadableOnesStay) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  add_file(d, "a.txt", "a");
  add_file(d, "b.txt", "b");
  add_file(d, "c.txt", "c");
  const auto lib = add_library("by_type");
  build(lib);
  // Found missing by the check before the move, so this file uses up no move and the first refused
  // one is b's.
  fs::remove(lib_path(lib) / "Documents/a.txt");
  FailingMoves io;
  io.fail_from = 1;  // the first staging move (b) is refused
  io.fail_count = 1;
  io.error = std::make_error_code(std::errc::permission_denied);
  const ReorgResult r = relayout(lib, "flat", io);
  EXPECT_EQ(r.missing, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(repos().library.stats(lib)["items"], 2);  // b's row kept, at its old path
  // The Documents folder survives because b.txt is still in it.
  EXPECT_EQ(files_in(lib_path(lib)), (Files{"Documents/b.txt", "c.txt"}));
  expect_index_sound(lib);
}

TEST_F(ReorgTest, AFailureAtAnyStepLeavesEveryCopyReachableAndTheNextRunFinishes) {
  const auto d = add_drive("D");
  for (int i = 0; i < 4; ++i) add_file(d, "f" + std::to_string(i) + ".txt", "c" + std::to_string(i));
  // Each copy and its sidecar move twice: 16 moves in a clean run.
  for (int step = 1; step <= 16; ++step) {
    const auto lib = add_library("by_type", true, "s" + std::to_string(step));
    build(lib);
    FailingMoves io;
    io.fail_from = step;  // this move and every later one fail: the run is cut off there
    relayout(lib, "flat", io);
    // Checked before any repair: the index must already be right at the moment of the cut.
    expect_index_sound(lib);
    EXPECT_EQ(repos().library.stats(lib)["items"], 4) << step;
    // The next library job finishes the run from the staging folder.
    resume(lib, "flat");
    relayout(lib, "flat", io_);
    expect_index_sound(lib);
    EXPECT_FALSE(fs::exists(lib_path(lib) / ".pv_reorg")) << step;
    Files got = files_in(lib_path(lib));
    // Four copies and four sidecars, so nothing was lost or doubled on the way.
    EXPECT_EQ(got.size(), 8u) << step;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(read(lib_path(lib) / ("f" + std::to_string(i) + ".txt")), "c" + std::to_string(i)) << step;
    }
  }
}

TEST_F(ReorgTest, ResumeFindsCopiesWhoseRowsWereNotCommitted) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  add_file(d, "a.txt", "a");
  add_file(d, "b.txt", "b");
  const auto lib = add_library("by_type");
  build(lib);
  // reorganize records the strategy before its first move, so the interrupted state has to include
  // it.
  repos().libraries.set_options(lib, "flat", std::nullopt);
  auto items = repos().library.items_with_source(lib);
  const fs::path staging = lib_path(lib) / ".pv_reorg";
  fs::create_directories(staging);
  // a: moved into staging, the process died before its row changed.
  const auto a = items[0]["li_id"].get<std::int64_t>();
  // The row keeps its old path while the file carries the staged name, which is the case
  // adopt_staged_orphans repairs.
  fs::rename(items[0]["library_path"].get<std::string>(),
             staging / (std::to_string(a) + "_" + fs::path(items[0]["library_path"].get<std::string>()).filename().string()));
  // b: staged and recorded, then filed into place without its row being updated.
  const auto b = items[1]["li_id"].get<std::int64_t>();
  const fs::path bstaged = staging / (std::to_string(b) + "_b.txt");
  fs::rename(items[1]["library_path"].get<std::string>(), lib_path(lib) / "b.txt");
  // The row names a staged file that does not exist, so file_staged has to find b.txt among the
  // candidate names by its hash.
  repos().library.update_item(b, lib, bstaged.string());
  db().commit();
  const ReorgResult r = resume(lib, "flat");
  // The copy found by its content counts as moved, just like the one taken from staging.
  EXPECT_EQ(r.moved, 2);
  EXPECT_EQ(r.missing, 0);
  EXPECT_EQ(files_in(lib_path(lib)), (Files{"a.txt", "b.txt"}));
  expect_index_sound(lib);
}

}  // namespace
}  // namespace pilvar::library::test

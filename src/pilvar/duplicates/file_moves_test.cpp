/*
 * Checks the layout name helpers on plain strings, then runs moves on real files in a temporary
 * directory. The moves go through a FaultFs, whose switches and hook force name races,
 * cross-volume copies and failing steps that an ordinary disk would not produce on demand. Each
 * move test sets up its files and faults first, since move_file does all its work in one call, and
 * then looks at both the result and what is left on disk.
 */
#include "pilvar/duplicates/file_moves.h"

#include <gtest/gtest.h>

#include "pilvar/duplicates/actions_test_support.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

using test::FaultFs;
using test::read_file;
using test::tree;
using test::write_file;

TEST(LayoutNamesTest, DriveFolderName) {
  EXPECT_EQ(drive_folder_name("My Disk"), "My Disk");
  EXPECT_EQ(drive_folder_name("a/b\\c:d"), "a_b_c_d");
  EXPECT_EQ(drive_folder_name("x:/\\y"), "x_y");
  // The colon turns into '_' before the outer spaces are trimmed, and the inner space stays.
  EXPECT_EQ(drive_folder_name("  Backup: 2 "), "Backup_ 2");
  EXPECT_EQ(drive_folder_name("   "), "drive");
  EXPECT_EQ(drive_folder_name(""), "drive");
  // A lone separator has already become '_' when the empty check runs, so the "drive" fallback
  // does not apply.
  EXPECT_EQ(drive_folder_name("/"), "_");
}

TEST(LayoutNamesTest, BatchIdOfStoredPath) {
  EXPECT_EQ(batch_id_of("/u/Pilvar Assets/Quarantine/20240501-143005/Disk/a.jpg"),
            "20240501-143005");
  EXPECT_EQ(batch_id_of("/Quarantine/b1/Quarantine/b2/x"), "b1");
  EXPECT_EQ(batch_id_of("/u/Assets/Quarantine"), std::nullopt);
  // The trailing slash yields an empty last path component, which must not pass for a batch id.
  EXPECT_EQ(batch_id_of("/u/Assets/Quarantine/"), std::nullopt);
  EXPECT_EQ(batch_id_of("/u/quarantine/b1/x"), std::nullopt);
  EXPECT_EQ(batch_id_of("/u/MyQuarantine/b1/x"), std::nullopt);
  EXPECT_EQ(batch_id_of(""), std::nullopt);
}

TEST(LayoutNamesTest, JoinInsideKeepsPathsBelowTheRoot) {
  EXPECT_EQ(join_inside("/q/b", "Disk", "a/b.jpg"), fs::path("/q/b/Disk/a/b.jpg"));
  EXPECT_EQ(join_inside("/q/b", "Disk", "/a/./b.jpg"), fs::path("/q/b/Disk/a/b.jpg"));
  // The walk stops at the first ".." instead of resolving it against "a".
  EXPECT_EQ(join_inside("/q/b", "Disk", "a/../../etc/x"), std::nullopt);
}

class MoveTest : public ::testing::Test {
 protected:
  fs::path p(const std::string& rel) { return dir_.path() / rel; }
  db::test::TempDir dir_;
  FaultFs fs_;
};

TEST_F(MoveTest, FirstFreeNameCountsUpWithTheLastExtension) {
  write_file(p("d/a.tar.gz"), "x");
  write_file(p("d/a.tar (1).gz"), "x");
  write_file(p("d/.hidden"), "x");
  write_file(p("d/noext"), "x");
  EXPECT_EQ(first_free_name(fs_, p("d/new.jpg")), p("d/new.jpg"));
  // The stem is "a.tar" and the suffix ".gz"; since (1) is taken, n goes on to 2.
  EXPECT_EQ(first_free_name(fs_, p("d/a.tar.gz")), p("d/a.tar (2).gz"));
  // A leading dot starts no extension, so the number goes after the whole name.
  EXPECT_EQ(first_free_name(fs_, p("d/.hidden")), p("d/.hidden (1)"));
  EXPECT_EQ(first_free_name(fs_, p("d/noext")), p("d/noext (1)"));
}

TEST_F(MoveTest, SameVolumeMoveNeverOverwritesAFileThatAppearsAfterTheCheck) {
  write_file(p("src/a.txt"), "mine");
  fs::create_directories(p("dst"));
  // The name is free when checked, but taken right before the rename.
  fs_.before_rename = [&](const fs::path&, const fs::path& to) {
    // Only the first choice is taken, so the retry under "a (1).txt" finds its name free.
    if (to == p("dst/a.txt") && !fs::exists(to)) write_file(to, "theirs");
  };
  const MoveResult r = move_file(fs_, p("src/a.txt"), p("dst/a.txt"), NameClash::numbered, 0);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r.destination, p("dst/a (1).txt"));
  EXPECT_EQ(read_file(p("dst/a.txt")), "theirs");
  EXPECT_EQ(read_file(p("dst/a (1).txt")), "mine");
  EXPECT_FALSE(fs::exists(p("src/a.txt")));
}

TEST_F(MoveTest, ExactTargetThatIsTakenFails) {
  write_file(p("src/a.txt"), "mine");
  write_file(p("dst/a.txt"), "theirs");
  const MoveResult r = move_file(fs_, p("src/a.txt"), p("dst/a.txt"), NameClash::fail, 0);
  // With NameClash::fail no free name is looked up; the rename itself reports the clash.
  EXPECT_EQ(r.ec, std::errc::file_exists);
  EXPECT_EQ(read_file(p("src/a.txt")), "mine");
  EXPECT_EQ(read_file(p("dst/a.txt")), "theirs");
}

TEST_F(MoveTest, CrossVolumeMoveCopiesVerifiesPublishesThenRemovesTheSource) {
  write_file(p("src/a.txt"), "content");
  write_file(p("dst/a.txt"), "other");
  fs::last_write_time(p("src/a.txt"), fs::file_time_type(std::chrono::seconds(1700000000)));
  fs_.cross_device = true;
  // A read block of 3 splits the 7 bytes of content over several reads when the hashes are
  // compared.
  const MoveResult r = move_file(fs_, p("src/a.txt"), p("dst/a.txt"), NameClash::numbered, 3);
  ASSERT_TRUE(r.ok()) << r.error_text();
  // The name clash is settled when the temporary file is renamed, so it costs no second copy.
  EXPECT_EQ(fs_.copies, 1);
  EXPECT_EQ(r.destination, p("dst/a (1).txt"));
  EXPECT_EQ(read_file(r.destination), "content");
  EXPECT_EQ(fs::last_write_time(r.destination),
            fs::file_time_type(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(fs::exists(p("src/a.txt")));
  EXPECT_EQ(tree(p("dst")), (std::vector<std::string>{"a (1).txt", "a.txt"}));
}

// Every way a cross-volume move can fail half-way leaves the source as it was and nothing
// behind in the target folder.
TEST_F(MoveTest, CrossVolumeFailuresLeaveTheSourceAndNoPartialFile) {
  struct Case {
    const char* name;
    std::function<void(FaultFs&)> fault;
    const char* what;
  } cases[] = {
      {"bad copy", [](FaultFs& f) { f.corrupt_copy = true; },
       "the copy does not match the original"},
      {"publishing fails", [](FaultFs& f) { f.fail_rename_prefix = ".pilvar-part-"; },
       "cannot move to"},
      {"source cannot be removed", [this](FaultFs& f) { f.fail_remove = p("src/a.txt"); },
       "cannot remove the original after copying"},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so each starts from fresh folders and a new FaultFs.
    fs::remove_all(p("src"));
    fs::remove_all(p("dst"));
    write_file(p("src/a.txt"), "content");
    fs::create_directories(p("dst"));
    FaultFs faulty;
    faulty.cross_device = true;
    c.fault(faulty);
    const MoveResult r = move_file(faulty, p("src/a.txt"), p("dst/a.txt"), NameClash::numbered, 0);
    EXPECT_FALSE(r.ok()) << c.name;
    // Only the step is matched, because the system message after it differs between platforms.
    EXPECT_NE(r.error_text().find(c.what), std::string::npos) << c.name << ": " << r.error_text();
    EXPECT_EQ(read_file(p("src/a.txt")), "content") << c.name;
    // In the last case the copy already had its final name and is deleted again, so one file
    // remains.
    EXPECT_EQ(tree(p("dst")), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(MoveTest, MissingSourceFailsWithoutCreatingAnything) {
  fs::create_directories(p("dst"));
  fs_.cross_device = true;
  const MoveResult r = move_file(fs_, p("src/none.txt"), p("dst/none.txt"), NameClash::numbered, 0);
  // The code of the failing operation is passed on unchanged; only file_exists leads to another
  // attempt.
  EXPECT_EQ(r.ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(tree(p("dst")).empty());
}

}  // namespace
}  // namespace pilvar::duplicates

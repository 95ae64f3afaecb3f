// Names of one file (hard links, symbolic links, overlapping locations) through the whole
// road: the real scanner records a tree of folder roots (no volume UUID), detection groups
// it, and a clean-up acts on the groups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/database/test_support.h"
#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/engine.h"
#include "pilvar/inventory/scanner.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

class LinkedNamesTest : public ::testing::Test {
 protected:
  LinkedNamesTest()
      : db_(tmp_.path() / "pilvar.db"), repos_(db_), settings_(tmp_.path() / "config.json") {}

  fs::path root() const { return tmp_.path() / "home"; }
  fs::path outside() const { return tmp_.path() / "elsewhere"; }

  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A folder root as `register_path` describes it: no volume UUID, fs_type "folder".
  std::int64_t add_folder_root(const fs::path& path) {
    db::Drive d;
    d.identity_hash = "path:" + path.string();
    d.label = path.filename().string();
    d.mount_path = path.string();
    d.fs_type = "folder";
    return *repos_.drives.upsert(d).id;
  }

  void scan(std::int64_t drive_id, const fs::path& path) {
    inventory::Scanner scanner(repos_, settings_);
    ASSERT_EQ(scanner.scan(path.string(), drive_id, "x").status, "completed");
  }

  DuplicateReport detect() {
    DetectionSettings s = DetectionSettings::from(settings_.snapshot());
    s.keep_unchanged_groups = false;
    DuplicateEngine engine(repos_, s);
    return engine.detect();
  }

  // Each exact group as the set of its members' "drive label/relative path".
  std::set<std::set<std::string>> exact_groups() {
    std::set<std::set<std::string>> out;
    db::Statement g = db_.prepare("SELECT id FROM duplicate_groups WHERE match_level = 'exact'");
    while (g.step()) {
      db::Statement m = db_.prepare(
          "SELECT d.label || '/' || f.relative_path FROM duplicate_members m"
          " JOIN files f ON f.id = m.file_id JOIN drives d ON d.id = f.drive_id"
          " WHERE m.group_id = ?");
      m.bind(1, g.get_int(0));
      std::set<std::string> members;
      while (m.step()) members.insert(m.get_text(0));
      out.insert(members);
    }
    return out;
  }

  std::optional<db::FileRecord> row(std::int64_t drive_id, const std::string& rel) {
    db::Statement st = db_.prepare("SELECT id FROM files WHERE drive_id = ? AND relative_path = ?");
    st.bind_all(drive_id, rel);
    if (!st.step()) return std::nullopt;
    return repos_.files.get(st.get_int(0));
  }

  db::test::TempDir tmp_;
  db::Database db_;
  db::RepositoryBundle repos_;
  Settings settings_;
};

TEST_F(LinkedNamesTest, NamesOfOneFileAreNeverItsDuplicatesAndLinksOutsideAreLeftOut) {
  // One file with a hard link and a symbolic link, and a real copy of it.
  write(root() / "a.bin", "content A");
  fs::create_hard_link(root() / "a.bin", root() / "hard-a.bin");
  fs::create_symlink("a.bin", root() / "link-a.bin");
  write(root() / "copies/a.bin", "content A");
  // Two names of one file and nothing else: no group at all.
  write(root() / "h1.bin", "content H");
  fs::create_hard_link(root() / "h1.bin", root() / "h2.bin");
  write(root() / "t.bin", "content T");
  fs::create_symlink(root() / "t.bin", root() / "lt.bin");
  // Links to files outside every scanned location, beside real copies of their content.
  write(outside() / "w.bin", "content W");
  fs::create_symlink(outside() / "w.bin", root() / "out-w.bin");
  write(root() / "w-copy.bin", "content W");
  write(outside() / "v.bin", "content V");
  fs::create_symlink(outside() / "v.bin", root() / "out-v.bin");
  write(root() / "v1.bin", "content V");
  write(root() / "v2-longer.bin", "content V");
  // A second folder root inside the first: its file is reached through both.
  write(root() / "sub/s.bin", "content S");
  write(root() / "s-copy.bin", "content S");

  const std::int64_t home = add_folder_root(root());
  const std::int64_t sub = add_folder_root(root() / "sub");
  scan(home, root());
  scan(sub, root() / "sub");

  // The scanner records a link to a file with the status of the file it leads to.
  const auto a = row(home, "a.bin");
  const auto link = row(home, "link-a.bin");
  ASSERT_TRUE(a && link);
  EXPECT_EQ(link->inode, a->inode);
  EXPECT_EQ(link->size_bytes, a->size_bytes);
  EXPECT_TRUE(row(home, "out-w.bin"));

  const DuplicateReport report = detect();
  const std::set<std::set<std::string>> expected = {
      {"home/a.bin", "home/copies/a.bin"},
      {"home/v1.bin", "home/v2-longer.bin"},
      {"sub/s.bin", "home/s-copy.bin"},
  };
  EXPECT_EQ(exact_groups(), expected);
  EXPECT_EQ(report.exact_groups, 3);
  EXPECT_EQ(report.reclaimable_bytes, 3 * 9);

  // A clean-up of everything it may touch: one copy of each group goes, and the files
  // behind the links, inside or outside the scanned folders, are all still there.
  DuplicateActionService actions(repos_, settings_.snapshot());
  const ActionPlan plan = actions.plan(KeeperStrategy::shortest_path);
  const ActionResult result = actions.apply(plan, MODE_DELETE);
  EXPECT_EQ(result.done, 3);
  EXPECT_EQ(result.bytes_reclaimed, 3 * 9);
  for (const char* name :
       {"a.bin", "hard-a.bin", "link-a.bin", "h1.bin", "h2.bin", "t.bin", "lt.bin", "out-w.bin",
        "w-copy.bin", "out-v.bin", "v1.bin", "sub/s.bin"}) {
    EXPECT_TRUE(fs::exists(root() / name)) << name;
  }
  EXPECT_EQ(read(root() / "out-w.bin"), "content W");
  EXPECT_EQ(read(outside() / "w.bin"), "content W");
  EXPECT_EQ(read(outside() / "v.bin"), "content V");
  EXPECT_TRUE(fs::is_symlink(root() / "out-v.bin"));
}

// A link can still be acted on by itself (the Files browser's clean-up of chosen rows): the
// link goes, the file it leads to stays where it is, untouched.
TEST_F(LinkedNamesTest, ActingOnALinkNeverReachesTheFileBehindIt) {
  write(outside() / "target.bin", "the only copy");
  struct stat before {};
  ASSERT_EQ(::stat((outside() / "target.bin").c_str(), &before), 0);
  for (const char* mode : {MODE_DELETE, MODE_MOVE, MODE_QUARANTINE}) {
    SCOPED_TRACE(mode);
    fs::create_directories(root());
    fs::create_symlink(outside() / "target.bin", root() / "link.bin");
    const std::int64_t home = add_folder_root(root());
    scan(home, root());
    DuplicateActionService actions(repos_, settings_.snapshot(), std::nullopt,
                                   tmp_.path() / "quarantine");
    const auto link = row(home, "link.bin");
    ASSERT_TRUE(link);
    const ActionResult r = actions.apply_files(
        actions.files_from_rows(repos_.files.for_action({*link->id})), mode, tmp_.path() / "moved");
    EXPECT_EQ(r.done, 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "link.bin")));
    struct stat after {};
    ASSERT_EQ(::stat((outside() / "target.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read(outside() / "target.bin"), "the only copy");
  }
}

}  // namespace
}  // namespace pilvar::duplicates

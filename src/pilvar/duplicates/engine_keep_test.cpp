// A run whose inputs have not changed since the last complete run keeps the stored groups;
// any change to what detection reads, or an earlier run that could not read everything it
// needed, makes the next run work the groups out anew.
#include <functional>

#include "pilvar/duplicates/engine_test_fixture.h"

namespace pilvar::duplicates::test {
namespace {

class KeepTest : public EngineTest {
 protected:
  KeepTest() { settings_.keep_unchanged_groups = true; }

  std::vector<std::int64_t> group_ids() {
    std::vector<std::int64_t> ids;
    db::Statement st = db().prepare("SELECT id FROM duplicate_groups ORDER BY id");
    while (st.step()) ids.push_back(st.get_int(0));
    return ids;
  }

  void sql(const std::string& text) {
    db().execute(text);
    db().commit();
  }
};

TEST_F(KeepTest, UnchangedInputsKeepTheGroupsAndAnyChangeRebuildsThem) {
  const auto d = add_drive("D", tree() / "d", "uuid-d");
  const auto a = add_file(d, "a.bin", "same bytes", "other", 11);
  add_file(d, "b.bin", "same bytes", "other", 12);
  const auto p1 = add_file(d, "p1.jpg", std::string(40, 'x'), "image", 13);
  const auto p2 = add_file(d, "p2.jpg", std::string(30, 'y'), "image", 14);
  add_phash(p1, "00000000000000ff");
  add_phash(p2, "00000000000000fe");
  add_file(d, "Report.txt", "line one\nline two\n", "document", 15);
  add_file(d, "Report (1).txt", "line one  \r\nline two\r\n", "document", 16);

  const DuplicateReport first = detect();
  ASSERT_EQ(first.exact_groups, 1);
  ASSERT_EQ(first.similar_groups, 1);
  ASSERT_EQ(first.similar_asset_groups, 1);
  const auto ids = group_ids();
  const auto stored_groups = groups();

  std::vector<std::string> phases;
  const DuplicateReport again =
      detect({}, [&](const std::string& phase, std::int64_t, std::int64_t) { phases.push_back(phase); });
  EXPECT_EQ(again, first);
  EXPECT_EQ(group_ids(), ids);  // the same rows: nothing was rebuilt
  EXPECT_EQ(phases, (std::vector<std::string>{"done"}));

  // Rewriting rows with what they hold (as a rescan of an unchanged tree may) keeps them.
  sql("UPDATE files SET size_bytes = size_bytes, mtime = mtime, last_seen_scan_id = 7");
  EXPECT_EQ(detect(), first);
  EXPECT_EQ(group_ids(), ids);

  // Each change is undone after its run; the run after the undo rebuilds too.
  struct Case {
    const char* what;
    std::function<void()> change, undo;
    DuplicateReport expected;  // group counts only
  };
  auto counts = [](std::int64_t e, std::int64_t s, std::int64_t a) {
    DuplicateReport r;
    r.exact_groups = e;
    r.similar_groups = s;
    r.similar_asset_groups = a;
    return r;
  };
  const std::string move_mount = "UPDATE drives SET mount_path = '" + (tree() / "gone").string() + "'";
  const std::string mount_back = "UPDATE drives SET mount_path = '" + (tree() / "d").string() + "'";
  const std::vector<Case> cases = {
      {"a stored hash", [&] { sql("UPDATE files SET full_hash = 'stale' WHERE id = " + std::to_string(a)); },
       [&] { sql("UPDATE files SET full_hash = NULL WHERE id = " + std::to_string(a)); }, counts(0, 1, 1)},
      {"a file gone from the inventory", [&] { sql("UPDATE files SET is_present = 0 WHERE id = " + std::to_string(a)); },
       [&] { sql("UPDATE files SET is_present = 1 WHERE id = " + std::to_string(a)); }, counts(0, 1, 1)},
      {"a perceptual hash", [&] { sql("UPDATE media_metadata SET perceptual_hash = 'ffffffffffffff00' WHERE file_id = " + std::to_string(p2)); },
       [&] { sql("UPDATE media_metadata SET perceptual_hash = '00000000000000fe' WHERE file_id = " + std::to_string(p2)); }, counts(1, 0, 1)},
      {"a drive's mount path", [&] { sql(move_mount); }, [&] { sql(mount_back); }, counts(1, 1, 0)},
      {"a stored group", [&] { sql("DELETE FROM duplicate_groups WHERE match_level = 'exact'"); }, [] {},
       counts(1, 1, 1)},
      {"a document removed from disk", [&] { fs::rename(tree() / "d/Report.txt", tree() / "Report.txt"); },
       [&] { fs::rename(tree() / "Report.txt", tree() / "d/Report.txt"); }, counts(1, 1, 0)},
  };
  for (const Case& c : cases) {
    c.change();
    const auto before = group_ids();
    const DuplicateReport r = detect();
    EXPECT_EQ(r.exact_groups, c.expected.exact_groups) << c.what;
    EXPECT_EQ(r.similar_groups, c.expected.similar_groups) << c.what;
    EXPECT_EQ(r.similar_asset_groups, c.expected.similar_asset_groups) << c.what;
    EXPECT_NE(group_ids(), before) << c.what << ": the groups were not rebuilt";
    c.undo();
    EXPECT_EQ(detect(), first) << c.what << ", undone";
    EXPECT_EQ(groups(), stored_groups) << c.what << ", undone";
  }

  // Another scope or threshold is another run.
  const auto kept = group_ids();
  EXPECT_EQ(detect({d}).exact_groups, 1);
  EXPECT_NE(group_ids(), kept);
  const auto scoped = group_ids();
  settings_.perceptual_threshold = 0;
  EXPECT_EQ(detect({d}).similar_groups, 0);
  EXPECT_NE(group_ids(), scoped);
}

TEST_F(KeepTest, RunsThatCouldNotReadEverythingOrWereStoppedAreNotKept) {
  const auto d = add_drive("D", tree() / "d");
  add_file(d, "a", "twelve bytes");
  add_file(d, "b", "twelve bytes");
  const auto c = add_file(d, "c", "twelve bytes", "document", std::nullopt, false);  // not there yet
  ASSERT_EQ(groups().size(), 0u);
  EXPECT_EQ(detect().exact_groups, 1);
  EXPECT_EQ(groups()[0].members.size(), 2u);

  // The file turns up: the run that missed it is not taken as final.
  std::ofstream(tree() / "d/c", std::ios::binary) << "twelve bytes";
  EXPECT_EQ(detect().exact_groups, 1);
  EXPECT_EQ(groups()[0].members.size(), 3u);
  EXPECT_EQ(stored(c, "quick_hash").has_value(), true);

  // A stopped run leaves no record behind: the next run works the groups out again.
  EXPECT_EQ(detect({}, {}, [] { return true; }).exact_groups, 0);
  EXPECT_EQ(groups().size(), 0u);
  EXPECT_EQ(detect().exact_groups, 1);
  EXPECT_EQ(groups()[0].members.size(), 3u);
}

}  // namespace
}  // namespace pilvar::duplicates::test

/*
 * Checks which copy a plan keeps, which it lists as victims and what it warns about, using real
 * files in a temporary tree together with matching database rows. Each test adds files and a
 * group, adjusts times, media rows or the disk to make one rule decisive, then asks a fresh
 * service for a plan. Database and disk are changed separately on purpose, since the keeper of a
 * strategy plan is picked from the rows while the disk supplies the exists flags. No plan is
 * applied here.
 */
#include <gtest/gtest.h>

#include "pilvar/duplicates/actions.h"
#include "pilvar/duplicates/actions_test_support.h"
#include "pilvar/util/hashing.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

// Two drives with separate roots let tests tell a choice by drive from a choice by path or time.
// They are registered in the constructor, so the ids are valid before a test adds its first file.
class PlanTest : public test::ActionsFixture {
 protected:
  PlanTest() {
    d1_ = add_drive("Disk", root() / "d1");
    d2_ = add_drive("Backup", root() / "d2");
  }

  // No report or quarantine folder is passed, as planning uses neither.
  DuplicateActionService service() { return DuplicateActionService(repos_, SettingsData{}); }

  std::vector<std::int64_t> victim_ids(const PlannedGroup& g) {
    std::vector<std::int64_t> out;
    for (const auto& v : g.victims) out.push_back(v.file_id);
    return out;
  }

  std::int64_t d1_ = 0, d2_ = 0;
};

// The three copies are arranged so that different strategies pick different keepers: c has the
// lowest mtime and lies on the second drive, while b has the shortest path.
TEST_F(PlanTest, ExactGroupKeepsOneCopyByStrategyAndListsTheOthers) {
  const auto a = add_file(d1_, "photos/a.txt", "same bytes");
  const auto b = add_file(d1_, "b.txt", "same bytes");
  const auto c = add_file(d2_, "old/c.txt", "same bytes");
  // Times are set in the database because the files are written almost together, which would leave
  // their real mtimes useless for ordering.
  set_mtime_in_db(a, 300);
  set_mtime_in_db(b, 200);
  set_mtime_in_db(c, 100);
  const auto g = add_group("exact", full_hash(path_of(d1_, "b.txt")), {a, b, c});

  const ActionPlan plan = service().plan(KeeperStrategy::oldest);
  EXPECT_EQ(plan.strategy, "oldest");
  EXPECT_EQ(plan.basis, "modified");
  EXPECT_EQ(plan.match_level, "exact");
  ASSERT_EQ(plan.group_count(), 1);
  const PlannedGroup& pg = plan.groups[0];
  EXPECT_EQ(pg.group_id, g);
  EXPECT_EQ(pg.keeper.file_id, c);
  EXPECT_EQ(pg.keeper.abs_path, (root() / "d2" / "old/c.txt").string());
  EXPECT_EQ(pg.keeper.drive_label, "Backup");
  EXPECT_EQ(pg.keeper.name, "c.txt");
  EXPECT_EQ(pg.keeper.extension, ".txt");
  EXPECT_TRUE(pg.keeper.exists);
  EXPECT_EQ(pg.victims.size(), 2u);
  EXPECT_EQ(plan.total_victims(), 2);
  // "same bytes" is 10 bytes long and two of the three copies are victims, so 2 x 10 = 20.
  EXPECT_EQ(plan.total_bytes(), 20);
  EXPECT_TRUE(plan.warnings.empty());

  // "b.txt" has 5 characters against 9 for "old/c.txt" and 12 for "photos/a.txt".
  EXPECT_EQ(service().plan(KeeperStrategy::shortest_path).groups[0].keeper.file_id, b);
  EXPECT_EQ(
      service().plan(KeeperStrategy::on_drive, DateBasis::modified, d2_).groups[0].keeper.file_id,
      c);
}

// The two dates disagree: a was modified later (900 against 100), but b was captured one minute
// later. "Newest" must therefore switch from a to b when the basis is capture.
TEST_F(PlanTest, CaptureBasisReadsTheMediaRows) {
  const auto a = add_file(d1_, "a.jpg", "img", "image");
  const auto b = add_file(d1_, "b.jpg", "img", "image");
  set_mtime_in_db(a, 900);
  set_mtime_in_db(b, 100);
  add_media(a, 10, 10, "2021:07:14 09:30:00");
  add_media(b, 10, 10, "2021:07:14 09:31:00");
  add_group("exact", full_hash(path_of(d1_, "a.jpg")), {a, b});
  EXPECT_EQ(service().plan(KeeperStrategy::newest, DateBasis::capture).groups[0].keeper.file_id, b);
  EXPECT_EQ(service().plan(KeeperStrategy::newest).groups[0].keeper.file_id, a);
}

// Pixels decide, not bytes or names: 400 x 300 = 120000 beats 100 x 100 = 10000, although big has
// the smallest file and the longest name. The file without a media row loses despite having the
// most bytes.
TEST_F(PlanTest, SimilarGroupKeepsTheLargestImageWhateverTheStrategy) {
  const auto small = add_file(d1_, "s.jpg", "small-but-long-file", "image");
  const auto big = add_file(d1_, "a-much-longer-name.jpg", "big", "image");
  const auto none = add_file(d1_, "n.jpg", "no media row at all, largest file", "image");
  add_media(small, 100, 100);
  add_media(big, 400, 300);
  add_group("similar", "phash-text", {small, big, none});
  for (auto s : {KeeperStrategy::newest, KeeperStrategy::shortest_path}) {
    const ActionPlan plan = service().plan(s, DateBasis::modified, std::nullopt, "similar");
    ASSERT_EQ(plan.group_count(), 1);
    EXPECT_EQ(plan.groups[0].keeper.file_id, big);
    EXPECT_EQ(plan.groups[0].match_level, "similar");
    EXPECT_EQ(plan.groups[0].hash_value, "phash-text");
    EXPECT_EQ(plan.groups[0].victims.size(), 2u);
  }
}

// The keeper is chosen from the database before the disk is looked at, so a.txt wins although it
// is gone. The group stays in the plan, and the keeper's warning comes before those of the
// victims.
TEST_F(PlanTest, WarnsAboutFilesMissingOnDisk) {
  const auto a = add_file(d1_, "a.txt", "x");
  const auto b = add_file(d1_, "sub/b.txt", "x");
  const auto c = add_file(d1_, "c.txt", "x");
  // The made-up hash does no harm, because planning copies the stored value and does not compare
  // it with the contents.
  const auto g = add_group("exact", "h", {a, b, c});
  fs::remove(path_of(d1_, "a.txt"));
  fs::remove(path_of(d1_, "sub/b.txt"));
  const ActionPlan plan = service().plan(KeeperStrategy::shortest_path);
  ASSERT_EQ(plan.group_count(), 1);
  EXPECT_FALSE(plan.groups[0].keeper.exists);
  EXPECT_EQ(plan.warnings, (std::vector<std::string>{"Keeper missing on disk — group " +
                                                         std::to_string(g) + " will be skipped.",
                                                     "Already gone (will skip): sub/b.txt"}));
}

TEST_F(PlanTest, GroupIdsFilterAndTiersThatCannotBeActioned) {
  const auto g1 = add_group("exact", "h1", {add_file(d1_, "a1", "1"), add_file(d1_, "b1", "1")});
  const auto g2 = add_group("exact", "h2", {add_file(d1_, "a2", "22"), add_file(d1_, "b2", "22")});
  // A group with one present copy left is never planned.
  const auto lone = add_file(d1_, "a3", "333");
  const auto gone = add_file(d1_, "b3", "333");
  add_group("exact", "h3", {lone, gone});
  // The file itself is not deleted here; the mark in the database is enough to leave the group
  // with one present copy.
  repos_.files.mark_gone(gone);
  db_.commit();

  auto ids_of = [](const ActionPlan& p) {
    std::vector<std::int64_t> out;
    for (const auto& g : p.groups) out.push_back(*g.group_id);
    return out;
  };
  auto svc = service();
  EXPECT_EQ(ids_of(svc.plan(KeeperStrategy::oldest)), (std::vector<std::int64_t>{g2, g1}));
  EXPECT_EQ(ids_of(svc.plan(KeeperStrategy::oldest, DateBasis::modified, std::nullopt, "exact",
                            std::vector<std::int64_t>{g1})),
            std::vector<std::int64_t>{g1});
  // An empty list asks for no groups, unlike std::nullopt, which asks for all of them.
  EXPECT_TRUE(svc.plan(KeeperStrategy::oldest, DateBasis::modified, std::nullopt, "exact",
                       std::vector<std::int64_t>{})
                  .groups.empty());
  // Caught by hand rather than with EXPECT_THROW so that the message text can be compared too.
  try {
    svc.plan(KeeperStrategy::oldest, DateBasis::modified, std::nullopt, "fuzzy");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "only exact, similar_asset or similar groups can be actioned");
  }
}

// File a belongs to both groups and is planned in each. The third level has no groups, yet its
// name still appears in the joined match_level.
TEST_F(PlanTest, PlanMultiKeepsEachGroupsTier) {
  const auto a = add_file(d1_, "a.jpg", "a", "image");
  const auto b = add_file(d1_, "b.jpg", "a", "image");
  const auto c = add_file(d1_, "c.jpg", "cc", "image");
  add_group("exact", "h", {a, b});
  add_group("similar", "p", {a, c});
  const ActionPlan plan =
      service().plan_multi({"exact", "similar", "similar_asset"}, KeeperStrategy::oldest);
  EXPECT_EQ(plan.match_level, "exact+similar+similar_asset");
  ASSERT_EQ(plan.group_count(), 2);
  EXPECT_EQ(plan.groups[0].match_level, "exact");
  EXPECT_EQ(plan.groups[1].match_level, "similar");
}

TEST_F(PlanTest, SelectionActsOnTickedCopiesAndNeverOnTheLastOne) {
  const auto a = add_file(d1_, "a", "x");
  const auto b = add_file(d1_, "b", "x");
  const auto c = add_file(d1_, "c", "x");
  const auto g1 = add_group("exact", "h", {a, b, c});
  const auto d = add_file(d1_, "d", "yy");
  const auto e = add_file(d1_, "e", "yy");
  const auto g2 = add_group("exact", "h2", {d, e});
  fs::remove(path_of(d1_, "a"));  // the lowest unticked id is gone: the next one keeps

  // Four entries, one plan: g2 has every copy ticked and yields the warning, 999 is unknown and
  // the first g1 entry is empty, so both are passed over silently. The last entry leaves a and c
  // unticked, and c keeps because a is gone.
  const ActionPlan plan =
      service().plan_from_selection({{g2, {d, e}}, {999, {a}}, {g1, {}}, {g1, {b}}});
  EXPECT_EQ(plan.strategy, "selected");
  EXPECT_EQ(plan.basis, "");
  EXPECT_EQ(plan.match_level, "selected");
  ASSERT_EQ(plan.group_count(), 1);
  EXPECT_EQ(plan.groups[0].group_id, g1);
  EXPECT_EQ(plan.groups[0].keeper.file_id, c);
  EXPECT_EQ(victim_ids(plan.groups[0]), std::vector<std::int64_t>{b});
  // Nothing is said about the missing file a, since it is neither the keeper nor a victim.
  EXPECT_EQ(plan.warnings,
            std::vector<std::string>{"Group " + std::to_string(g2) +
                                     ": every copy was selected — skipped so the last one "
                                     "isn't removed."});
}

TEST_F(PlanTest, FilesFromRowsBuildsPathsAndNames) {
  const auto a = add_file(d1_, "dir/a.txt", "x");
  // An empty name and NULL columns exercise the fallbacks: the name is rebuilt from the path,
  // while extension and category become empty strings.
  db_.execute("UPDATE files SET name = '', extension = NULL, category = NULL WHERE id = ?", a);
  const auto files = service().files_from_rows(repos_.files.for_action({a}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].abs_path, (root() / "d1" / "dir/a.txt").string());
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_EQ(files[0].extension, "");
  EXPECT_EQ(files[0].category, "");
  EXPECT_TRUE(files[0].exists);
  EXPECT_EQ(files[0].full_hash, full_hash(path_of(d1_, "dir/a.txt")));
}

}  // namespace
}  // namespace pilvar::duplicates

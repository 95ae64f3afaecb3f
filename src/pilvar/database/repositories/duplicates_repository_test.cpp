/*
 * Exercises storing duplicate groups and reading them back while files vanish, filters narrow the
 * members and pages cut the list. A helper creates files and a group over them in one call, and
 * another lists groups while checking that the separate count agrees. Most expectations are small
 * sums that can be worked out from the sizes in the test. Stored totals are checked with direct
 * SQL, because the repository's own reads compute theirs from the present members.
 */
#include "pilvar/database/repositories/duplicates_repository.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

using test::count;

class DuplicateRepositoryTest : public test::RepoTest {
 protected:
  // The base class is constructed before these members, so db() and add_drive() can be used in
  // their initialisers. The drive is the default home of the files made by group().
  DuplicateRepository repo{db()};
  std::int64_t drive = add_drive("Disk");

  // A group over files of the given sizes/categories; the first file is primary.
  std::int64_t group(const std::string& level, const std::vector<std::int64_t>& sizes,
                     const std::vector<std::optional<std::string>>& cats,
                     std::vector<std::int64_t>* ids_out = nullptr) {
    std::vector<std::int64_t> ids;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The running number keeps names apart across groups: the first file of a test is exact0.x
      // if its level is exact. cats is read at the same index and must be at least as long as
      // sizes.
      ids.push_back(add_file(drive, level + std::to_string(next_++) + ".x", sizes[i], cats[i]));
    }
    if (ids_out) *ids_out = ids;
    // front() needs at least one size, so a group without members has to be created through the
    // repository directly.
    return repo.create_group(level, "hash", ids, sizes, ids.front());
  }

  // id -> live file_count of every listed group.
  std::map<std::int64_t, std::int64_t> listed(const GroupFilter& f) {
    std::map<std::int64_t, std::int64_t> out;
    // The large limit replaces the default of 200, so that the listing can be compared with
    // count_groups(), which has no limit.
    for (const Row& r : repo.list_groups(f, 1000000)) out[r["id"]] = r["file_count"];
    EXPECT_EQ(repo.count_groups(f), static_cast<std::int64_t>(out.size()));
    return out;
  }

 private:
  int next_ = 0;
};

TEST_F(DuplicateRepositoryTest, CreateGroupStoresDetectionTotalsAndPrimaryWithoutCommitting) {
  std::vector<std::int64_t> ids;
  const std::int64_t g = group("exact", {10, 12, 10}, {"image", "image", "image"}, &ids);
  db().commit();  // the files
  // Written after the commit, with no hash and with the second file as primary, so that neither a
  // missing hash nor a primary outside first place goes untested.
  const std::int64_t g2 =
      repo.create_group("exact", std::nullopt, {ids[0], ids[1]}, {10, 12}, ids[1]);
  // The first group went out with the commit above. The second is still pending, so a count of 2
  // here would mean that create_group() had committed.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM duplicate_groups"), 1);

  Statement st = db().prepare("SELECT * FROM duplicate_groups WHERE id = ?");
  st.bind(1, g);
  ASSERT_TRUE(st.step());
  // Stored estimate: sum minus the first size, not the largest.
  EXPECT_EQ(st.get_int("file_count"), 3);
  EXPECT_EQ(st.get_int("total_bytes"), 32);
  EXPECT_EQ(st.get_int("reclaimable_bytes"), 22);
  EXPECT_FALSE(st.get_text("created_at").empty());
  st.reset();

  EXPECT_EQ(
      count(db(), "SELECT file_id FROM duplicate_members WHERE is_primary = 1 AND group_id = " +
                      std::to_string(g2)),
      ids[1]);
  // One primary from each group: the helper marked the first file of g, and the call above marked
  // ids[1] in g2.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM duplicate_members WHERE is_primary = 1"), 2);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM duplicate_groups WHERE hash_value IS NULL"), 1);
  // A group without members is accepted and stored with zero totals. Its id follows g2 directly,
  // because the member rows inserted in between are numbered in their own table.
  EXPECT_EQ(repo.create_group("exact", "h", {}, {}, std::nullopt), g2 + 1);
}

TEST_F(DuplicateRepositoryTest, LiveTotalsKeepTheLargestCopy) {
  // The largest size stands last, so the two estimates differ: the stored one would be 32 - 10 =
  // 22, the live one is 32 - 12 = 20.
  const std::int64_t g = group("exact", {10, 10, 12}, {"image", "image", "image"});
  const auto rows = repo.list_groups();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], g);
  EXPECT_EQ(rows[0]["match_level"], "exact");
  EXPECT_EQ(rows[0]["hash_value"], "hash");
  EXPECT_EQ(rows[0]["file_count"], 3);
  EXPECT_EQ(rows[0]["total_bytes"], 32);
  EXPECT_EQ(rows[0]["reclaimable_bytes"], 20);
  const Row s = repo.summary();
  EXPECT_EQ(s, (Row{{"groups", 1}, {"reclaimable", 20}, {"files", 3}}));
}

TEST_F(DuplicateRepositoryTest, GroupsWithFewerThanTwoPresentMembersAreHiddenEverywhere) {
  std::vector<std::int64_t> gone_ids, shrunk_ids;
  // One group drops to a single present copy and must vanish. The other loses its 9-byte file and
  // stays with 7 + 7 = 14 bytes, of which 14 - 7 = 7 are reclaimable.
  const std::int64_t gone = group("exact", {5, 5}, {"image", "image"}, &gone_ids);
  const std::int64_t shrunk = group("exact", {7, 7, 9}, {"image", "image", "image"}, &shrunk_ids);
  set_present(gone_ids[1], false);
  set_present(shrunk_ids[2], false);

  EXPECT_EQ(listed({}), (std::map<std::int64_t, std::int64_t>{{shrunk, 2}}));
  EXPECT_EQ(repo.summary(), (Row{{"groups", 1}, {"reclaimable", 7}, {"files", 2}}));
  EXPECT_EQ(repo.summary("exact")["groups"], 1);
  EXPECT_TRUE(repo.members(gone).empty());
  EXPECT_TRUE(repo.members_media(gone).empty());
  EXPECT_TRUE(repo.members_with_times(gone).empty());
  EXPECT_EQ(repo.members(shrunk).size(), 2u);
  EXPECT_EQ(repo.members_with_times(shrunk).size(), 2u);

  // A search that only the absent copy matches selects nothing either.
  GroupFilter by_name;
  // The files are numbered across both groups: exact0 and exact1 belong to the first, exact2 to
  // exact4 to the second.
  by_name.search = "exact4";  // the name of shrunk_ids[2]
  EXPECT_TRUE(listed(by_name).empty());

  // The rows stay until the next detection.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM duplicate_groups"), 2);

  // Now the second group is down to one present copy too, and the summary over no groups must give
  // zeros, not nulls.
  set_present(shrunk_ids[0], false);
  EXPECT_TRUE(listed({}).empty());
  EXPECT_EQ(repo.summary(), (Row{{"groups", 0}, {"reclaimable", 0}, {"files", 0}}));
}

TEST_F(DuplicateRepositoryTest, FiltersCountMembersAndSelectGroups) {
  const std::int64_t mixed = group("similar_asset", {10, 20, 30}, {"image", "image", "document"});
  const std::int64_t docs = group("similar_asset", {4, 4}, {"document", "document"});
  // Files without a category count when no category filter is set, but belong to neither side of
  // the media filter.
  const std::int64_t uncategorised = group("exact", {3, 3}, {std::nullopt, std::nullopt});
  const std::int64_t videos = group("exact", {8, 8}, {"video", "audio"});
  using Listed = std::map<std::int64_t, std::int64_t>;

  GroupFilter media;
  media.media = true;
  GroupFilter not_media;
  not_media.media = false;
  GroupFilter only_docs;
  only_docs.categories = {"document"};
  only_docs.media = true;  // categories take precedence over media
  GroupFilter exact_tier;
  exact_tier.match_level = "exact";
  GroupFilter tiers;
  tiers.match_levels = {"similar_asset", "similar"};
  tiers.match_level = "exact";  // the list takes precedence

  // Each expected entry maps a group id to the members that count under the filter. The mixed
  // group is missing from the document and non-media cases because its single document is not
  // enough to form a group.
  const struct {
    const char* name;
    GroupFilter filter;
    Listed want;
  } cases[] = {
      {"none", {}, {{mixed, 3}, {docs, 2}, {uncategorised, 2}, {videos, 2}}},
      {"media", media, {{mixed, 2}, {videos, 2}}},
      {"not media", not_media, {{docs, 2}}},
      {"categories", only_docs, {{docs, 2}}},
      {"one tier", exact_tier, {{uncategorised, 2}, {videos, 2}}},
      {"tier list", tiers, {{mixed, 3}, {docs, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.filter), c.want) << c.name;

  // Under media = true the mixed group counts only its images: 10 + 20, keeping 20.
  const auto rows = repo.list_groups(media);
  // The order follows the filtered figures as well: the mixed group's 10 comes before the 8 of the
  // video and audio pair, which is 16 - 8.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], mixed);
  EXPECT_EQ(rows[0]["total_bytes"], 30);
  EXPECT_EQ(rows[0]["reclaimable_bytes"], 10);
  EXPECT_EQ(rows[1]["reclaimable_bytes"], 8);
}

TEST_F(DuplicateRepositoryTest, SearchSelectsGroupsByAnyPresentMemberName) {
  std::vector<std::int64_t> ids;
  const std::int64_t g = group("exact", {1, 1, 1}, {"image", "image", "document"}, &ids);
  group("exact", {1, 1}, {"image", "image"});
  // Only the document of the first group gets the searched name, so the test can tell selecting a
  // group from counting its members. The second group must stay out of the results.
  db().execute("UPDATE files SET name = 'Holiday_2019.JPG' WHERE id = ?", ids[2]);

  GroupFilter f;
  f.search = "holiday";  // ASCII case-insensitive
  EXPECT_EQ(listed(f), (std::map<std::int64_t, std::int64_t>{{g, 3}}));
  // The search picks the group; the category filter still decides which members count,
  // even when the matching member itself is not counted.
  f.categories = {"image"};
  // The two images count although neither matches the text; the match is on the document, which
  // the category filter leaves out of the count.
  EXPECT_EQ(listed(f), (std::map<std::int64_t, std::int64_t>{{g, 2}}));
  f.categories.clear();
  f.search = "day_2";  // _ stays a wildcard
  EXPECT_EQ(listed(f).size(), 1u);
  // Matches only as a wildcard: % covers the _20 between day and 19 in Holiday_2019.JPG.
  f.search = "day%19";
  EXPECT_EQ(listed(f).size(), 1u);
  f.search = "nothing";
  EXPECT_TRUE(listed(f).empty());
}

TEST_F(DuplicateRepositoryTest, OrderingAndPaging) {
  const std::int64_t small = group("exact", {5, 5}, {"image", "image"});
  const std::int64_t big = group("exact", {50, 50}, {"image", "image"});
  // Both groups have 9 bytes to reclaim, so only the id decides between them; the other two groups
  // have 5 and 50.
  const std::int64_t tie1 = group("similar", {9, 9}, {"image", "image"});
  const std::int64_t tie2 = group("similar", {9, 9}, {"image", "image"});

  std::vector<std::int64_t> order;
  for (const Row& r : repo.list_groups()) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<std::int64_t>{big, tie1, tie2, small}));

  // Skips the largest group and takes the next two, which puts the tied pair on one page in id
  // order.
  const auto page = repo.list_groups({}, 2, 1);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], tie1);
  EXPECT_EQ(page[1]["id"], tie2);
  EXPECT_EQ(repo.count_groups(), 4);

  std::vector<std::int64_t> streamed;
  repo.for_each_group({}, 3, 0, [&](const Row& r) { streamed.push_back(r["id"]); });
  EXPECT_EQ(streamed, (std::vector<std::int64_t>{big, tie1, tie2}));

  EXPECT_EQ(repo.summary("similar"), (Row{{"groups", 2}, {"reclaimable", 18}, {"files", 4}}));
  // The tier is compared as a whole: the groups of tier similar do not count towards
  // similar_asset.
  EXPECT_EQ(repo.summary("similar_asset"), (Row{{"groups", 0}, {"reclaimable", 0}, {"files", 0}}));
}

TEST_F(DuplicateRepositoryTest, MemberListingsCarryTheirColumns) {
  std::vector<std::int64_t> ids;
  const std::int64_t other_drive = add_drive("Backup", "/mnt/b");
  ids.push_back(add_file(other_drive, "a.jpg", 10));
  ids.push_back(add_file(drive, "b.jpg", 10));
  ids.push_back(add_file(drive, "c.jpg", 10));
  // Primary in the middle: listed first all the same.
  const std::int64_t g = repo.create_group("similar", "ph", ids, {10, 10, 10}, ids[1]);
  // Only the primary gets a media row, so the same list shows both filled media columns and null
  // ones.
  db().execute(
      "INSERT INTO media_metadata (file_id, width, height, taken_at) VALUES (?, 640, 480, ?)",
      ids[1], "2020:01:02 03:04:05");

  const auto m = repo.members(g);
  ASSERT_EQ(m.size(), 3u);
  // The keys are compared as a sequence, so moving a column in the SELECT fails the test just as
  // dropping one does.
  std::vector<std::string> keys;
  for (auto it = m[0].begin(); it != m[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"is_primary", "file_id", "name", "relative_path", "extension",
                                      "category", "size_bytes", "drive_label", "mount_path"}));
  EXPECT_EQ(m[0]["file_id"], ids[1]);
  EXPECT_EQ(m[0]["is_primary"], 1);
  // After the primary the members follow in insertion order, so a.jpg from the other drive is
  // second.
  EXPECT_EQ(m[1]["is_primary"], 0);
  EXPECT_EQ(m[1]["drive_label"], "Backup");
  EXPECT_EQ(m[1]["mount_path"], "/mnt/b");
  EXPECT_EQ(m[1]["relative_path"], "dir/a.jpg");

  const auto mm = repo.members_media(g);
  ASSERT_EQ(mm.size(), 3u);
  EXPECT_EQ(mm[0]["width"], 640);
  EXPECT_EQ(mm[0]["taken_at"], "2020:01:02 03:04:05");
  EXPECT_EQ(mm[0]["drive_id"], drive);
  EXPECT_EQ(mm[0]["mtime"], 1.5);
  EXPECT_EQ(mm[0]["full_hash"], "h-b.jpg");
  EXPECT_TRUE(mm[1]["width"].is_null());
  EXPECT_TRUE(mm[1]["taken_at"].is_null());

  // This list puts no primary first: its first row is a.jpg, the first member inserted.
  const auto mt = repo.members_with_times(g);
  ASSERT_EQ(mt.size(), 3u);
  keys.clear();
  for (auto it = mt[0].begin(); it != mt[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file_id", "drive_id", "drive_label", "relative_path",
                                            "name", "extension", "category", "size_bytes", "mtime",
                                            "ctime", "full_hash", "mount_path", "taken_at"}));
  EXPECT_EQ(mt[0]["ctime"], 2.5);
}

TEST_F(DuplicateRepositoryTest, ClearCommitsAndEmptiesBothTables) {
  // The group and its files are still uncommitted here, which lets the last check show that
  // clear() commits the caller's pending work too.
  group("exact", {1, 1}, {"image", "image"});
  repo.clear();
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM duplicate_groups"), 0);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM duplicate_members"), 0);
  // The files written before the clear went out with its commit.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM files"), 2);
}

}  // namespace
}  // namespace pilvar::db

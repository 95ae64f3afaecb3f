/*
 * Checks the dashboard summary against a real database in a temporary folder, filled through the
 * same repositories the engine reads. The fixture's helpers insert drives and files, and each test
 * then builds a fresh engine and compares its JSON. One test covers an empty inventory, the other
 * a small mixed one whose totals can be added up by hand.
 */
#include "pilvar/analysis/dashboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/test_support.h"

namespace pilvar::analysis {
namespace {

using Json = nlohmann::ordered_json;

class DashboardTest : public ::testing::Test {
 protected:
  std::int64_t drive(const std::string& label) {
    db::Drive d;
    d.identity_hash = "id-" + label;
    d.label = label;
    d.mount_path = "/mnt/" + label;
    return repos_.drives.upsert(d).id.value();
  }

  // A file alone in its own folder "dir-<name>"; absent files are flagged after insertion.
  std::int64_t file(std::int64_t drive_id, const std::string& name,
                    const std::optional<std::string>& category, std::int64_t size,
                    bool present = true) {
    // Folder and relative path derive from the name alone, and the id is looked up by relative
    // path without the drive. Names must therefore be unique across all drives of a test, or the
    // lookup could return another drive's file.
    const std::string folder_path = "dir-" + name;
    db::FileRow row;
    row.drive_id = drive_id;
    row.folder_id = repos_.folders.upsert(drive_id, folder_path, ".", 1, std::nullopt);
    row.relative_path = folder_path + "/" + name;
    row.name = name;
    row.category = category;
    row.size_bytes = size;
    repos_.files.bulk_insert({row});
    db::Statement st = db_.prepare("SELECT id FROM files WHERE relative_path = ?");
    st.bind(1, row.relative_path);
    st.step();
    const std::int64_t id = st.get_int(0);
    if (!present) repos_.files.mark_gone(id);
    db_.commit();
    // Runs after mark_gone, so the folder statistics already leave out an absent file.
    repos_.folders.recompute_stats(drive_id);
    return id;
  }

  Json dashboard() { return AnalysisEngine(repos_).dashboard(); }

  // Declaration order matters: the directory must exist before the database opens in it, and the
  // repositories refer to the database. Destruction runs in reverse.
  db::test::TempDir dir_;
  db::Database db_{dir_.path() / "pilvar.db"};
  db::RepositoryBundle repos_{db_};
};

TEST_F(DashboardTest, EmptyInventoryGivesZerosAndEmptyLists) {
  // Comparing the dumped text also pins the key order and shows that empty lists appear as []
  // rather than null.
  EXPECT_EQ(dashboard().dump(),
            R"({"drive_count":0,"total_files":0,"total_bytes":0,"media_files":0,)"
            R"("duplicate_groups":0,"reclaimable_bytes":0,"open_recommendations":0,)"
            R"("category_breakdown":[],"largest_folders":[],"largest_files":[]})");
}

TEST_F(DashboardTest, CountsPresentFilesAndLiveGroupsOnly) {
  const std::int64_t a = drive("A");
  const std::int64_t b = drive("B");
  const std::int64_t img = file(a, "img.jpg", "image", 100);
  file(a, "clip.mov", "video", 300);
  const std::int64_t doc = file(a, "doc.pdf", "document", 50);
  file(a, "blob", std::nullopt, 20);
  // At 10000 bytes this outweighs all the other files together, so counting it by mistake would
  // visibly change the totals and the rankings.
  const std::int64_t gone = file(a, "gone.jpg", "image", 10000, false);
  file(b, "song.mp3", "audio", 250);
  const std::int64_t copy = file(b, "img-copy.jpg", "image", 100);
  // A live group, and one left with a single present member (treated as gone).
  repos_.duplicates.create_group("exact", "h1", {img, copy}, {100, 100}, img);
  repos_.duplicates.create_group("similar", "h2", {doc, gone}, {50, 10000}, doc);
  db_.commit();
  for (const char* status : {"open", "dismissed"}) {
    db::Recommendation r;
    r.kind = "stale_scan";
    r.title = status;
    r.status = status;
    r.dedupe_key = status;
    repos_.recommendations.upsert(r);
  }
  // Ten empty folders plus the seven made by file() give 17, enough to exceed DASHBOARD_TOP_LIMIT.
  for (int i = 0; i < 10; ++i) {
    repos_.folders.upsert(b, "empty" + std::to_string(i), ".", 1, std::nullopt);
  }
  db_.commit();

  const Json d = dashboard();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"drive_count", "total_files", "total_bytes",
                                            "media_files", "duplicate_groups", "reclaimable_bytes",
                                            "open_recommendations", "category_breakdown",
                                            "largest_folders", "largest_files"}));
  EXPECT_EQ(d["drive_count"], 2);
  EXPECT_EQ(d["total_files"], 6);
  // 100 + 300 + 50 + 20 on drive A and 250 + 100 on drive B.
  EXPECT_EQ(d["total_bytes"], 820);
  EXPECT_EQ(d["media_files"], 4);
  EXPECT_EQ(d["duplicate_groups"], 1);
  // Keeping img.jpg frees the 100 bytes of its copy; the group holding gone.jpg adds nothing.
  EXPECT_EQ(d["reclaimable_bytes"], 100);
  EXPECT_EQ(d["open_recommendations"], 1);

  // Ordered by bytes, not by count: image has two files but its 200 bytes rank below the single
  // audio file's 250.
  EXPECT_EQ(d["category_breakdown"].dump(),
            R"([{"category":"video","n":1,"bytes":300},{"category":"audio","n":1,"bytes":250},)"
            R"({"category":"image","n":2,"bytes":200},{"category":"document","n":1,"bytes":50},)"
            R"({"category":null,"n":1,"bytes":20}])");

  std::vector<std::string> names;
  for (const auto& f : d["largest_files"]) names.push_back(f["name"]);
  // The two 100-byte files tie, so this also fixes their relative order.
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mov", "song.mp3", "img.jpg", "img-copy.jpg",
                                             "doc.pdf", "blob"}));
  EXPECT_EQ(d["largest_files"][0].dump(),
            R"({"name":"clip.mov","relative_path":"dir-clip.mov/clip.mov","size_bytes":300,)"
            R"("category":"video","drive_label":"A","mount_path":"/mnt/A"})");

  // 17 folders: the 15 largest; the vanished file adds nothing to its folder.
  ASSERT_EQ(d["largest_folders"].size(), 15u);
  EXPECT_EQ(d["largest_folders"][0].dump(),
            R"({"path":"dir-clip.mov","file_count":1,"total_bytes":300,"drive_label":"A",)"
            R"("mount_path":"/mnt/A"})");
  std::int64_t listed = 0;
  for (const auto& f : d["largest_folders"]) listed += f["total_bytes"].get<std::int64_t>();
  // Equal to total_bytes: the six folders with present files all made the list, and the other nine
  // entries add 0.
  EXPECT_EQ(listed, 820);
}

}  // namespace
}  // namespace pilvar::analysis

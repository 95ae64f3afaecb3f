/*
 * Checks how metadata written through a MediaRepository lands in media_metadata and how perceptual
 * hashes are read back. The tests add drives and files through the fixture, upsert metadata on the
 * same connection, then read the raw row or ask the repository. Since upsert leaves its writes
 * uncommitted, those reads must share the connection, while a second connection is used to show
 * that nothing was committed.
 */
#include "pilvar/database/repositories/media_repository.h"

#include <gtest/gtest.h>

#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

class MediaRepositoryTest : public test::RepoTest {
 protected:
  // Shares the fixture's connection, so media_row() sees the repository's writes before any
  // commit.
  MediaRepository repo_{db()};

  // Reads the stored columns with plain SQL, so the upsert is checked without relying on the
  // repository's own reads.
  Row media_row(std::int64_t file_id) {
    Statement st = db().prepare(
        "SELECT width, height, format, camera_make, camera_model, taken_at, gps_lat, gps_lon,"
        " orientation, duration_seconds, perceptual_hash FROM media_metadata WHERE file_id = ?");
    st.bind(1, file_id);
    EXPECT_TRUE(st.step());
    return st.row();
  }
};

TEST_F(MediaRepositoryTest, UpsertReplacesAllValuesIncludingNulls) {
  const auto d = add_drive("D");
  const auto f = add_file(d, "a.jpg", 10);
  repo_.upsert(
      f, {4000, 3000, "jpeg", "Canon", "R5", "2020:01:01 10:00:00", 59.9, -10.5, 6, 1.5, "ffee"});
  EXPECT_EQ(media_row(f), (Row{{"width", 4000},
                               {"height", 3000},
                               {"format", "jpeg"},
                               {"camera_make", "Canon"},
                               {"camera_model", "R5"},
                               {"taken_at", "2020:01:01 10:00:00"},
                               {"gps_lat", 59.9},
                               {"gps_lon", -10.5},
                               {"orientation", 6},
                               {"duration_seconds", 1.5},
                               {"perceptual_hash", "ffee"}}));
  // Fields not named here stay unset, and they must overwrite the Canon values with null rather
  // than leave them in place.
  repo_.upsert(f, {.width = 10, .perceptual_hash = "00"});
  const Row r = media_row(f);
  EXPECT_EQ(r["width"], 10);
  EXPECT_TRUE(r["camera_make"].is_null());
  EXPECT_TRUE(r["gps_lat"].is_null());
  EXPECT_EQ(r["perceptual_hash"], "00");
  // The second upsert replaced the row of the same file, so there is still one row and not two.
  EXPECT_EQ(repo_.count(), 1);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM media_metadata"), 0);  // no commit
}

TEST_F(MediaRepositoryTest, PerceptualHashesOfPresentFilesOnly) {
  const auto d = add_drive("D");
  const auto e = add_drive("E");
  const auto a = add_file(d, "a.jpg", 10);
  const auto b = add_file(d, "b.jpg", 20);
  const auto c = add_file(d, "c.jpg", 30);
  const auto x = add_file(e, "x.jpg", 40);
  repo_.upsert(a, {.perceptual_hash = "aa"});
  repo_.upsert(b, {.width = 1});  // no hash
  repo_.upsert(c, {.perceptual_hash = "cc"});
  repo_.upsert(x, {.perceptual_hash = "xx"});
  // The row for c keeps its hash "cc" but must drop out of the listing, just as b does for having
  // no hash.
  set_present(c, false);
  EXPECT_EQ(repo_.perceptual_hashes(),
            (std::vector<PerceptualHashRow>{{a, "aa", 10}, {x, "xx", 40}}));
  // A drive list narrows the result: only x lies on drive e.
  EXPECT_EQ(repo_.perceptual_hashes({e}), (std::vector<PerceptualHashRow>{{x, "xx", 40}}));
  nlohmann::ordered_json j = PerceptualHashRow{a, "aa", 10};
  // Comparing the dumped text also pins the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(j.dump(),
            R"({"file_id":)" + std::to_string(a) + R"(,"perceptual_hash":"aa","size_bytes":10})");
  // All four rows still count, including the one without a hash and the one whose file is not
  // present.
  EXPECT_EQ(repo_.count(), 4);
}

}  // namespace
}  // namespace pilvar::db

/*
 * Runs the media engine on real image files in a temporary folder and checks its report, its
 * progress calls and the rows it committed. The fixture registers one drive mounted on that
 * folder; each test adds inventory rows with or without a file behind them, runs `extract_all`,
 * then reads the media rows back. Between them the tests pin down which files are selected,
 * skipped or failed, that a second run continues after the first, and that a cancelled run keeps
 * what it had already accepted.
 */
#include "pilvar/media/extractor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pilvar/database/repositories/repo_test_fixture.h"
#include "pilvar/media/media_test_support.h"
#include "pilvar/media/phash.h"

namespace pilvar::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class Extractor : public db::test::RepoTest {
 protected:
  void SetUp() override {
    test::require_decoder();
    mount_ = dir_.path() / "mnt";
    fs::create_directories(mount_ / "dir");
    drive_ = add_drive("Photos", mount_.string());
  }

  // Has to agree with the relative path that `add_file` gives the row: the engine joins that path
  // to the mount, and a mismatch would turn every image into a skip.
  fs::path on_disk(const std::string& name) const { return mount_ / "dir" / name; }

  // An inventory row for an image file on the drive, and the file itself.
  std::int64_t add_image(const std::string& name, int w, int h, int variant = 0) {
    test::save_jpeg(test::scene(w, h, variant), on_disk(name));
    return add_file(drive_, name, 100);
  }

  // The media row of one file as JSON keyed by column name, or a null JSON value when the file has
  // no row, which is how a test checks that nothing was written.
  ordered_json media_row(std::int64_t file_id) {
    db::Statement st = db().prepare(
        "SELECT width, height, format, camera_make, camera_model, taken_at, gps_lat, gps_lon,"
        " orientation, duration_seconds, perceptual_hash FROM media_metadata WHERE file_id = ?");
    st.bind(1, file_id);
    return st.step() ? ordered_json(st.row()) : ordered_json();
  }

  std::int64_t committed_rows() { return committed_count("SELECT COUNT(*) FROM media_metadata"); }

  db::RepositoryBundle bundle_{db()};
  test::TempDir dir_;
  fs::path mount_;
  std::int64_t drive_ = 0;
};

// `perceptual_hash_available` itself asks for the decoder, so the two flags are true or false
// together.
TEST_F(Extractor, DependenciesAreAvailable) {
  EXPECT_EQ(MediaEngine::dependencies_available(), (MediaDependencies{true, true}));
}

TEST_F(Extractor, RecordsImagesAndCountsSkipsAndErrors) {
  using std::string_literals::operator""s;
  const std::int64_t canon = add_image("canon.jpg", 64, 48);
  test::edit_exif(on_disk("canon.jpg"), [](Exiv2::ExifData& e) {
    e["Exif.Image.Make"] = "Canon";
    // The `s` literal keeps both trailing NULs, which a plain C string would lose; the model
    // expected below has none, so reading must drop them.
    test::set_ascii(e, "Exif.Image.Model", "Canon EOS 5D\0\0"s);
    e["Exif.Photo.DateTimeOriginal"] = "2021:07:14 09:30:00";
    e["Exif.GPSInfo.GPSLatitude"] = "40/1 26/1 46302/1000";
    e["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  });
  const std::int64_t plain = add_file(drive_, "plain.png", 100);
  test::scene(50, 40, 1).pngsave(on_disk("plain.png").c_str());
  // The file exists, so it passes the skip check and fails only in the decoder: an error, not a
  // skip.
  const std::int64_t fake = add_file(drive_, "fake.jpg", 100);
  test::write_text(on_disk("fake.jpg"), "not a picture");
  add_file(drive_, "gone.jpg", 100);  // not on disk
  add_file(drive_, "clip.mov", 100, "video");
  // Not selected although its file is on disk, because the row is marked as not present. With the
  // video also left out, five files are pending: canon, plain, fake, gone and away.
  add_file(drive_, "old.jpg", 100, "image", /*present=*/false);
  test::save_jpeg(test::scene(20, 20, 0), on_disk("old.jpg"));
  db().execute(
      "INSERT INTO drives (identity_hash, label, mount_path, first_seen, last_seen)"
      " VALUES ('u', 'Unmounted', NULL, 't', 't')");
  // `last_insert_rowid` is the id of the drive inserted just above, so no other insert may come
  // between the two.
  add_file(db().last_insert_rowid(), "away.jpg", 100);
  db().commit();

  MediaEngine engine(bundle_);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const MediaReport r = engine.extract_all(
      MEDIA_RUN_LIMIT, [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });
  EXPECT_EQ(
      r, (MediaReport{
             .processed = 2, .skipped = 2, .errors = 1, .perceptual_hashed = 2, .warnings = {}}));
  // Only pending index 0 is a multiple of 20 here, giving (1, 5); the closing call gives (5, 5)
  // even though two files were skipped.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 5}, {5, 5}}));
  EXPECT_EQ(committed_rows(), 2);

  const ordered_json c = media_row(canon);
  EXPECT_EQ(c["width"], 64);
  EXPECT_EQ(c["height"], 48);
  EXPECT_EQ(c["format"], "JPEG");
  EXPECT_EQ(c["camera_make"], "Canon");
  EXPECT_EQ(c["camera_model"], "Canon EOS 5D");
  EXPECT_EQ(c["taken_at"], "2021:07:14 09:30:00");
  // 40 + 26/60 + 46.302/3600 = 40.446195, positive because the reference is N.
  EXPECT_EQ(c["gps_lat"], 40.446195);
  EXPECT_TRUE(c["gps_lon"].is_null());
  EXPECT_TRUE(c["orientation"].is_null());
  EXPECT_TRUE(c["duration_seconds"].is_null());
  EXPECT_TRUE(parse_phash_text(c["perceptual_hash"].get<std::string>()));
  EXPECT_EQ(c["perceptual_hash"].get<std::string>().size(), 16u);

  const ordered_json p = media_row(plain);
  EXPECT_EQ(p["format"], "PNG");
  EXPECT_EQ(p["width"], 50);
  for (const char* k : {"camera_make", "camera_model", "taken_at", "gps_lat", "orientation"}) {
    EXPECT_TRUE(p[k].is_null()) << k;
  }
  EXPECT_FALSE(p["perceptual_hash"].is_null());
  EXPECT_TRUE(media_row(fake).is_null());

  // The next run reads only what failed or was skipped; the failure fails again.
  const MediaReport again = engine.extract_all();
  EXPECT_EQ(
      again,
      (MediaReport{
          .processed = 0, .skipped = 2, .errors = 1, .perceptual_hashed = 0, .warnings = {}}));
}

TEST_F(Extractor, ProgressEveryTwentiethFileReadSkipsReportNothing) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 22; ++i) {
    // Indexes 0 and 20 are the multiples of 20. Index 0 is missing on disk and reports nothing, so
    // the first call comes from the one real image, as (21, 22).
    if (i == 20) {
      ids.push_back(add_image("real.jpg", 30, 20));
    } else {
      ids.push_back(add_file(drive_, "missing" + std::to_string(i) + ".jpg", 1));
    }
  }
  MediaEngine engine(bundle_);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const MediaReport r = engine.extract_all(
      MEDIA_RUN_LIMIT, [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });
  EXPECT_EQ(r.processed, 1);
  EXPECT_EQ(r.skipped, 21);
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{21, 22}, {22, 22}}));
}

TEST_F(Extractor, LimitSpreadsWorkOverRunsAndRowsAreNeverRefreshed) {
  // Distinct sizes show that each result lands on its own file despite parallel decoding.
  std::vector<std::int64_t> ids;
  // Widths run from 40 to 44, so a result written to the wrong file shows up in the width check
  // below.
  for (int i = 0; i < 5; ++i)
    ids.push_back(add_image("p" + std::to_string(i) + ".jpg", 40 + i, 30, i % 3));

  MediaEngine engine(bundle_);
  EXPECT_EQ(engine.extract_all(3).processed, 3);
  EXPECT_EQ(committed_rows(), 3);
  const ordered_json first = media_row(ids[0]);

  test::save_jpeg(test::scene(90, 90, 2), on_disk("p0.jpg"));  // changed after its row
  EXPECT_EQ(engine.extract_all(3).processed, 2);
  EXPECT_EQ(engine.extract_all(3).processed, 0);
  EXPECT_EQ(committed_rows(), 5);

  // The file is now 90 x 90, but its row still holds the width of 40 from the first run.
  EXPECT_EQ(media_row(ids[0]), first);
  for (int i = 0; i < 5; ++i) {
    const ordered_json row = media_row(ids[i]);
    EXPECT_EQ(row["width"], 40 + i);
    const db::MediaValues direct = read_image(on_disk("p" + std::to_string(i) + ".jpg")).values;
    // p0.jpg was overwritten after its row was made, so a fresh hash of it need not match the
    // stored one.
    if (i > 0) {
      EXPECT_EQ(row["perceptual_hash"], *direct.perceptual_hash) << i;
    }
  }
}

TEST_F(Extractor, CancelStopsTheLoopAndCommitsWhatWasRead) {
  for (int i = 0; i < 5; ++i) add_image("c" + std::to_string(i) + ".jpg", 32, 32, i % 3);
  for (unsigned workers : {0u, 2u}) {
    // Makes all five images pending again for the next worker count. Without it the two rows of
    // the first round would stay and the count would reach 4.
    db().execute("DELETE FROM media_metadata");
    db().commit();
    MediaEngine engine(bundle_, workers);
    int calls = 0;
    // The callback is asked once before each file: calls 1 and 2 let a file through, call 3 stops
    // the loop. With no workers the window is 1 and each file is written at once; with two it is
    // 4, so both are still queued at the break and the drain after the loop writes them.
    const MediaReport r = engine.extract_all(MEDIA_RUN_LIMIT, {}, [&] { return ++calls > 2; });
    EXPECT_EQ(r.processed, 2) << workers;
    EXPECT_EQ(committed_rows(), 2) << workers;
  }
}

}  // namespace
}  // namespace pilvar::media

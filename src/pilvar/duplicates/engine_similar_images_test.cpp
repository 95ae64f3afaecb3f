// The similar tier over real image files, analysed by the media extractor as a user's run
// would: monochrome icons on transparency at two sizes, nearly blank pages and photos with
// resized copies. Each icon and photo must be grouped with its other size only, and the
// pages (too plain to compare) with nothing.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "pilvar/duplicates/engine_test_fixture.h"
#include "pilvar/media/extractor.h"
#include "pilvar/media/media_test_support.h"
#include "pilvar/media/phash.h"

namespace pilvar::duplicates::test {
namespace {

namespace mt = pilvar::media::test;
using vips::VImage;

class SimilarImagesTest : public EngineTest {
 protected:
  void SetUp() override { mt::require_decoder(); }

  // Writes the picture at rel and records its row; remembers what picture it shows.
  void picture(const std::string& rel, const VImage& img, const std::string& shows) {
    const char* suffix = fs::path(rel).extension() == ".jpg" ? ".jpg" : ".png";
    shows_[add_file(drive_, rel, mt::image_bytes(img, suffix), "image")] = shows;
  }

  std::int64_t drive_ = add_drive("D", tree() / "d");
  std::map<std::int64_t, std::string> shows_;  // file id -> the picture it shows
};

TEST_F(SimilarImagesTest, GroupsHoldOnlyCopiesOfOnePicture) {
  for (int k = 0; k < mt::GLYPH_KINDS; ++k) {
    for (int side : {64, 96}) {
      picture(fmt::format("icons/{0}x{0}/glyph{1}.png", side, k), mt::glyph_icon(side, k),
              fmt::format("glyph{}", k));
    }
  }
  for (int v = 0; v < 6; ++v) {
    picture(fmt::format("pages/page{}.png", v), mt::near_blank_page(600, 800, v),
            fmt::format("page{}", v));
  }
  for (int v = 0; v < 3; ++v) {
    const VImage photo = mt::scene(800, 600, v, 10 + v);
    picture(fmt::format("photos/scene{}.jpg", v), photo, fmt::format("scene{}", v));
    picture(fmt::format("photos/resized/scene{}.jpg", v), photo.resize(0.7),
            fmt::format("scene{}", v));
  }
  media::MediaEngine media(repos(), 0);
  const media::MediaReport analysed = media.extract_all();
  ASSERT_EQ(analysed.processed, static_cast<std::int64_t>(shows_.size()));
  EXPECT_EQ(analysed.perceptual_hashed, 2 * mt::GLYPH_KINDS + 6);  // all but the pages

  const DuplicateReport r = detect();
  std::set<std::string> paired;
  for (const Group& g : groups("similar")) {
    std::set<std::string> pictures;
    for (std::int64_t id : g.members) pictures.insert(shows_.at(id));
    EXPECT_EQ(pictures.size(), 1u) << "a group of " << g.members.size() << " files mixes "
                                   << fmt::format("{}", fmt::join(pictures, ", "));
    EXPECT_EQ(g.members.size(), 2u) << *pictures.begin();
    paired.insert(*pictures.begin());
  }
  EXPECT_EQ(r.similar_groups, mt::GLYPH_KINDS + 3);
  for (int k = 0; k < mt::GLYPH_KINDS; ++k) EXPECT_TRUE(paired.count(fmt::format("glyph{}", k)));
  for (int v = 0; v < 3; ++v) EXPECT_TRUE(paired.count(fmt::format("scene{}", v)));
}

// Levels of one battery glyph that the 64-bit hash cannot tell apart are different
// pictures: each level groups only with its own other size, and a resized photo still
// groups with its original. Images analysed before grey pictures were kept are matched by
// their hash alone until a media run reads them again.
TEST_F(SimilarImagesTest, GlyphVariantsTheHashConfusesStayApart) {
  std::map<std::int64_t, fs::path> paths;
  for (int level = 0; level <= mt::BATTERY_LEVELS; ++level) {
    for (int side : {64, 96}) {
      const std::string rel = fmt::format("icons/{0}x{0}/battery-{1}.png", side, level);
      picture(rel, mt::battery_icon(side, level), fmt::format("battery{}", level));
      paths[db().last_insert_rowid()] = tree() / "d" / rel;
    }
  }
  const VImage photo = mt::scene(800, 600, 0, 3);
  picture("photos/scene.jpg", photo, "scene");
  picture("photos/resized/scene.jpg", photo.resize(0.6), "scene");

  // The premise: some different levels lie within the threshold by their hashes.
  std::map<std::int64_t, std::uint64_t> hash;
  for (const auto& [id, path] : paths) hash[id] = *media::matching_phash_of_file(path);
  int confused = 0;
  for (const auto& [a, ha] : hash) {
    for (const auto& [b, hb] : hash) {
      if (a < b && shows_.at(a) != shows_.at(b) &&
          media::hamming_distance(ha, hb) <= settings_.perceptual_threshold) {
        ++confused;
      }
    }
  }
  ASSERT_GT(confused, 0) << "the levels no longer look alike to the hash: the test shows nothing";

  // Mixed groups of the detection run; pictures grouped with another size of themselves.
  auto run = [&] {
    detect();
    std::set<std::string> paired;
    int mixed = 0;
    for (const Group& g : groups("similar")) {
      std::set<std::string> pictures;
      for (std::int64_t id : g.members) pictures.insert(shows_.at(id));
      if (pictures.size() > 1) {
        ++mixed;
      } else {
        paired.insert(*pictures.begin());
      }
    }
    return std::make_pair(mixed, paired);
  };
  media::MediaEngine media(repos(), 0);
  ASSERT_EQ(media.extract_all().processed, static_cast<std::int64_t>(shows_.size()));
  const auto [mixed, paired] = run();
  EXPECT_EQ(mixed, 0);
  for (int level = 0; level <= mt::BATTERY_LEVELS; ++level) {
    EXPECT_TRUE(paired.count(fmt::format("battery{}", level))) << level;
  }
  EXPECT_TRUE(paired.count("scene"));

  // An inventory analysed before pictures were kept: the hash alone decides, as it did.
  db().execute("DELETE FROM media_fingerprints");
  db().commit();
  EXPECT_GT(run().first, 0);
  // The next media run reads exactly those images again, and the levels part once more.
  EXPECT_EQ(media.extract_all().processed, 2 * (mt::BATTERY_LEVELS + 1) + 2);
  EXPECT_EQ(media.extract_all().processed, 0);
  EXPECT_EQ(run(), std::make_pair(0, paired));
}

}  // namespace
}  // namespace pilvar::duplicates::test

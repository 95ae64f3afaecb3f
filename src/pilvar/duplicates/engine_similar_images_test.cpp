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

}  // namespace
}  // namespace pilvar::duplicates::test

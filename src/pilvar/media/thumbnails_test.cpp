/*
 * Checks the cache naming against fixed digests, then runs ensure_thumbnail on generated images
 * inside a temporary folder. The fixture supplies a cache path and a listing of it, so tests can
 * check both the returned name and what is left on disk, including stray temporary files. Times
 * and sizes passed in are arbitrary, since they only form the name.
 */
#include "pilvar/media/thumbnails.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "pilvar/media/decoder.h"
#include "pilvar/media/media_test_support.h"

namespace pilvar::media {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

TEST(CacheName, Sha1OfPathTimeAndSize) {
  struct Case {
    std::string path;
    std::optional<double> mtime;
    std::optional<std::int64_t> size;
    std::string want;  // SHA-1 of the expected "{path}|{mtime}|{size}" text
  };
  const std::vector<Case> cases = {
      // "/photos/a.jpg|1700000000.0|1234": a whole number keeps its ".0"
      {"/photos/a.jpg", 1700000000.0, 1234, "f3a9962612f94da482a615666db2a5bde123ac44"},
      // "/photos/a.jpg|1700000000.25|1234"
      {"/photos/a.jpg", 1700000000.25, 1234, "1a389b62280308c81b16bcf0c9154ab0ee9ef20c"},
      // "/photos/a.jpg|0|0": absent and zero both read 0
      {"/photos/a.jpg", std::nullopt, std::nullopt, "82055c3f3b4668441382d4a600bd9ba7433178be"},
      {"/photos/a.jpg", 0.0, 0, "82055c3f3b4668441382d4a600bd9ba7433178be"},
      // "/photos/é.jpg|0.1|5": UTF-8 path, shortest round-trip time
      {"/photos/\xC3\xA9.jpg", 0.1, 5, "397a6d2cdd70f116028262d3c9c8911936bd7025"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_name(c.path, c.mtime, c.size), c.want + ".jpg");
}

class Thumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    test::require_decoder();
    // Neither folder level is created here, so the first successful thumbnail has to create both.
    cache_ = dir_.path() / "cache" / "Thumbnails";
  }

  std::vector<std::string> cache_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an end iterator instead of an exception, so the
    // list is simply empty.
    for (const auto& e : fs::directory_iterator(cache_, ec)) out.push_back(e.path().filename());
    return out;
  }

  test::TempDir dir_;
  fs::path cache_;
};

TEST_F(Thumbnails, FitsWithinTheBoxAndNeverEnlarges) {
  struct Case {
    std::string name;
    VImage image;
    int want_w, want_h;
  };
  // Band 0 of xyz is the x coordinate, 0 to 3999; divided by 16 it peaks just under 250 and fits
  // an unsigned byte.
  VImage big = (VImage::xyz(4000, 3000)[0] / 16).cast(VIPS_FORMAT_UCHAR);
  // Joins a constant band of 128 as transparency; the thumbnail must still come out with three
  // bands.
  VImage small_rgba = test::scene(100, 50, 1).bandjoin(128);
  // The longer side sets the scale: 4000 x 3000 times 240/4000 gives 240 x 180, and 300 x 600
  // times 240/600 gives 120 x 240. The 100 x 50 picture already fits, so it keeps its size.
  const std::vector<Case> cases = {
      {"big.jpg", big, 240, 180},
      {"small.png", small_rgba, 100, 50},
      {"tall.png", test::scene(300, 600, 2), 120, 240},
  };
  for (const auto& c : cases) {
    const fs::path src = dir_.path() / c.name;
    c.image.write_to_file(src.c_str());
    const auto name = ensure_thumbnail(src.string(), cache_, 1700000000.0, 42);
    ASSERT_TRUE(name) << c.name;
    EXPECT_EQ(*name, cache_name(src.string(), 1700000000.0, 42));
    const ImageHeader h = read_header(cache_ / *name);
    EXPECT_EQ(h.format, "JPEG") << c.name;
    EXPECT_EQ(h.width, c.want_w) << c.name;
    EXPECT_EQ(h.height, c.want_h) << c.name;
    EXPECT_EQ(VImage::new_from_file((cache_ / *name).c_str()).bands(), 3) << c.name;
  }
  EXPECT_EQ(cache_files().size(), cases.size());  // no temporary file left behind
}

TEST_F(Thumbnails, CachedNameDoesNotTouchTheSourceAndNewStateGetsNewFile) {
  const fs::path src = dir_.path() / "photo.jpg";
  test::save_jpeg(test::scene(320, 240, 0), src);
  const auto first = ensure_thumbnail(src.string(), cache_, 100.0, 7);
  ASSERT_TRUE(first);

  // The file itself is unchanged; the different time argument alone yields a second name.
  const auto touched = ensure_thumbnail(src.string(), cache_, 200.0, 7);
  ASSERT_TRUE(touched);
  EXPECT_NE(*touched, *first);
  EXPECT_EQ(cache_files().size(), 2u);  // the old one stays

  fs::remove(src);
  EXPECT_EQ(ensure_thumbnail(src.string(), cache_, 100.0, 7), first);  // from the cache alone
  // Time 300.0 has no cached file, so this call needs the source, which is gone.
  EXPECT_EQ(ensure_thumbnail(src.string(), cache_, 300.0, 7), std::nullopt);
  EXPECT_EQ(cache_files().size(), 2u);
}

TEST_F(Thumbnails, NothingForFilesThatAreNotReadableImages) {
  test::write_text(dir_.path() / "notes.txt", "a text file");
  test::write_text(dir_.path() / "fake.jpg", "a text file named like a photo");
  // Size without allocated blocks: how an online-only cloud file looks. It must not be read.
  const fs::path placeholder = dir_.path() / "cloud.jpg";
  int fd = ::open(placeholder.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file without writing leaves a 1 MiB hole, which gives it a size but no data on
  // disk.
  ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
  ::close(fd);

  // These stop at different points: the missing name fails stat, "." is not a regular file, the
  // hole looks like a placeholder, and the two text files get as far as the decoder.
  for (const char* name : {"notes.txt", "fake.jpg", "cloud.jpg", "missing.jpg", "."}) {
    const fs::path p = dir_.path() / name;
    EXPECT_EQ(ensure_thumbnail(p.string(), cache_, 5.0, 5), std::nullopt) << name;
  }
  // Also proves that the failed decodes left no temporary file.
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(Thumbnails, UnwritableCacheGivesNothing) {
  const fs::path src = dir_.path() / "photo.png";
  test::scene(40, 30, 0).pngsave(src.c_str());
  test::write_text(dir_.path() / "blocker", "a file where the cache folder should be");
  // A regular file stands where a parent folder is needed, so create_directories fails before any
  // decoding. This holds whatever the user's permissions are, unlike a read-only folder, which
  // root could still write to.
  EXPECT_EQ(ensure_thumbnail(src.string(), dir_.path() / "blocker" / "Thumbnails"), std::nullopt);
}

}  // namespace
}  // namespace pilvar::media

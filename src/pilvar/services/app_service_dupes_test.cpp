// Duplicate detection jobs and the paged review of groups, over small scanned trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pilvar/media/extractor.h"
#include "pilvar/media/media_test_support.h"
#include "pilvar/services/app_service.h"
#include "pilvar/services/service_test_fixture.h"

namespace pilvar::services {
namespace {

namespace fs = std::filesystem;
using test::ServiceTest;

// Helpers for building small file trees and for reading back what the jobs left in the database
// and the reports folder. The tests scan a tree, start a job, wait for it and then compare its
// final state.
class DupesTest : public ServiceTest {
 protected:
  // Looks a file up by its bare name and returns -1 if the inventory has none. The folder is not
  // considered, so names must be unique within a test that uses this.
  std::int64_t file_id(const std::string& name) {
    return service().with_repos([&name](db::RepositoryBundle& repos) {
      db::Statement st = repos.db.prepare("SELECT id FROM files WHERE name = ?");
      st.bind_all(name);
      return st.step() ? st.get_int(0) : -1;
    });
  }

  // Writes data/<rel> with the given text content.
  fs::path write_text(const std::string& rel, const std::string& text) {
    const fs::path p = data_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // before a scan can follow. Binary mode keeps the byte count equal to the text length, which
    // matters where tests depend on equal sizes.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // A small photo-like JPEG; `width` changes the pixel count, not the picture.
  fs::path write_photo(const std::string& rel, int width, int quality = 90) {
    // Throws instead of skipping, so on a build without an image decoder the tests that need
    // photos fail visibly.
    if (!media::MediaEngine::dependencies_available().image_decoder) {
      throw std::runtime_error("no image decoder");
    }
    const fs::path p = data_ / rel;
    fs::create_directories(p.parent_path());
    // The picture has a 4:3 shape, with integer division: width 320 gives height 240, width 64
    // gives 48.
    media::test::save_jpeg(media::test::scene(width, width * 3 / 4, 0), p, quality);
    return p;
  }

  // Tells whether a location was rescanned: the first scan leaves one session, and a further scan
  // adds another.
  std::int64_t scans_of(std::int64_t drive_id) {
    return count("SELECT COUNT(*) FROM scan_sessions WHERE drive_id = " + std::to_string(drive_id));
  }

  std::int64_t reports_with(const std::string& ext) {
    std::int64_t n = 0;
    // With an error code, a reports folder that does not exist yields an empty iteration and thus
    // 0. The extension is compared with its dot, as in ".html".
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(service().reports_dir(), ec)) {
      if (e.path().extension() == ext) ++n;
    }
    return n;
  }
};

TEST_F(DupesTest, DetectionMessageCountsTheTiersOrSaysNoneWereFound) {
  // Both texts are five bytes long but differ, so equal size alone must not make them duplicates.
  write_text("Box/a.txt", "alpha");
  write_text("Box/b.txt", "bravo");
  scan_folder("Box", "Box");
  ASSERT_TRUE(service().start_duplicate_detection({}, false));
  JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "duplicates");
  EXPECT_EQ(s.label, "Analyzing for duplicates");
  EXPECT_EQ(s.message, "No duplicates found.");
  EXPECT_EQ(s.error, std::nullopt);

  // Four files of five bytes now form two pairs, which shows that files of one size are separated
  // by their content.
  write_text("Box/sub/a-copy.txt", "alpha");
  write_text("Box/sub/b-copy.txt", "bravo");
  scan_folder("Box", "Box");
  ASSERT_TRUE(service().start_duplicate_detection());
  s = wait_for_job();
  EXPECT_EQ(s.message, "2 exact \u00b7 0 similar media \u00b7 0 similar assets");
  EXPECT_EQ(count("SELECT COUNT(*) FROM duplicate_groups WHERE match_level = 'exact'"), 2);
  // The pipeline ends with a Clutter Report.
  EXPECT_GE(reports_with(".html"), 1);

  // A FIFO now stands where an inventoried copy was, and nothing is stored for it: it
  // cannot be read, and the message says a file was left out.
  const std::filesystem::path copy = data_ / "Box/sub/b-copy.txt";
  std::filesystem::remove(copy);
  ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
  service().with_repos([](db::RepositoryBundle& repos) {
    // Clearing the stored hashes forces detection to read the file again; there is no rescan, so
    // the inventory still lists the copy. With b-copy.txt unreadable, b.txt loses its partner and
    // one exact group remains.
    repos.db.execute(
        "UPDATE files SET quick_hash = NULL, full_hash = NULL WHERE name = 'b-copy.txt'");
    repos.db.commit();
    return 0;
  });
  ASSERT_TRUE(service().start_duplicate_detection());
  s = wait_for_job();
  EXPECT_EQ(s.message,
            "1 exact \u00b7 0 similar media \u00b7 0 similar assets \u00b7 1 file could not be read "
            "and was left out (see the log)");
}

TEST_F(DupesTest, ImageAnalysisRunsFirstOnlyWhenAskedFor) {
  // The same scene in two widths and qualities gives files that differ in bytes but look alike.
  // They can be paired by image analysis, not as exact copies.
  write_photo("Pics/big.jpg", 320, 92);
  write_photo("Pics/small.jpg", 200, 70);
  scan_folder("Pics", "Pics");

  ASSERT_TRUE(service().start_duplicate_detection({}, false));
  EXPECT_EQ(wait_for_job().message, "No duplicates found.");
  // An empty metadata table shows that the image step did not run, even though the scan had found
  // two photos.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_metadata"), 0);

  // The saved setting decides when the caller does not.
  service().set_duplicate_include_media(true);
  // No argument is passed for the image analysis, so the value saved just above is used. The two
  // metadata rows below confirm that both photos were analysed.
  ASSERT_TRUE(service().start_duplicate_detection());
  EXPECT_EQ(wait_for_job().message, "0 exact \u00b7 1 similar media \u00b7 0 similar assets");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_metadata"), 2);
}

TEST_F(DupesTest, StopDuringImageAnalysisEndsBeforeDetection) {
  write_text("Box/a.txt", "same");
  write_text("Box/b.txt", "same");
  write_photo("Box/p.jpg", 64);
  scan_folder("Box", "Box");
  // Paused before its first stop test, the job is cancelled while it waits there.
  ASSERT_TRUE(service().start_duplicate_detection({}, true));
  service().toggle_pause();
  service().cancel_job();
  const JobState s = wait_for_job();
  EXPECT_EQ(s.message, "Stopped");
  // a.txt and b.txt are identical, so detection would have stored a group. The zero here, together
  // with the missing report, shows that the job ended before that step.
  EXPECT_EQ(count("SELECT COUNT(*) FROM duplicate_groups"), 0);
  EXPECT_EQ(reports_with(".html"), 0);
}

// The counterpart of the previous test: without image analysis, the cancellation reaches the
// detection itself, and the steps after it must still run.
TEST_F(DupesTest, StopDuringDetectionStillReportsAndRefreshes) {
  write_text("Box/a.txt", "same");
  write_text("Box/b.txt", "same");
  write_text("Never/n.txt", "n");
  scan_folder("Box", "Box");
  // A location never scanned: any regeneration of the recommendations mentions it.
  service().register_path((data_ / "Never").string());
  // Guards the check below: with no open recommendation beforehand, one found after the job must
  // come from the job.
  ASSERT_EQ(count("SELECT COUNT(*) FROM recommendations WHERE status = 'open'"), 0);
  ASSERT_TRUE(service().start_duplicate_detection({}, false));
  service().toggle_pause();
  service().cancel_job();
  const JobState s = wait_for_job();
  // The exact stage stopped before its first size: the partial report has no group, and
  // the recommendations and the Clutter Report still follow.
  EXPECT_EQ(s.message, "No duplicates found.");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_GE(count("SELECT COUNT(*) FROM recommendations"), 1);
  EXPECT_EQ(reports_with(".html"), 1);
}

// Four locations cover the cases: A and D can be rescanned, Gone was scanned but its folder has
// moved, and Never is registered without a scan. Session counts show which ones were walked.
TEST_F(DupesTest, DetectDupesRescansOnlyReachableScannedLocationsInScope) {
  write_text("A/one.txt", "one");
  write_text("Gone/x.txt", "x");
  write_text("Never/y.txt", "y");
  write_text("D/d.txt", "d");
  const std::int64_t a = scan_folder("A", "A");
  const std::int64_t gone = scan_folder("Gone", "Gone");
  const std::int64_t d = scan_folder("D", "D");
  const std::int64_t never = service().register_path((data_ / "Never").string()).value();
  // The rename leaves the registered path pointing at nothing, while the inventory keeps the row
  // for x.txt.
  fs::rename(data_ / "Gone", data_ / "Elsewhere");
  // Appears after the last scan: only a rescan can find the duplicate.
  write_text("A/sub/one-again.txt", "one");

  ASSERT_TRUE(service().start_detect_dupes());
  JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "duplicates");
  EXPECT_EQ(s.label, "Rescanning + detecting duplicates");
  // Gone/x.txt shares its size with D/d.txt, and its folder is no longer where it was.
  EXPECT_EQ(s.message,
            "1 exact \u00b7 0 similar media \u00b7 0 similar assets \u00b7 1 file could not be "
            "read and was left out (see the log)");
  // Two sessions are the first scan plus the rescan. Gone stays at the one from its first scan,
  // and Never has none.
  EXPECT_EQ(scans_of(a), 2);
  EXPECT_EQ(scans_of(d), 2);
  EXPECT_EQ(scans_of(gone), 1);
  EXPECT_EQ(scans_of(never), 0);

  // With the scope limited to D, its count rises to 3 while A stays at 2. Gone is outside the
  // scope as well, so its unreadable file is no longer mentioned in the message.
  ASSERT_TRUE(service().start_detect_dupes({d}));
  s = wait_for_job();
  EXPECT_EQ(scans_of(a), 2);
  EXPECT_EQ(scans_of(d), 3);
  // Detection follows the requested scope: A's pair lies outside it.
  EXPECT_EQ(s.message, "No duplicates found.");
}

// Creates one group for each match level directly in the repository, without a detection job. The
// tests thus know the ids, the members and the primary copies, and do not depend on what the
// engine would find.
class DedupePageTest : public DupesTest {
 protected:
  void SetUp() override {
    DupesTest::SetUp();
    // Three files with the same 100 bytes make up the exact group: two documents in a subfolder
    // and, at the top, one named as an image. This mix serves the category, folder and thumbnail
    // tests.
    write_text("Box/docs/a.txt", std::string(100, 'a'));
    write_text("Box/docs/b.txt", std::string(100, 'a'));
    write_text("Box/c.jpg", std::string(100, 'a'));  // named like an image, not decodable
    write_photo("Box/p1.jpg", 80);
    write_photo("Box/p2.jpg", 160);
    write_text("Box/d1.docx", "doc one");
    write_text("Box/d2.docx", "doc two!");
    scan_folder("Box", "Box");
    // The canonical form resolves symbolic links, so path comparisons hold even if the temporary
    // directory is reached through one.
    mount_ = fs::canonical(data_ / "Box");
    const auto id = [this](const char* n) { return file_id(n); };
    service().with_repos([&](db::RepositoryBundle& repos) {
      // The primary is b.txt, second in the list, so a test can tell the primary copy from the
      // fallback to the first member.
      exact_ = repos.duplicates.create_group("exact", "h1", {id("a.txt"), id("b.txt"), id("c.jpg")},
                                             {100, 100, 100}, id("b.txt"));
      // p1 is the primary copy, but p2 has more pixels: the review suggests p2.
      similar_ = repos.duplicates.create_group("similar", "ph", {id("p1.jpg"), id("p2.jpg")},
                                               {10, 10}, id("p1.jpg"));
      // The dimensions are stored by hand: p1 has 80 by 60, or 4800 pixels, and p2 has 160 by 120,
      // or 19200.
      db::MediaValues small{80, 60};
      db::MediaValues big{160, 120};
      repos.media.upsert(id("p1.jpg"), small);
      repos.media.upsert(id("p2.jpg"), big);
      asset_ = repos.duplicates.create_group("similar_asset", "sig", {id("d1.docx"), id("d2.docx")},
                                             {7, 8}, id("d1.docx"));
      repos.db.commit();
    });
  }

  // Keeps the order of the page; the tests compare without regard to it.
  std::vector<std::int64_t> ids_of(const nlohmann::ordered_json& page) {
    std::vector<std::int64_t> out;
    for (const auto& g : page["groups"]) out.push_back(g["id"].get<std::int64_t>());
    return out;
  }

  // Returns a reference into the group passed in, so the page must outlive the result. A missing
  // name throws, which fails the test at once instead of comparing against an empty value.
  const nlohmann::ordered_json& member(const nlohmann::ordered_json& group,
                                       const std::string& name) {
    for (const auto& m : group["members"]) {
      if (m["name"] == name) return m;
    }
    throw std::runtime_error("no member " + name);
  }

  fs::path mount_;
  std::int64_t exact_ = 0;
  std::int64_t similar_ = 0;
  std::int64_t asset_ = 0;
};

TEST_F(DedupePageTest, TiersSelectMatchLevels) {
  using ::testing::UnorderedElementsAre;
  struct Case {
    std::vector<std::string> tiers;
    std::vector<std::int64_t> groups;
  };
  // The similar tier brings both similar levels, no tier or a lone unknown one brings all three
  // groups, and an unknown or repeated name beside a valid one changes nothing.
  const std::vector<Case> cases = {
      {{"exact"}, {exact_}},
      {{"similar"}, {similar_, asset_}},
      {{}, {exact_, similar_, asset_}},
      {{"bogus"}, {exact_, similar_, asset_}},
      {{"exact", "bogus", "exact"}, {exact_}},
  };
  for (const Case& c : cases) {
    const auto page = service().dedupe_page(c.tiers, {}, std::nullopt, 0, 50, false);
    EXPECT_THAT(ids_of(page), ::testing::UnorderedElementsAreArray(c.groups))
        << ::testing::PrintToString(c.tiers);
    // The total must follow the tier filter as well, not just the groups listed.
    EXPECT_EQ(page["total"], c.groups.size());
  }
  // A search for the name of one member finds its whole group and leaves the other two out.
  const auto found = service().dedupe_page({}, {}, std::string("p1"), 0, 50, false);
  EXPECT_THAT(ids_of(found), UnorderedElementsAre(similar_));
}

TEST_F(DedupePageTest, PageIsClampedIntoRange) {
  // One group per page makes three pages, numbered from 0, so a request for page 99 lands on page
  // 2, the last.
  auto page = service().dedupe_page({}, {}, std::nullopt, 99, 1, false);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["pages"], 3);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["groups"].size(), 1u);
  // A negative page becomes page 0.
  page = service().dedupe_page({}, {}, std::nullopt, -5, 0, false);
  EXPECT_EQ(page["page"], 0);
  EXPECT_EQ(page["pages"], 3);  // a page size below 1 counts as 1
  // An empty result still has one page, so the page number 0 stays valid and nothing is divided
  // into zero pages.
  page = service().dedupe_page({}, {}, std::string("nothing-like-this"), 4, 50, false);
  EXPECT_EQ(page["total"], 0);
  EXPECT_EQ(page["pages"], 1);
  EXPECT_EQ(page["page"], 0);
  EXPECT_TRUE(page["groups"].empty());
}

// a.txt and b.txt are the documents, so the filtered count is 2 and one copy of 100 bytes can be
// reclaimed. The member list still shows c.jpg, which lies outside the filter.
TEST_F(DedupePageTest, CategoryFilterCountsMatchingMembersButListsThemAll) {
  const auto page = service().dedupe_page({"exact"}, {"document"}, std::nullopt, 0, 50, false);
  ASSERT_EQ(page["groups"].size(), 1u);
  const auto& g = page["groups"][0];
  EXPECT_EQ(g["file_count"], 2);
  EXPECT_EQ(g["reclaimable_bytes"], 100);
  EXPECT_EQ(g["members"].size(), 3u);
}

TEST_F(DedupePageTest, MembersCarryTheReviewFieldsAndOneKeeper) {
  const auto page = service().dedupe_page({}, {}, std::nullopt, 0, 50, false);
  for (const auto& g : page["groups"]) {
    // No keeper rule is passed, so this checks the defaults: exactly one member to keep in each of
    // the three groups.
    int keepers = 0;
    for (const auto& m : g["members"]) keepers += m["keep"].get<bool>() ? 1 : 0;
    EXPECT_EQ(keepers, 1) << g["id"];
    if (g["id"] == exact_) {
      EXPECT_EQ(g["match_level"], "exact");
      EXPECT_TRUE(member(g, "b.txt")["keep"].get<bool>());  // the primary copy
      const auto& a = member(g, "a.txt");
      EXPECT_EQ(a["abs_path"], (mount_ / "docs" / "a.txt").string());
      EXPECT_EQ(a["folder"], "docs");
      EXPECT_EQ(a["filetype"], "TXT");
      // No media values were stored for a.txt, so its pixel count is 0.
      EXPECT_EQ(a["pixels"], 0);
      EXPECT_TRUE(a["thumb"].is_null());
      // The folder is relative to the scanned location Box, where c.jpg lies directly.
      EXPECT_EQ(member(g, "c.jpg")["folder"], "(root)");
    } else if (g["id"] == similar_) {
      EXPECT_TRUE(member(g, "p2.jpg")["keep"].get<bool>());  // most pixels, not the primary
      EXPECT_FALSE(member(g, "p1.jpg")["keep"].get<bool>());
      EXPECT_EQ(member(g, "p2.jpg")["pixels"], 160 * 120);
      EXPECT_TRUE(member(g, "p2.jpg")["thumb"].is_null());  // thumbnails not wanted
    } else {
      EXPECT_EQ(member(g, "d1.docx")["filetype"], "DOCX");
    }
  }
}

TEST_F(DedupePageTest, ThumbnailsOnlyForImagesThatCanBeDecoded) {
  const auto page = service().dedupe_page({}, {}, std::nullopt, 0, 50, true);
  for (const auto& g : page["groups"]) {
    for (const auto& m : g["members"]) {
      const std::string name = m["name"];
      if (name == "p1.jpg" || name == "p2.jpg") {
        ASSERT_TRUE(m["thumb"].is_string()) << name;
        // The page carries a file name relative to the thumbnails folder, and the file must
        // already exist when the page is returned.
        EXPECT_TRUE(
            fs::is_regular_file(service().thumbnails_dir() / m["thumb"].get<std::string>()));
      } else {
        // Documents get none; c.jpg is an image by name whose content cannot be decoded.
        EXPECT_TRUE(m["thumb"].is_null()) << name;
      }
    }
  }
}

// The file browser differs from the review rows: there the "thumb" key is absent for files that
// are not images, while in a duplicate group it is present and null.
TEST_F(DedupePageTest, BrowserRowsOfImagesGetThumbnails) {
  BrowseRequest req;
  req.search = "p";
  const auto page = service().browse_files(req);
  int images = 0;
  for (const auto& row : page["rows"]) {
    if (row["category"] == "image") {
      ++images;
      EXPECT_TRUE(row.contains("thumb")) << row["name"];
      if (row["name"] == "p1.jpg") {
        EXPECT_TRUE(row["thumb"].is_string());
      }
    } else {
      EXPECT_FALSE(row.contains("thumb")) << row["name"];
    }
  }
  // A lower bound, since the search text "p" also occurs in "jpg" and other images may match
  // besides p1 and p2.
  EXPECT_GE(images, 2);
}

TEST_F(DupesTest, ScopeAndMediaSettingsAreSaved) {
  // The ids need not belong to registered drives, and their order is kept: 4 before 2 must come
  // back the same way.
  service().set_duplicate_scope({4, 2});
  service().set_duplicate_include_media(true);
  // Reopening the service shows that the values were stored and not just held in memory.
  reopen();
  EXPECT_EQ(service().settings().duplicate_scope_drive_ids(), (std::vector<std::int64_t>{4, 2}));
  EXPECT_TRUE(service().settings().duplicate_include_media());
  const auto deps = service().media_dependencies();
  // The values depend on the build, so just their type is checked.
  EXPECT_TRUE(deps["decoder"].is_boolean());
  EXPECT_TRUE(deps["phash"].is_boolean());
}

TEST_F(DupesTest, MediaExtractionJobReportsProcessedFiles) {
  write_photo("Pics/a.jpg", 64);
  write_photo("Pics/b.jpg", 96);
  scan_folder("Pics", "Pics");
  ASSERT_TRUE(service().start_media_extraction());
  const JobState s = wait_for_job();
  EXPECT_EQ(s.kind, "media");
  EXPECT_EQ(s.label, "Extracting media metadata");
  // The phase set at the start of the job is still there in the final state, as nothing resets it.
  EXPECT_EQ(s.phase, "media");
  // The count stands in the message because the run produced no warning; a warning would have
  // taken its place.
  EXPECT_EQ(s.message, "Processed 2 media files");
}

}  // namespace
}  // namespace pilvar::services

/*
 * Exercises the library builder end to end: a test registers a drive with source files through the
 * fixture, builds a library folder, then compares the returned counters with the files on disk and
 * the index rows. The fixture's build() covers ordinary runs, while a builder is constructed
 * directly where a test needs plan(), another folder or a replaced free-space probe. Copy failures
 * come from FaultyIo, which performs the real copies and then rewrites chosen results. Libraries
 * made within one test share its sources but are indexed separately, so each starts with nothing
 * held.
 */
#include "pilvar/library/builder.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "pilvar/library/library_test_fixture.h"
#include "pilvar/util/digest.h"

namespace pilvar::library::test {
namespace {

using Files = std::vector<std::string>;

// Fails one kind of step from its n-th call on (1-based), or once only.
class FaultyIo : public LibraryIo {
 public:
  FaultyIo() : LibraryIo(0.0) {}
  // Zero turns the fault off; otherwise it is the 1-based number of the first copy to fail.
  int fail_copy_at = 0;
  std::error_code copy_error = std::make_error_code(std::errc::io_error);
  bool copy_fails_once = false;
  // Runs on across batches and leaves out probes, so fail_copy_at counts real copies however the
  // builder splits its batches.
  int copies = 0;
  // Lets the base class copy the whole batch first, then turns selected successes into failures.
  // Copies after the failing one in the same batch therefore already exist as temporaries when the
  // builder reads the error.
  std::vector<TempCopy> copy_to_temps(const std::vector<CopyRequest>& batch) override {
    std::vector<TempCopy> out = LibraryIo::copy_to_temps(batch);
    for (std::size_t i = 0; i < out.size(); ++i) {
      TempCopy& t = out[i];
      if (batch[i].probe_only) continue;
      ++copies;
      // With fail_copy_at 3, copies 1 and 2 pass and copy 3 fails; copy 4 fails too unless
      // copy_fails_once is set.
      if (fail_copy_at && copies >= fail_copy_at && !(copy_fails_once && copies > fail_copy_at)) {
        // Must precede the clear below, which drops the only path to the temporary.
        discard(t.temp);
        t.temp.clear();
        t.error = copy_error;
      }
    }
    return out;
  }
};

class BuilderTest : public LibraryTest {};

TEST_F(BuilderTest, BuildsEachStrategyAndRepeatsNothing) {
  const auto d = add_drive("Cam");
  add_file(d, "DCIM/a.jpg", "photo-a", "image", "2019:08:01 10:00:00");
  add_file(d, "Work/Q1/plan.docx", "plan", "document");
  struct Case {
    std::string strategy;
    Files files;
  } cases[] = {
      {"by_type", {"Documents/plan.docx", "Images/a.jpg"}},
      {"year_month_type", {"2019/08/Images/a.jpg"}},
      {"flat", {"a.jpg", "plan.docx"}},
      {"preserve", {"Cam/DCIM/a.jpg", "Cam/Work/Q1/plan.docx"}},
      {"smart", {"Assets/Cam/Work/Q1/plan.docx", "Media/2019/08/a.jpg"}},
  };
  // Each strategy gets its own library, so the same two sources count as new every time round.
  for (const auto& c : cases) {
    settings_.library_use_sidecars = false;
    const auto lib = add_library(c.strategy, true, c.strategy);
    const LibraryResult first = build(lib);
    EXPECT_EQ(first.copied, 2) << c.strategy;
    Files got = files_in(lib_path(lib));
    for (const auto& f : c.files) {
      EXPECT_NE(std::find(got.begin(), got.end(), f), got.end()) << c.strategy << " " << f;
    }
    // Catches extra copies, and also covers year_month_type, whose list names just one file
    // because plan.docx was added without a capture time.
    EXPECT_EQ(got.size(), 2u) << c.strategy;
    const LibraryResult again = build(lib);
    EXPECT_EQ(again.copied, 0) << c.strategy;
    EXPECT_EQ(again.skipped, 2) << c.strategy;
    expect_index_sound(lib);
  }
}

TEST_F(BuilderTest, SameNamesAndSameContent) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  add_file(d, "x/report.pdf", "first report", "document");
  add_file(d, "y/report.pdf", "second report", "document");
  add_file(d, "x/a.jpg", "same", "image");
  add_file(d, "y/a.jpg", "same", "image");
  // A clashing name gets the first eight hex digits of the content's SHA-256 as its suffix.
  const std::string second = sha256_hex("second report").substr(0, 8);
  const std::string same = sha256_hex("same").substr(0, 8);

  const auto on = add_library("by_type", true, "on");
  // Three of four: both reports differ in content and are kept, while y/a.jpg repeats x/a.jpg and
  // is dropped.
  EXPECT_EQ(build(on).copied, 3);
  EXPECT_EQ(files_in(lib_path(on)),
            (Files{"Documents/report.pdf", "Documents/report__" + second + ".pdf", "Images/a.jpg"}));
  EXPECT_EQ(read(lib_path(on) / "Documents/report.pdf"), "first report");

  const auto off = add_library("by_type", false, "off");
  // Without dedupe the equal photo is copied as well. It can't reuse a.jpg, although the content
  // matches, because an item of this library already points at that name.
  EXPECT_EQ(build(off).copied, 4);
  EXPECT_EQ(files_in(lib_path(off) / "Images"), (Files{"a.jpg", "a__" + same + ".jpg"}));
  EXPECT_EQ(build(off).copied, 0);  // never the same source twice
}

TEST_F(BuilderTest, TakenNamesAreReusedOnlyForEqualContent) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  add_file(d, "a/x.txt", "one", "document");
  add_file(d, "b/x.txt", "two", "document");
  const auto lib = add_library("flat");
  const std::string h = sha256_hex("two").substr(0, 8);
  // A stranger's file under the suffixed name, and a copy left unindexed by a crash.
  std::ofstream(lib_path(lib) / ("x__" + h + ".txt")) << "stranger";
  // Holds the content of a/x.txt with no index row, so the build may adopt it instead of copying.
  std::ofstream(lib_path(lib) / "x.txt") << "one";
  const LibraryResult r = build(lib);
  // An adopted file counts as copied, so the total is 2 though only one new file appears.
  EXPECT_EQ(r.copied, 2);
  EXPECT_EQ(read(lib_path(lib) / ("x__" + h + ".txt")), "stranger");  // never replaced
  // For "two", x.txt holds other content and the suffixed name belongs to the stranger, so the
  // numbered form is the first free one.
  EXPECT_EQ(read(lib_path(lib) / ("x__" + h + " (2).txt")), "two");
  EXPECT_EQ(files_in(lib_path(lib)).size(), 3u);  // the orphan x.txt was taken over, not copied
  expect_index_sound(lib);
}

TEST_F(BuilderTest, SidecarsAreExclusiveAndDescribeTheSource) {
  const auto d = add_drive("Caméra");
  add_file(d, "DCIM/Été.JPG", "px", "image", "2019:08:01 10:00:00");
  const auto lib = add_library("flat");
  std::ofstream(lib_path(lib) / "Été.jpg.json") << "mine";  // a stranger's file
  // The copy itself is free, its sidecar name is taken: the sidecar is left out.
  EXPECT_EQ(build(lib).copied, 1);
  EXPECT_EQ(read(lib_path(lib) / "Été.jpg.json"), "mine");

  const auto lib2 = add_library("flat", true, "two");
  build(lib2);
  const std::string text = read(lib_path(lib2) / "Été.jpg.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\\u00c9"), std::string::npos);  // non-ASCII escaped
  // The ordered variant keeps keys as written in the text; plain nlohmann::json would sort them
  // and hide a changed order.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Files{"original_name", "original_relative_path", "source_mount", "category",
                         "size_bytes", "sha256", "capture_date", "archived_at", "archived_by"}));
  EXPECT_EQ(j["sha256"], sha256_hex("px"));
  EXPECT_EQ(j["capture_date"], "2019:08:01 10:00:00");
}

TEST_F(BuilderTest, LibraryFoldersAreNeverCandidates) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  add_file(d, "a.txt", "a");
  const auto lib = add_library("flat");
  EXPECT_EQ(build(lib).copied, 1);
  // The library folder gets scanned as if it were a location: its copies come back as rows.
  db().execute(
      "INSERT INTO drives (identity_hash, label, mount_path, first_seen, last_seen)"
      " VALUES ('lib', 'Lib', ?, 't', 't')",
      lib_path(lib).string());
  const auto libdrive = db().last_insert_rowid();
  db().execute("INSERT INTO files (drive_id, relative_path, name, size_bytes, is_present)"
               " VALUES (?, 'a.txt', 'a.txt', 1, 1)", libdrive);
  db().commit();
  auto row = *repos().libraries.get(lib);
  // Dedupe is off so that equal content can't hide a mistake: the scanned copy has a new file id,
  // and only the folder check keeps it out.
  MasterLibraryBuilder b(repos(), settings_, lib_path(lib), lib, "flat", false, io_);
  // The one candidate is the original a.txt; the row under the library's own mount is not counted.
  EXPECT_EQ(b.plan().total_candidates, 1);
  const LibraryResult r = b.build();
  EXPECT_EQ(r.copied, 0);
  EXPECT_EQ(files_in(lib_path(lib)), (Files{"a.txt"}));
}

TEST_F(BuilderTest, EstimateCountsNewFilesAndBytes) {
  const auto d = add_drive("D");
  const auto a = add_file(d, "a.txt", "aaaa");
  const auto b = add_file(d, "b.txt", "aaaa");
  add_file(d, "c.txt", "cc");
  repos().files.set_hashes(a, std::nullopt, sha256_hex("aaaa"));
  repos().files.set_hashes(b, std::nullopt, sha256_hex("aaaa"));
  db().commit();
  const auto lib = add_library("flat");
  MasterLibraryBuilder before(repos(), settings_, lib_path(lib), lib, "flat", true, io_);
  LibraryPlan p = before.plan();
  EXPECT_EQ(p.total_candidates, 3);
  // The copies are a.txt and c.txt, 4 + 2 = 6 bytes. b.txt counts as already present even though
  // the library is still empty, because a.txt is about to bring its hash.
  EXPECT_EQ(p.to_copy, 2);  // b's content is a's
  EXPECT_EQ(p.already_present, 1);
  EXPECT_EQ(p.bytes_to_copy, 6);
  build(lib);
  add_file(d, "new.txt", "n");
  // The same builder object sees the items the build added in between, leaving just new.txt.
  EXPECT_EQ(before.plan().to_copy, 1);
}

TEST_F(BuilderTest, RefusesOfflineLibrariesAndMissingSpace) {
  const auto d = add_drive("D");
  add_file(d, "a.txt", "aaaa");
  const auto lib = add_library("flat");
  // A library whose folder is gone together with its parent (the drive is not mounted).
  const fs::path gone = root() / "unplugged" / "PVL9_x";
  MasterLibraryBuilder off(repos(), settings_, gone, lib, "flat", true, io_);
  // The inner handler checks the message and rethrows, since EXPECT_THROW needs the exception to
  // reach it.
  EXPECT_THROW(
      {
        try {
          off.build();
        } catch (const LibraryError& e) {
          EXPECT_STREQ(e.what(), "PVL9_x is offline — reconnect its drive and try again.");
          throw;
        }
      },
      LibraryError);
  EXPECT_FALSE(fs::exists(root() / "unplugged"));

  // Only the last folder is created, and only for a library that holds nothing yet.
  fs::remove_all(lib_path(lib));
  // The parent exists and no item is indexed yet, so the missing folder is created.
  EXPECT_EQ(build(lib).copied, 1);
  fs::remove_all(lib_path(lib));
  // One item is indexed now, so the same missing folder means a disconnected drive and the build
  // refuses.
  EXPECT_THROW(build(lib), LibraryError);
  EXPECT_FALSE(fs::exists(lib_path(lib)));

  const auto lib2 = add_library("flat", true, "small");
  MasterLibraryBuilder small(repos(), settings_, lib_path(lib2), lib2, "flat", true, io_);
  // One byte short of the four that a.txt needs.
  small.free_space = [](const fs::path&) { return std::optional<std::int64_t>(3); };
  EXPECT_THROW(small.build(), LibraryError);
  EXPECT_TRUE(files_in(lib_path(lib2)).empty());
}

TEST_F(BuilderTest, FailuresLeaveNoPartialCopyAndTheNextBuildCompletes) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  for (int i = 0; i < 6; ++i) add_file(d, "f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  const auto lib = add_library("flat");
  struct Case {
    std::error_code error;
    std::int64_t copied, failed, cloud;
    bool disk_full;
  } cases[] = {
      {std::make_error_code(std::errc::io_error), 5, 1, 0, false},
      {std::make_error_code(std::errc::permission_denied), 5, 0, 1, false},
      {std::make_error_code(std::errc::no_space_on_device), 2, 1, 0, true},
  };
  for (const auto& c : cases) {
    // Clearing both index and folder makes all six files new for each case. Items left behind with
    // the folder gone would make the build refuse as offline.
    db().execute("DELETE FROM library_items");
    db().commit();
    fs::remove_all(lib_path(lib));
    fs::create_directories(lib_path(lib));
    FaultyIo io;
    io.fail_copy_at = 3;
    // The third copy alone fails, so an I/O or permission error leaves 5 copied, while a full disk
    // stops at 2 and the later files must not be published.
    io.copy_fails_once = true;
    io.copy_error = c.error;
    const LibraryResult r = build(lib, io);
    EXPECT_EQ(r.copied, c.copied) << c.error.message();
    EXPECT_EQ(r.failed, c.failed) << c.error.message();
    EXPECT_EQ(r.cloud_skipped, c.cloud) << c.error.message();
    EXPECT_EQ(r.disk_full, c.disk_full);
    EXPECT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(files_in(lib_path(lib)).size()), c.copied);
    expect_index_sound(lib);
    const LibraryResult next = build(lib);
    // Picks up just what is missing: 1 file after a single failure, 4 after the full disk.
    EXPECT_EQ(next.copied, 6 - c.copied);
    EXPECT_EQ(files_in(lib_path(lib)).size(), 6u);
  }
}

TEST_F(BuilderTest, ASourceChangedSinceItsHashIsNotPublished) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  const auto id = add_file(d, "a.txt", "old");
  repos().files.set_hashes(id, std::nullopt, sha256_hex("old"));
  db().commit();
  // Same size and the row's mtime restored: only the content check can tell.
  struct stat st;
  ::stat((mount_of(d) / "a.txt").c_str(), &st);
  // The unnamed stream is closed at the end of this statement, so the write is finished before the
  // old times are restored.
  std::ofstream(mount_of(d) / "a.txt", std::ios::binary) << "new";
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, (mount_of(d) / "a.txt").c_str(), times, 0);
  const auto lib = add_library("flat");
  const LibraryResult r = build(lib);
  // The hash taken while copying is that of "new" and contradicts the stored one, so the file
  // counts as failed.
  EXPECT_EQ(r.failed, 1);
  EXPECT_TRUE(files_in(lib_path(lib)).empty());  // no final name, no temporary left
}

TEST_F(BuilderTest, CancelKeepsWhatWasCopied) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  for (int i = 0; i < 5; ++i) add_file(d, "f" + std::to_string(i), "c" + std::to_string(i));
  const auto lib = add_library("flat");
  int calls = 0;
  // Answers false twice and true from the third call on, which leaves exactly two files copied.
  const LibraryResult r = build(lib, io_, [&] { return ++calls > 2; });
  EXPECT_EQ(r.copied, 2);
  EXPECT_EQ(repos().library.stats(lib)["items"], 2);
  // A second connection sees committed rows only, so this proves that a cancelled build commits
  // before returning.
  db::Database other(root() / "pilvar.db");  // committed
  EXPECT_EQ(db::RepositoryBundle(other).library.stats(lib)["items"], 2);
}

}  // namespace
}  // namespace pilvar::library::test

/*
 * These tests run the onsite coverage engine on small folders and database rows, and check the
 * offsite index and the role map on plain values. Most coverage tests register locations with
 * add_drive, put files in them with add_file, call run and then check the counts and gap lists of
 * the report. The rows outlive a run within one test, so a second run sees the hashes the first
 * one stored. The index and role tests at the end need no database and build their input inline.
 */
#include "pilvar/backup/coverage.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "pilvar/backup/offsite_index.h"
#include "pilvar/backup/roles.h"
#include "pilvar/integrity/test_fixture.h"

namespace pilvar::backup {
namespace {

using protection_test::ProtectionTest;
namespace fs = std::filesystem;

class CoverageTest : public ProtectionTest {
 protected:
  // Builds a new engine for each call over the fixture's repositories, so nothing but stored rows
  // can carry over between two runs. A null index leaves the offsite leg untracked, and the empty
  // default callbacks mean no progress reports and no cancelling.
  CoverageReport run(const std::vector<std::int64_t>& masters,
                     const std::vector<std::int64_t>& backups, const OffsiteIndex* index = nullptr,
                     std::size_t gap_limit = DEFAULT_GAP_LIMIT, const ProgressFn& progress = {},
                     const CancelFn& cancel = {}) {
    SettingsData s;
    s.io_timeout_seconds = 5.0;
    CoverageEngine engine(repos(), s);
    return engine.onsite_coverage(masters, backups, index, gap_limit, progress, cancel);
  }
};

TEST_F(CoverageTest, MatchesByContentWhateverTheNameAndStoresTheHashes) {
  const std::int64_t m = add_drive("Photos", root() / "m");
  const std::int64_t b = add_drive("Backup", root() / "b");
  // "same bytes", "master one" and "backup one" are all 10 bytes long, so size alone cannot settle
  // a.jpg or b.jpg and their contents must be read. The text of c.jpg has 25 bytes, a size no
  // backup row has, so it is a gap without being read.
  const std::int64_t same = add_file(m, "2020/a.jpg", "same bytes");
  const std::int64_t differs = add_file(m, "b.jpg", "master one");
  const std::int64_t lonely = add_file(m, "c.jpg", "a size no backup file has");
  add_file(b, "elsewhere/renamed.bin", "same bytes");
  add_file(b, "b.jpg", "backup one");  // same name and size, other content

  CoverageReport r = run({m}, {b});
  EXPECT_EQ(r.master_files, 3);
  EXPECT_EQ(r.backed_up, 1);
  EXPECT_EQ(r.not_backed_up(), 2);
  EXPECT_EQ(r.gap_file_ids, (std::vector<std::int64_t>{differs, lonely}));
  EXPECT_FALSE(r.offsite_tracked);
  EXPECT_NEAR(r.percent(), 100.0 / 3, 1e-9);
  EXPECT_EQ(r.files_read, 4);  // the cohort of 10 bytes (3 files) and b.jpg's pair, not c.jpg
  EXPECT_TRUE(text("SELECT full_hash FROM files WHERE id = ?", same));
  // A file ruled out by its size is never hashed, so its row must still have no full hash.
  EXPECT_FALSE(text("SELECT full_hash FROM files WHERE id = ?", lonely));
  EXPECT_FALSE(db().in_transaction());

  // A second run reads nothing: the hashes are stored.
  CoverageReport again = run({m}, {b});
  // Nothing changed on disk, so the same result must come from the stored hashes alone.
  EXPECT_EQ(again.files_read, 0);
  EXPECT_EQ(again.backed_up, 1);
}

TEST_F(CoverageTest, MasterInsideOnsiteIsNotItsOwnBackup) {
  const std::int64_t b = add_drive("Backup", root() / "b");
  // The inner drive's root lies within the backup's root, so one file on disk gets a row in each
  // location. Equal content is then no proof of a second copy; x.txt must stay a gap, while y.txt
  // counts because of copy/y.txt.
  const std::int64_t m = add_drive("Inner", root() / "b" / "inner");
  add_file(m, "x.txt", "only copy");
  add_file(b, "inner/x.txt", "only copy");  // the very same file, seen through the backup
  add_file(m, "y.txt", "two copies");
  add_file(b, "inner/y.txt", "two copies");
  add_file(b, "copy/y.txt", "two copies");
  CoverageReport r = run({m}, {b});
  EXPECT_EQ(r.master_files, 2);
  EXPECT_EQ(r.backed_up, 1);  // y.txt only
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("never counted as its own backup"), std::string::npos);
}

TEST_F(CoverageTest, StoredHashesMatchByExactTextAndGapsCarryTheRow) {
  // Neither location is connected: only stored hashes count, compared as stored texts.
  const std::int64_t m = add_drive("Away", root() / "away-m", /*create=*/false);
  // With both folders absent no hash can be computed, so each verdict below rests on the texts set
  // in the loop.
  const std::int64_t b = add_drive("AwayBackup", root() / "away-b", /*create=*/false);
  const std::string hex(64, 'a');
  std::string upper = hex;
  upper[0] = 'A';
  struct Case {
    const char* rel;
    std::optional<std::string> master_hash, backup_hash;
    bool onsite;
  };
  const std::vector<Case> cases = {
      {"hex.bin", hex, hex, true},
      {"legacy.bin", "h1", "h1", true},             // not a SHA-256 text, still equal
      {"case.bin", upper, hex, false},               // other text, other content
      {"short.bin", hex.substr(0, 63), hex, false},  // not a whole digest
      {"unhashed.bin", std::nullopt, hex, false},    // cannot be read while away
  };
  std::vector<std::int64_t> want_gaps;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One size per case, so that each master meets only its own backup file.
    const std::string content(10 + i, 'x');
    // The sizes run from 10 to 14 bytes in case order. Without distinct sizes, the hash of
    // hex.bin's backup would also be a candidate for the other masters.
    const std::int64_t mf = add_file(m, std::string("sub/") + cases[i].rel, content, false);
    const std::int64_t bf = add_file(b, std::string("other/") + cases[i].rel, content, false);
    if (cases[i].master_hash) repos().files.set_hashes(mf, std::nullopt, cases[i].master_hash);
    if (cases[i].backup_hash) repos().files.set_hashes(bf, std::nullopt, cases[i].backup_hash);
    // Collected in insertion order, which is also the order the report's gap ids are expected in.
    if (!cases[i].onsite) want_gaps.push_back(mf);
  }
  db().commit();

  CoverageReport r = run({m}, {b});
  EXPECT_EQ(r.master_files, 5);
  EXPECT_EQ(r.backed_up, 2);
  EXPECT_EQ(r.files_read, 0);
  EXPECT_EQ(r.gap_file_ids, want_gaps);
  ASSERT_EQ(r.gaps.size(), 3u);
  EXPECT_EQ(r.gaps[0].file_id, want_gaps[0]);
  EXPECT_EQ(r.gaps[0].name, "case.bin");
  EXPECT_EQ(r.gaps[0].relative_path, "sub/case.bin");
  EXPECT_EQ(r.gaps[0].category, std::optional<std::string>("document"));
  EXPECT_EQ(r.gaps[0].drive_label, "Away");
  // case.bin is the third case, index 2, so its content is 10 + 2 = 12 bytes.
  EXPECT_EQ(r.gaps[0].size_bytes, 12);
  EXPECT_FALSE(r.gaps[0].onsite);
}

TEST_F(CoverageTest, NoBackupLocationMeansNothingIsRead) {
  const std::int64_t m = add_drive("M", root() / "m");
  add_file(m, "a", "1");
  add_file(m, "b", "2");
  CoverageReport r = run({m}, {});
  EXPECT_EQ(r.backed_up, 0);
  EXPECT_EQ(r.gap_file_ids.size(), 2u);
  EXPECT_EQ(r.files_read, 0);
  // With no masters both percentages must be 0.0, not the result of dividing by zero files.
  CoverageReport none = run({}, {m});
  EXPECT_EQ(none.master_files, 0);
  EXPECT_EQ(none.percent(), 0.0);
  EXPECT_EQ(none.protected_percent(), 0.0);
}

TEST_F(CoverageTest, OffsiteLegGapsLimitAndProgress) {
  const std::int64_t m = add_drive("M", root() / "m");
  const std::int64_t b = add_drive("B", root() / "b");
  for (int i = 0; i < 60; ++i) {
    add_file(m, "f" + std::to_string(i), "content " + std::to_string(i));
    // The backup names differ from the master names, so the 60 onsite matches can only come from
    // content.
    add_file(b, "g" + std::to_string(i), "content " + std::to_string(i));
  }
  // f0 is offsite under a deeper cloud root; the others are only onsite.
  std::optional<OffsiteIndex> index = OffsiteIndex::from_text(
      R"([{"Path":"Masters/f0","Size":9,"IsDir":false}])");
  // "content 0" has 9 bytes, and "Masters/f0" ends with "/f0", so f0 meets both the size and the
  // path condition. f1 to f9 have 9 bytes too, but their paths do not match.
  ASSERT_TRUE(index);
  std::vector<std::int64_t> seen;
  CoverageReport r = run({m}, {b}, &*index, 10, [&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, 60);
    seen.push_back(done);
  });
  // Progress comes for the first file, then after every 25 more, and once more at the end, so the
  // last call reports 60 of 60 although 60 is not on that step.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 26, 51, 60}));
  EXPECT_TRUE(r.offsite_tracked);
  EXPECT_EQ(r.backed_up, 60);
  EXPECT_EQ(r.offsite, 1);
  EXPECT_EQ(r.fully_protected, 1);
  // With an index given, a file lacking either leg is a gap: 60 masters less the fully protected
  // f0 leaves 59. The limit of 10 shortens only the detailed rows, never the list of ids.
  EXPECT_EQ(r.gap_file_ids.size(), 59u);
  EXPECT_EQ(r.gaps.size(), 10u);
  EXPECT_TRUE(r.gaps[0].onsite);
  EXPECT_FALSE(r.gaps[0].offsite);
}

TEST_F(CoverageTest, CancelledRunSaysSo) {
  const std::int64_t m = add_drive("M", root() / "m");
  for (int i = 0; i < 30; ++i) add_file(m, "f" + std::to_string(i), "c" + std::to_string(i));
  int asked = 0;
  // The callback answers false five times and true from the sixth call on. The report must then
  // cover the 5 files reached, not all 30, and be marked as cancelled so that it is not taken for
  // a full result.
  CoverageReport r = run({m}, {}, nullptr, 200, {}, [&] { return ++asked > 5; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.master_files, 5);
}

TEST(OffsiteIndex, SuffixRuleAndSizes) {
  std::optional<OffsiteIndex> index =
      OffsiteIndex::from_text(R"([{"Path":"Photos/2020/a.jpg","Size":5,"IsDir":false}])");
  ASSERT_TRUE(index);
  struct Case {
    const char* rel;
    std::int64_t size;
    bool want;
  };
  // A leading slash is ignored and a whole path matches as well as a tail. "hotos/2020/a.jpg" is a
  // tail of the text but starts inside a folder name, so it fails, as do another size and another
  // letter case.
  for (const Case& c : std::vector<Case>{{"2020/a.jpg", 5, true},
                                         {"a.jpg", 5, true},
                                         {"/Photos/2020/a.jpg", 5, true},
                                         {"hotos/2020/a.jpg", 5, false},
                                         {"2020/a.jpg", 6, false},
                                         {"2020/A.jpg", 5, false}}) {
    EXPECT_EQ(index->has(c.rel, c.size), c.want) << c.rel << " " << c.size;
  }
}

TEST(OffsiteIndex, SkipsFoldersAndCountsMalformedEntries) {
  std::optional<OffsiteIndex> index = OffsiteIndex::from_text(R"([
    {"Path":"d","IsDir":true,"Size":-1},
    {"Path":"nosize"},
    {"Path":"bad","Size":"12"},
    {"Path":"frac","Size":1.5},
    7,
    {"Path":"ok","Size":3}])");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->file_count, 1);
  // The three are the text size, the fractional size and the bare 7. The folder is passed over
  // before its size of -1 is looked at, and the entry without a size is skipped uncounted.
  EXPECT_EQ(index->malformed, 3);
  EXPECT_TRUE(index->has("ok", 3));
  EXPECT_FALSE(OffsiteIndex::from_text("not json"));
  EXPECT_THROW(OffsiteIndex::from_text(R"({"Path":"x"})"), std::runtime_error);

  test_support::TempDir dir("manifest");
  EXPECT_FALSE(OffsiteIndex::from_manifest(dir.path() / "missing.json"));
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // from_manifest opens it.
  std::ofstream(dir.path() / "m.json") << R"([{"Path":"a","Size":1}])";
  std::optional<OffsiteIndex> read = OffsiteIndex::from_manifest(dir.path() / "m.json");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->generated_at);
}

TEST(LocationRoles, DefaultIsMasterAndOnlyOtherRolesAreStored) {
  LocationRoles roles;
  roles = with_role(roles, 12, LocationRole::onsite_backup);
  EXPECT_EQ(roles.at("12"), "onsite_backup");
  EXPECT_EQ(role_of(roles, 12), LocationRole::onsite_backup);
  EXPECT_EQ(role_of(roles, 13), LocationRole::master);
  roles = with_role(roles, 12, LocationRole::master);
  // Going back to master must erase the entry, not store the word "master".
  EXPECT_TRUE(roles.empty());
  EXPECT_FALSE(parse_location_role("backup"));
  // An unknown stored code falls back to the default role and does not throw.
  EXPECT_EQ(role_of({{"4", "nonsense"}}, 4), LocationRole::master);
}

}  // namespace
}  // namespace pilvar::backup

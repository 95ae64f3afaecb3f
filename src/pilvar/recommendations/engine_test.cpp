/*
 * Drives the recommendation engine against a real database in a temporary folder and checks the
 * rows it leaves behind. The tests fill an Inventory with drives, scans, files, duplicate groups
 * and cloud assets, call generate(), then read the stored rows back by kind. State lives in the
 * database, so a second generate() on the same Inventory starts from the rows of the first, which
 * the rerun checks depend on. A drive without a scan session yields a recommendation of its own,
 * so tests that count a whole run either scan their drives or include those rows. The evidence
 * formatter is tested without a database.
 */
#include "pilvar/recommendations/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/test_support.h"

namespace pilvar::recommendations {
namespace {

using db::Recommendation;
using std::chrono::days;

// A fresh inventory in a temporary folder, filled through the repositories.
class Inventory {
 public:
  db::RepositoryBundle& repos() { return repos_; }

  // Identity hash, label and mount path all derive from `label`, so drives in one inventory need
  // different labels. The volume uuid is passed separately, which lets two drives share a volume;
  // capacity matters only to tests where a uuid is absent.
  std::int64_t drive(const std::string& label, const std::optional<std::string>& uuid,
                     std::int64_t capacity = 0) {
    db::Drive d;
    d.identity_hash = "id-" + label;
    d.label = label;
    d.mount_path = "/mnt/" + label;
    d.volume_uuid = uuid;
    d.total_bytes = capacity;
    return repos_.drives.upsert(d).id.value();
  }

  // A scan session whose times are the given ages; an absent completion leaves it null.
  void scan(std::int64_t drive_id, days started_ago, std::optional<days> completed_ago) {
    // Both times come from one clock reading, so the start and completion ages stay consistent
    // with each other.
    const auto now = std::chrono::system_clock::now();
    const std::int64_t id = repos_.scans.create(drive_id, "/mnt", "full").id.value();
    std::optional<std::string> completed;
    if (completed_ago) completed = iso_utc(now - *completed_ago);
    stamp_scan(id, iso_utc(now - started_ago), completed);
  }
  void stamp_scan(std::int64_t scan_id, const std::string& started,
                  const std::optional<std::string>& completed) {
    // create() is given no times, so the wanted ones are written over the stored session. The text
    // is not checked here, which lets a test plant a time that cannot be parsed.
    db_.execute("UPDATE scan_sessions SET started_at = ?, completed_at = ? WHERE id = ?", started,
                completed, scan_id);
    db_.commit();
  }

  // A file of `size` bytes directly in folder `path` (created as needed); returns its id.
  std::int64_t file(std::int64_t drive_id, const std::string& path, const std::string& name,
                    std::int64_t size) {
    // Depth is the number of slashes plus one: "Photos" gives 1, "x/y/Deep" gives 3.
    const auto depth = static_cast<std::int64_t>(std::count(path.begin(), path.end(), '/') + 1);
    const std::int64_t folder = repos_.folders.upsert(drive_id, path, ".", depth, std::nullopt);
    db::FileRow row;
    row.drive_id = drive_id;
    row.folder_id = folder;
    row.relative_path = path + "/" + name;
    row.name = name;
    row.category = "other";
    row.size_bytes = size;
    repos_.files.bulk_insert({row});
    // Must follow the insert, or the folder's totals would miss the new file.
    repos_.folders.recompute_stats(drive_id);  // commits
    // The id is looked up by drive and relative path, so a test should not reuse a name within one
    // folder of a drive.
    db::Statement st = db_.prepare("SELECT id FROM files WHERE drive_id = ? AND relative_path = ?");
    st.bind_all(drive_id, row.relative_path);
    st.step();
    return st.get_int(0);
  }

  // Gives every member the same size and passes the first id separately as the last argument, so
  // `ids` must not be empty. All groups share the hash text "h"; tests that expect two groups
  // therefore also show that equal hashes do not merge them.
  void duplicate_group(const std::vector<std::int64_t>& ids, std::int64_t size,
                       const std::string& level = "exact") {
    repos_.duplicates.create_group(level, "h", ids, std::vector<std::int64_t>(ids.size(), size),
                                   ids.front());
    db_.commit();
  }

  // The provider is fixed, so assets are told apart by `remote_id`. An absent `matched` is stored
  // as null, which is what counts as having no local copy.
  void cloud_asset(const std::string& remote_id, std::optional<std::int64_t> matched) {
    db_.execute(
        "INSERT INTO cloud_assets (provider, remote_id, matched_file_id) VALUES ('p', ?, ?)",
        remote_id, matched);
    db_.commit();
  }

  // Builds a new engine for each run, so anything that carries over between runs does so through
  // the database.
  RecommendationReport generate() { return RecommendationEngine(repos_).generate(); }

  // Returns rows whatever their status, dismissed ones included; without a kind, rows of all kinds
  // come back. Ordering by id gives the order in which new rows were written, which the
  // largest-first test relies on.
  std::vector<Recommendation> all(const std::string& kind = "") {
    db::Statement st =
        db_.prepare("SELECT * FROM recommendations WHERE ? = '' OR kind = ? ORDER BY id");
    st.bind_all(kind, kind);
    std::vector<Recommendation> out;
    while (st.step()) out.push_back(Recommendation::from_row(st));
    return out;
  }
  std::vector<std::string> titles(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& r : all(kind)) out.push_back(r.title);
    return out;
  }

 private:
  // The declaration order matters: the database needs the folder's path and the repositories need
  // the database. Destruction runs in reverse, so the database closes before its folder object
  // goes away.
  db::test::TempDir dir_;
  db::Database db_{dir_.path() / "pilvar.db"};
  db::RepositoryBundle repos_{db_};
};

TEST(EvidenceText, SpacedSeparatorsAndAsciiEscapes) {
  // "drive" comes out before "days", which sorted keys would reverse; the members keep their
  // insertion order.
  EXPECT_EQ(evidence_text({{"drive", "Photos"}, {"days", 45}}),
            R"({"drive": "Photos", "days": 45})");
  // U+00E9 fits one escape. U+1F600 does not fit in 16 bits and becomes a surrogate pair: 0x1F600
  // - 0x10000 = 0xF600, whose upper ten bits give d83d and lower ten de00. The expected text is a
  // raw literal, so its backslashes are real characters.
  EXPECT_EQ(evidence_text({{"path", "Caf\xc3\xa9 \"x\" \xf0\x9f\x98\x80"}}),
            R"({"path": "Caf\u00e9 \"x\" \ud83d\ude00"})");
  // A folder name that is not valid UTF-8 must not stop the run.
  EXPECT_EQ(evidence_text({{"path", "a\xff"}}), R"({"path": "a\ufffd"})");
  // object() is spelled out because a default-constructed JSON value is null and would not print
  // as braces.
  EXPECT_EQ(evidence_text(nlohmann::ordered_json::object()), "{}");
}

// Pins the limit as exclusive: exactly DUPLICATE_WARNING_BYTES is still "info", one byte more is
// "warning". Two copies of which one is kept leave one file size to reclaim, and 1000000000 / 1024
// / 1024 = 953.7 for both cases.
TEST(DuplicateRecommendation, SeverityTurnsToWarningAboveOneGigabyte) {
  struct Case {
    std::int64_t size;
    const char* severity;
    const char* human;
  };
  for (const Case c :
       {Case{1000000000, "info", "953.7 MB"}, Case{1000000001, "warning", "953.7 MB"}}) {
    Inventory inv;
    const std::int64_t d = inv.drive("Disk", "U1");
    inv.scan(d, days{0}, days{0});
    inv.duplicate_group({inv.file(d, "a", "x", c.size), inv.file(d, "b", "x", c.size)}, c.size);
    inv.generate();
    const auto recs = inv.all("exact_duplicate");
    // Asserted rather than expected, since the next line indexes the first row.
    ASSERT_EQ(recs.size(), 1u) << c.size;
    const Recommendation& r = recs[0];
    EXPECT_EQ(r.severity, c.severity);
    EXPECT_EQ(r.title, std::string("Reclaim ") + c.human + " from duplicate files");
    EXPECT_EQ(r.detail, std::string("1 duplicate groups containing 2 files were found. Keeping "
                                    "one copy of each would free about ") +
                            c.human + ".");
    EXPECT_EQ(r.evidence_json,
              "{\"groups\": 1, \"reclaimable\": " + std::to_string(c.size) + ", \"files\": 2}");
    EXPECT_TRUE(r.requires_approval);
    EXPECT_EQ(r.status, "open");
    EXPECT_EQ(r.dedupe_key, "exact_duplicate:global");
    EXPECT_FALSE(r.related_drive_id.has_value());
  }
}

TEST(DuplicateRecommendation, UsesLiveGroupsOfEveryTierOnly) {
  Inventory inv;
  const std::int64_t d = inv.drive("Disk", "U1");
  inv.scan(d, days{0}, days{0});
  // One member moved away: the group is gone. Two empty files: nothing to reclaim.
  const std::int64_t gone = inv.file(d, "a", "gone", 500);
  // The group is created while both files are present and loses a member afterwards, so a stored
  // group with a single remaining file is what the engine meets.
  inv.duplicate_group({inv.file(d, "b", "gone", 500), gone}, 500);
  inv.repos().files.mark_gone(gone);
  inv.duplicate_group({inv.file(d, "a", "e", 0), inv.file(d, "b", "e", 0)}, 0);
  inv.repos().db.commit();
  inv.generate();
  EXPECT_TRUE(inv.all("exact_duplicate").empty());

  // A live similar group counts although the kind is named after exact duplicates; the
  // empty pair is still a live group, it just adds nothing to reclaim.
  inv.duplicate_group(
      {inv.file(d, "a", "s", 10), inv.file(d, "b", "s", 10), inv.file(d, "c", "s", 10)}, 10,
      "similar");
  inv.generate();
  ASSERT_EQ(inv.all("exact_duplicate").size(), 1u);
  // The zero-byte pair adds 2 files and 0 bytes, the similar trio 3 files and (3 - 1) * 10 = 20
  // bytes. The group with the departed member adds nothing to any figure.
  EXPECT_EQ(inv.all("exact_duplicate")[0].evidence_json,
            R"({"groups": 2, "reclaimable": 20, "files": 5})");
}

TEST(StaleScanRecommendation, DatesEachDriveByItsNewestScanRow) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::optional<int>>> scans;  // (started, completed) days ago
    std::optional<std::string> title;
    std::optional<std::string> evidence;
  };
  // The age runs from completion when there is one: started 40 and completed 31 days ago reads as
  // 31. Without a completion the start counts, as in the 45-day case. The 29- and 31-day cases lie
  // on either side of STALE_SCAN_DAYS.
  const std::vector<Case> cases = {
      {"never scanned", {}, "'Disk' has never been scanned", R"({"drive": "Disk"})"},
      {"31 days",
       {{40, 31}},
       "'Disk' hasn't been scanned in 31 days",
       R"({"drive": "Disk", "days": 31})"},
      {"29 days", {{29, 29}}, std::nullopt, std::nullopt},
      {"failed at start",
       {{45, std::nullopt}},
       "'Disk' hasn't been scanned in 45 days",
       R"({"drive": "Disk", "days": 45})"},
      // The highest id decides, even when an earlier row is more recent.
      {"newest row is old",
       {{1, 1}, {60, 60}},
       "'Disk' hasn't been scanned in 60 days",
       R"({"drive": "Disk", "days": 60})"},
      {"newest row is recent", {{60, 60}, {1, 1}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Inventory inv;
    const std::int64_t d = inv.drive("Disk", "U1");
    for (const auto& [started, completed] : c.scans) {
      std::optional<days> done;
      if (completed) done = days{*completed};
      inv.scan(d, days{started}, done);
    }
    // The inventory holds one drive and no files, groups or cloud assets, so the total of the run
    // can only come from the stale-scan check.
    EXPECT_EQ(inv.generate().generated, c.title ? 1 : 0) << c.name;
    const auto recs = inv.all("stale_scan");
    ASSERT_EQ(recs.size(), c.title ? 1u : 0u) << c.name;
    if (!c.title) continue;
    EXPECT_EQ(recs[0].title, *c.title) << c.name;
    EXPECT_EQ(recs[0].evidence_json, *c.evidence) << c.name;
    EXPECT_EQ(recs[0].severity, "info");
    EXPECT_EQ(recs[0].related_drive_id, d);
    EXPECT_EQ(recs[0].dedupe_key, "stale_scan:" + std::to_string(d));
    EXPECT_FALSE(recs[0].requires_approval);
    EXPECT_EQ(recs[0].detail, c.scans.empty()
                                  ? "Run a scan to add this drive to your inventory."
                                  : "A rescan keeps the inventory current and catches new files.");
  }
}

TEST(StaleScanRecommendation, UnreadableTimeSkipsTheDriveAndLabelsAreEscapedInEvidence) {
  Inventory inv;
  const std::int64_t bad = inv.drive("Bad", "U1");
  const std::int64_t id = inv.repos().scans.create(bad, "/mnt", "full").id.value();
  // This drive has a session, so it does not count as never scanned, yet its age cannot be
  // computed. It must drop out without stopping the run, which still has to report the second
  // drive.
  inv.stamp_scan(id, "yesterday", std::nullopt);
  inv.drive("Caf\xc3\xa9", "U2");
  inv.generate();
  const auto recs = inv.all("stale_scan");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].title, "'Caf\xc3\xa9' has never been scanned");
  EXPECT_EQ(recs[0].evidence_json, R"({"drive": "Caf\u00e9"})");
}

// Photos lies on two drives of volume U1 only and is reported once, with the sizes of both added:
// 512 + 512 = 1024 bytes, shown as 1.0 KB. Music lies on U1 and U2 and is left out.
TEST(MissingBackupRecommendation, ComparesFolderPathsAcrossVolumes) {
  Inventory inv;
  const std::int64_t a = inv.drive("A", "U1");
  const std::int64_t a2 = inv.drive("A2", "U1");  // a second location on the same volume
  const std::int64_t b = inv.drive("B", "U2");
  for (std::int64_t d : {a, a2, b}) inv.scan(d, days{0}, days{0});
  inv.file(a, "Photos", "p1", 512);
  inv.file(a2, "Photos", "p2", 512);
  inv.file(a, "Music", "m", 100);
  inv.file(b, "Music", "m", 100);
  inv.file(b, "x/y/Deep", "d", 5000);                             // depth 3: not a top folder
  inv.repos().files.mark_gone(inv.file(b, "Emptied", "e", 700));  // no present file left
  inv.repos().db.commit();
  // file() had already counted the file that was then marked gone, so the totals of this drive are
  // computed again.
  inv.repos().folders.recompute_stats(b);
  inv.generate();
  auto recs = inv.all("missing_backup");
  std::vector<std::string> keys;
  for (const auto& r : recs) keys.push_back(r.dedupe_key.value_or(""));
  // x and x/y hold no files of their own; the drive roots were never recorded here.
  EXPECT_EQ(keys, std::vector<std::string>{"missing_backup:Photos"});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].title, "Folder 'Photos' exists on only one drive");
  EXPECT_EQ(recs[0].detail,
            "About 1.0 KB in 'Photos' has no copy on any other scanned drive. Consider backing "
            "it up.");
  EXPECT_EQ(recs[0].evidence_json, R"({"path": "Photos", "bytes": 1024})");
  EXPECT_EQ(recs[0].severity, "warning");
  EXPECT_FALSE(recs[0].related_drive_id.has_value());

  // One byte under another file name is enough to end the recommendation, because folders are
  // compared by path and not by content.
  inv.file(b, "Photos", "p3", 1);  // now on a second volume
  inv.generate();
  EXPECT_TRUE(inv.all("missing_backup").empty());
}

TEST(MissingBackupRecommendation, NeedsTwoVolumesAndFallsBackToCapacity) {
  struct Case {
    const char* name;
    std::optional<std::string> uuid_a, uuid_b;
    std::int64_t cap_a, cap_b;
    bool expected;
  };
  // Capacity identifies a volume that has no uuid: 500 and 500 count as one volume, 500 and 600 as
  // two. With neither uuid nor capacity a drive adds no volume, leaving just one to compare. A
  // uuid and a capacity stay distinct keys even when both drives hold 500 bytes.
  for (const Case& c : {Case{"one volume", "U1", "U1", 0, 0, false},
                        Case{"equal capacities", std::nullopt, "", 500, 500, false},
                        Case{"distinct capacities", std::nullopt, std::nullopt, 500, 600, true},
                        Case{"one drive without any key", "U1", std::nullopt, 0, 0, false},
                        Case{"uuid and capacity", "U1", std::nullopt, 500, 500, true}}) {
    Inventory inv;
    const std::int64_t a = inv.drive("A", c.uuid_a, c.cap_a);
    const std::int64_t b = inv.drive("B", c.uuid_b, c.cap_b);
    inv.scan(a, days{0}, days{0});
    inv.scan(b, days{0}, days{0});
    inv.file(a, "Docs", "d", 10);
    inv.generate();
    EXPECT_EQ(inv.all("missing_backup").size(), c.expected ? 1u : 0u) << c.name;
  }
}

TEST(MissingBackupRecommendation, AtMostTwentyLargestFirst) {
  Inventory inv;
  const std::int64_t a = inv.drive("A", "U1");
  const std::int64_t b = inv.drive("B", "U2");
  inv.scan(a, days{0}, days{0});
  inv.scan(b, days{0}, days{0});
  std::vector<std::string> expected;
  // Sizes fall from 25000 to 1000, so the twenty expected folders are F25 down to F6.
  for (int i = 25; i >= 1; --i) {
    const std::string path = "F" + std::to_string(i);
    inv.file(a, path, "f", i * 1000);
    if (expected.size() < 20) expected.push_back(path);
  }
  inv.file(a, "Zero", "z", 0);  // files but no bytes
  EXPECT_EQ(inv.generate().generated, 20);
  std::vector<std::string> paths;
  // 15 is the length of "missing_backup:", so what remains is the folder path.
  for (const auto& r : inv.all("missing_backup")) paths.push_back(r.dedupe_key->substr(15));
  EXPECT_EQ(paths, expected);
}

TEST(CloudRecommendation, CountsUnmatchedAssets) {
  Inventory inv;
  const std::int64_t d = inv.drive("Disk", "U1");
  inv.scan(d, days{0}, days{0});
  const std::int64_t f = inv.file(d, "a", "x", 1);
  inv.generate();
  EXPECT_TRUE(inv.all("cloud_mismatch").empty());
  // A matched asset alone must not produce a recommendation; the two added below are the ones
  // counted.
  inv.cloud_asset("r1", f);
  inv.generate();
  EXPECT_TRUE(inv.all("cloud_mismatch").empty());
  inv.cloud_asset("r2", std::nullopt);
  inv.cloud_asset("r3", std::nullopt);
  inv.generate();
  const auto recs = inv.all("cloud_mismatch");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].title, "2 cloud assets have no local match");
  EXPECT_EQ(recs[0].evidence_json, R"({"unmatched": 2})");
  EXPECT_EQ(recs[0].dedupe_key, "cloud_mismatch:global");
}

TEST(Generate, RerunsUpsertAndKeepDismissedOnesDismissed) {
  Inventory inv;
  const std::int64_t d = inv.drive("Disk", "U1");
  const std::int64_t never = inv.drive("Never", "U2");
  inv.duplicate_group({inv.file(d, "a", "x", 100), inv.file(d, "b", "x", 100)}, 100);
  inv.cloud_asset("r1", std::nullopt);

  // Duplicate, two never-scanned drives (one of them holds files), two single-volume
  // folders, cloud.
  EXPECT_EQ(inv.generate().generated, 6);
  const auto first = inv.all();
  ASSERT_EQ(first.size(), 6u);
  // The same six again, and still six rows in total: a rerun replaces the open rows and does not
  // add to them.
  EXPECT_EQ(inv.generate().generated, 6);
  EXPECT_EQ(inv.all().size(), 6u);

  // Kept as a copy from before the dismissal, so that id and creation time can be compared after
  // the next run.
  const auto dup = inv.all("exact_duplicate").at(0);
  inv.repos().recommendations.set_status(dup.id.value(), "dismissed");
  // Raises the reclaimable bytes from 100 to 3100, shown as 3.0 KB, so refreshed texts can be told
  // from old ones.
  inv.duplicate_group({inv.file(d, "c", "y", 3000), inv.file(d, "d", "y", 3000)}, 3000);
  inv.scan(never, days{0}, days{0});  // no longer stale: its open recommendation goes
  inv.generate();

  const auto dups = inv.all("exact_duplicate");
  ASSERT_EQ(dups.size(), 1u);
  // The same id and creation time show that the dismissed row was updated in place, not deleted
  // and written anew.
  EXPECT_EQ(dups[0].id, dup.id);
  EXPECT_EQ(dups[0].status, "dismissed");
  EXPECT_EQ(dups[0].created_at, dup.created_at);
  EXPECT_EQ(dups[0].title, "Reclaim 3.0 KB from duplicate files");
  EXPECT_EQ(dups[0].evidence_json, R"({"groups": 2, "reclaimable": 3100, "files": 4})");
  EXPECT_EQ(inv.titles("stale_scan"), std::vector<std::string>{"'Disk' has never been scanned"});
  // Seven rows remain: the dismissed duplicate, one stale drive, folders a to d and the cloud
  // item. All but the first are open.
  EXPECT_EQ(inv.repos().recommendations.count_open(),
            static_cast<std::int64_t>(inv.all().size()) - 1);
}

}  // namespace
}  // namespace pilvar::recommendations

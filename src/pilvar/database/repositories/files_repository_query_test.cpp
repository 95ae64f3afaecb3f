// FileRepository's browsing, statistics and candidate-set reads over a small inventory.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pilvar/database/repositories/files_repository.h"
#include "pilvar/database/repositories/media_repository.h"
#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

using Names = std::set<std::string>;

// Checks the repository's read side against twelve files on two drives, with expected names,
// orders and totals worked out by hand from that set. The constructor inserts the files through
// put, which also flags one absent, and keeps the ids that later assertions need. Each test then
// calls the repository and reduces the returned rows with names, ordered or keys, depending on
// whether membership, order or column layout is under test. Tests that need volume or extra state
// add their own rows, hashes or media records on top. Expected values therefore depend on the
// fixture's sizes, times and insertion order, so changing one file there can affect several tests.
class FileQueryTest : public test::RepoTest {
 protected:
  // Runs after the member initialisers, so repo_ is already usable when put is called.
  FileQueryTest() {
    a_ = add_drive("Alpha", "/mnt/a");
    b_ = add_drive("Beta", "/mnt/b");
    // Insertion order matters here, because equal sizes and times are settled by ascending id.
    // This file must precede Photo.JPG (both 500 bytes), and doc.pdf must precede clip.mov (both
    // 300) and song.mp3 (both time 30).
    photo_ = put(a_, "photo 50.jpg", "image", 500, 10.0);
    put(a_, "doc.pdf", "document", 300, 30.0);
    put(a_, "song.mp3", "audio", 200, 30.0);
    put(a_, "arch.zip", "archive", 100, 5.0);
    put(a_, "thing.bin", "other", 50, 1.0);
    // A null category belongs to neither media nor assets, yet the file still counts in totals and
    // in unfiltered pages.
    put(a_, "nocat", std::nullopt, 40, 2.0);
    // The zero-byte file separates reads that demand a size above 0 from those that list every
    // present file. Its literal % also gives the wildcard searches something to hit.
    put(a_, "50%off.txt", "document", 0, 3.0);
    put(a_, "ends50", "other", 7, 4.0);
    // The absent file is the largest and the newest of all, so a read that forgot the presence
    // test would show it at the top of either sort order.
    gone_ = put(a_, "gone.jpg", "image", 1000, 99.0, false);
    // Beta's files carry scan 2 and Alpha's scan 1, which lets the scan filter tell them apart.
    bphoto_ = put(b_, "Photo.JPG", "image", 500, 20.0, true, 2);
    put(b_, "clip.mov", "video", 300, 40.0, true, 2);
    // Repository writes stay in the connection's open transaction, so one commit covers the whole
    // fixture.
    db().commit();
  }

  // Inserts one file and returns its id. The path is built from the name, so a name must be unique
  // within its drive; a repeated one would update the earlier row instead of adding another.
  std::int64_t put(std::int64_t drive, const std::string& name,
                   const std::optional<std::string>& category, std::int64_t size, double mtime,
                   bool present = true, std::int64_t scan = 1) {
    FileRow r;
    r.drive_id = drive;
    r.relative_path = "d/" + name;
    r.name = name;
    r.category = category;
    r.size_bytes = size;
    r.mtime = mtime;
    r.scan_id = scan;
    repo_.bulk_insert({r});
    // bulk_insert returns no ids, so the new one is looked up by path. The signatures cover absent
    // rows too.
    const auto id = repo_.existing_signatures(drive).find(r.relative_path)->id;
    // FileRow has no presence field, so an absent file is inserted first and flagged afterwards.
    if (!present) repo_.mark_gone(id);
    return id;
  }

  // Collects one text column as a set, for checks where order does not matter. Present names in
  // the fixture are all distinct, so nothing is lost by collapsing. A null value under the key
  // would make the conversion throw.
  static Names names(const std::vector<Row>& rows, const char* key = "name") {
    Names out;
    for (const Row& r : rows) out.insert(r[key].get<std::string>());
    return out;
  }
  // Keeps the order of the rows, for checks of sorting and paging.
  static std::vector<std::string> ordered(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r["name"].get<std::string>());
    return out;
  }
  // Lists the keys in the row's own order, so the tests fix the column order of a result as well
  // as its names.
  static std::vector<std::string> keys(const Row& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.items()) out.push_back(k);
    return out;
  }

  // Declared before the ids, and built on the connection that the base class provides.
  FileRepository repo_{db()};
  std::int64_t a_ = 0, b_ = 0, photo_ = 0, gone_ = 0, bphoto_ = 0;
};

// Runs each filter through both query and count, because the two choose their access path
// separately and must still agree on the rows.
TEST_F(FileQueryTest, FiltersSelectTheSameRowsInQueryAndCount) {
  struct Case {
    const char* what;
    FileFilters f;
    Names expected;
  };
  // The eight present files of Alpha; adding Beta's two gives the ten of the unfiltered result.
  const Names present_a = {"photo 50.jpg", "doc.pdf", "song.mp3",   "arch.zip",
                           "thing.bin",    "nocat",   "50%off.txt", "ends50"};
  Names everything = present_a;
  everything.insert({"Photo.JPG", "clip.mov"});
  // The searches cover both ways of matching a name. "50%" and "s_n" have no run of three
  // characters between wildcards, so no trigram phrase is built and LIKE alone decides. "hot%jp"
  // gives the phrase "hot", while "jp" is too short and is left to the LIKE test on the row.
  std::vector<Case> cases = {
      {"no filter", {}, everything},
      {"empty id list", {.file_ids = IdList{}}, {}},
      {"ids, absent ones dropped", {.file_ids = IdList{photo_, gone_, 999999}}, {"photo 50.jpg"}},
      {"assets",
       {.category = "assets"},
       {"doc.pdf", "arch.zip", "thing.bin", "50%off.txt", "ends50"}},
      {"media", {.category = "media"}, {"photo 50.jpg", "song.mp3", "Photo.JPG", "clip.mov"}},
      {"one category", {.category = "video"}, {"clip.mov"}},
      {"empty category is no filter", {.category = ""}, everything},
      {"drive ids beat drive id", {.drive_ids = {b_}, .drive_id = a_}, {"Photo.JPG", "clip.mov"}},
      {"drive id", {.drive_id = a_}, present_a},
      {"scan", {.scan_id = 2}, {"Photo.JPG", "clip.mov"}},
      {"search ignores ASCII case", {.search = "PHOTO"}, {"photo 50.jpg", "Photo.JPG"}},
      // The user's % is a wildcard: every name with "50" matches, not only "50%...".
      {"percent is a wildcard", {.search = "50%"}, {"photo 50.jpg", "50%off.txt", "ends50"}},
      {"underscore is a wildcard", {.search = "s_n"}, {"song.mp3"}},
      {"combined", {.category = "image", .search = "photo"}, {"photo 50.jpg", "Photo.JPG"}},
      // Three characters or more go through the trigram name index, with the same meaning.
      {"name index ignores case", {.search = "HOT"}, {"photo 50.jpg", "Photo.JPG"}},
      {"name index keeps wildcards", {.search = "hot%jp"}, {"photo 50.jpg", "Photo.JPG"}},
      {"name index with a literal run", {.search = "off.t"}, {"50%off.txt"}},
      {"name index misses", {.search = "zzzz"}, {}},
      {"name index of one drive", {.drive_id = b_, .search = "clip"}, {"clip.mov"}},
      {"drive ids of one drive", {.drive_ids = {b_}}, {"Photo.JPG", "clip.mov"}},
      {"drive ids of two drives", {.drive_ids = {a_, b_}}, everything},
      {"assets of one drive", {.category = "assets", .drive_id = b_}, {}},
      {"media of one scan", {.category = "media", .scan_id = 1}, {"photo 50.jpg", "song.mp3"}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all of them share the same two assertions.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names(repo_.query(c.f)), c.expected);
    // The default page limit of 1000 is far above ten rows, so the page and the count describe the
    // same complete set.
    EXPECT_EQ(repo_.count(c.f), static_cast<std::int64_t>(c.expected.size()));
  }
}

TEST_F(FileQueryTest, QueryPagesInSortOrderWithTiesByIdAndNamedKeys) {
  const auto by_size = repo_.query({});
  ASSERT_EQ(by_size.size(), 10u);
  EXPECT_EQ(keys(by_size[0]),
            (std::vector<std::string>{"file_id", "name", "relative_path", "category", "size_bytes",
                                      "mtime", "drive_id", "drive_label", "mount_path"}));
  // 500 twice (lower id first), then 300 twice.
  EXPECT_EQ(ordered(by_size), (std::vector<std::string>{
                                  "photo 50.jpg", "Photo.JPG", "doc.pdf", "clip.mov", "song.mp3",
                                  "arch.zip", "thing.bin", "nocat", "ends50", "50%off.txt"}));
  // The second 500-byte file is on Beta, so this also checks that each row is joined to its own
  // drive.
  EXPECT_EQ(by_size[1]["drive_label"], "Beta");
  EXPECT_EQ(by_size[1]["mount_path"], "/mnt/b");
  // Times run 40, 30, 30, 20. The two files at 30 come out as doc.pdf then song.mp3, by id.
  const auto by_time = repo_.query({}, "modified", 4);
  EXPECT_EQ(ordered(by_time),
            (std::vector<std::string>{"clip.mov", "doc.pdf", "song.mp3", "Photo.JPG"}));
  // Searches read the table in row order and sort afterwards: same order and ties.
  EXPECT_EQ(ordered(repo_.query({.search = "o"})),
            (std::vector<std::string>{"photo 50.jpg", "Photo.JPG", "doc.pdf", "clip.mov",
                                      "song.mp3", "nocat", "50%off.txt"}));
  // The full order by time starts clip.mov, doc.pdf, song.mp3; offset 1 skips the first and limit
  // 2 takes the next two.
  EXPECT_EQ(ordered(repo_.query({.search = "o"}, "modified", 2, 1)),
            (std::vector<std::string>{"doc.pdf", "song.mp3"}));
  // The one-drive and category pages come from their own indexes, in the same order.
  EXPECT_EQ(ordered(repo_.query({.drive_ids = {b_}}, "modified")),
            (std::vector<std::string>{"clip.mov", "Photo.JPG"}));
  EXPECT_EQ(ordered(repo_.query({.drive_id = a_}, "modified", 2)),
            (std::vector<std::string>{"doc.pdf", "song.mp3"}));
  EXPECT_EQ(ordered(repo_.query({.category = "image"}, "modified")),
            (std::vector<std::string>{"Photo.JPG", "photo 50.jpg"}));
  // Three characters are just enough for one trigram phrase, and the few candidates are far below
  // the threshold for walking an ordering index.
  EXPECT_EQ(ordered(repo_.query({.search = "pho"}, "modified")),
            (std::vector<std::string>{"Photo.JPG", "photo 50.jpg"}));
  // Offset 2 skips both 500-byte files, so the page begins at the pair of 300s.
  const auto page = repo_.query({}, "size", 3, 2);
  EXPECT_EQ(ordered(page), (std::vector<std::string>{"doc.pdf", "clip.mov", "song.mp3"}));
}

// 40,001 ids exceed SQLite's default cap of 32,766 bound parameters, so this passes only while the
// ids are written into the statement as literals.
TEST_F(FileQueryTest, IdListLargerThanTheBoundParameterLimit) {
  IdList ids(40000);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 1000000 + static_cast<std::int64_t>(i);
  // The one real id comes last, after 40,000 that match nothing, so a list cut short would give 0
  // instead of 1.
  ids.push_back(bphoto_);
  EXPECT_EQ(repo_.count({.file_ids = ids}), 1);
  EXPECT_EQ(names(repo_.query({.file_ids = ids})), Names{"Photo.JPG"});
}

TEST_F(FileQueryTest, Statistics) {
  // Alpha's present files add up to 1197 bytes and Beta's to 800. The absent 1000-byte file is
  // left out.
  EXPECT_EQ(repo_.totals(), (Row{{"files", 10}, {"bytes", 1997}}));
  const auto cats = repo_.category_breakdown();
  // Six named categories plus one group for null.
  ASSERT_EQ(cats.size(), 7u);
  EXPECT_EQ(cats[0], (Row{{"category", "image"}, {"n", 2}, {"bytes", 1000}}));
  // Document and video both total 300 bytes; the tie is settled by category name, which puts
  // document second.
  EXPECT_EQ(cats[1]["category"], "document");
  EXPECT_EQ(cats[1]["bytes"], 300);  // the 0-byte document counts with nothing
  EXPECT_EQ(cats[1]["n"], 2);
  EXPECT_TRUE(
      std::any_of(cats.begin(), cats.end(), [](const Row& r) { return r["category"].is_null(); }));
  EXPECT_EQ(repo_.category_breakdown(b_).size(), 2u);

  const auto top = repo_.top_files(std::nullopt, 3);
  EXPECT_EQ(ordered(top), (std::vector<std::string>{"photo 50.jpg", "Photo.JPG", "doc.pdf"}));
  EXPECT_EQ(keys(top[0]), (std::vector<std::string>{"name", "relative_path", "size_bytes",
                                                    "category", "drive_label", "mount_path"}));
  // With one drive given, the limit falls back to its default of 15, so both of Beta's files are
  // listed.
  EXPECT_EQ(ordered(repo_.top_files(b_)), (std::vector<std::string>{"Photo.JPG", "clip.mov"}));
}

// A name held by many rows: the page comes from an ordering index, each name tested on its
// row (the name index would fetch and sort every match); rare names go through the index.
// Both give the same rows in the same order, absent rows left out, rows not yet taken into
// the name index (fewer than a flush's worth) searchable at once.
TEST_F(FileQueryTest, CommonAndRareNamesPageTheSameWay) {
  std::vector<FileRow> rows;
  for (int i = 0; i < 20100; ++i) {  // more than one flush of the name index
    FileRow r;
    r.drive_id = a_;
    // Every 700th name gets the extra word: 0, 700 and so on up to 19600, which makes 29 files.
    r.name = "Common " + std::to_string(i) + (i % 700 == 0 ? " rare.txt" : ".txt");
    r.relative_path = "c/" + r.name;
    r.category = "document";
    // 7919 shares no factor with 20100, so the sizes are a permutation of 0 to 20099. No two of
    // these files tie, and size order is unrelated to insertion order.
    r.size_bytes = (i * 7919) % 20100;
    // The time equals the file's number, so newest first means highest number first.
    r.mtime = static_cast<double>(i);
    r.scan_id = 1;
    rows.push_back(std::move(r));
  }
  repo_.bulk_insert(rows);
  // The newest of the bulk files is made absent, so a page by time that ignored presence would be
  // shifted by one.
  const auto gone = repo_.existing_signatures(a_).find("c/Common 20099.txt")->id;
  repo_.mark_gone(gone);
  db().commit();

  // 3721 * 7919 = 29466599, one less than 1466 * 20100, so file 3721 has the largest size, 20099.
  // Doubling and tripling the number gives 20098 and 20097, hence 7442 and 11163.
  const auto page = repo_.query({.search = "COMMON"}, "size", 3, 0);
  EXPECT_EQ(ordered(page), (std::vector<std::string>{"Common 3721.txt", "Common 7442.txt",
                                                      "Common 11163.txt"}));
  // 20,100 inserted less the one marked gone.
  EXPECT_EQ(repo_.count({.search = "COMMON"}), 20099);
  // File 20099 is absent, so 20098 is the newest match and offset 1 starts the page at 20097. The
  // phrase spans the space, so it needs a number that begins with 2.
  EXPECT_EQ(ordered(repo_.query({.search = "mon 2"}, "modified", 2, 1)),
            (std::vector<std::string>{"Common 20097.txt", "Common 20096.txt"}));
  EXPECT_EQ(ordered(repo_.query({.search = "rare"}, "modified", 3)),
            (std::vector<std::string>{"Common 19600 rare.txt", "Common 18900 rare.txt",
                                      "Common 18200 rare.txt"}));
  EXPECT_EQ(repo_.count({.category = "document", .search = "rare"}), 29);
}

TEST_F(FileQueryTest, CandidateSizesAndFilesWithSize) {
  std::vector<SizeCount> sizes;
  auto all = [&](const SizeCount& c) {
    sizes.push_back(c);
    return true;
  };
  repo_.iter_candidates_by_size(1, {}, all);
  // 300 is shared by doc.pdf and clip.mov, 500 by the two photos. Both pairs span the drives,
  // which is why restricting the search to Alpha below leaves nothing.
  EXPECT_EQ(sizes, (std::vector<SizeCount>{{300, 2}, {500, 2}}));
  sizes.clear();
  // A minimum one byte above 300 drops that pair and keeps the 500s.
  repo_.iter_candidates_by_size(301, {}, all);
  EXPECT_EQ(sizes, (std::vector<SizeCount>{{500, 2}}));
  sizes.clear();
  repo_.iter_candidates_by_size(1, {a_}, all);
  EXPECT_TRUE(sizes.empty());

  EXPECT_EQ(repo_.files_with_size(500).size(), 2u);
  const auto only_b = repo_.files_with_size(500, {b_});
  ASSERT_EQ(only_b.size(), 1u);
  EXPECT_EQ(only_b[0].id, bphoto_);
  EXPECT_TRUE(repo_.files_with_size(1000).empty());  // absent
}

TEST_F(FileQueryTest, StreamsPageThroughLargeSetsAndStopWhenAsked) {
  // 1,200 sizes shared by two files each span two pages of sizes and three of files.
  const auto c = add_drive("Gamma");
  std::vector<FileRow> rows;
  for (int i = 0; i < 2400; ++i) {
    FileRow r;
    r.drive_id = c;
    r.relative_path = "bulk/" + std::to_string(i);
    r.name = std::to_string(i);
    r.category = "other";
    // Integer division gives files 0 and 1 the size 10000, files 2 and 3 the size 10001, up to
    // 11199 for the last pair.
    r.size_bytes = 10000 + i / 2;
    rows.push_back(r);
  }
  repo_.bulk_insert(rows);
  std::vector<SizeCount> sizes;
  repo_.iter_candidates_by_size(10000, {c}, [&](const SizeCount& s) {
    sizes.push_back(s);
    return true;
  });
  ASSERT_EQ(sizes.size(), 1200u);
  EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](const SizeCount& s) { return s.n == 2; }));
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end(),
                             [](auto& x, auto& y) { return x.size_bytes < y.size_bytes; }));
  EXPECT_EQ(sizes.back().size_bytes, 10000 + 1199);

  std::vector<std::int64_t> ids;
  repo_.present_for_drives({c}, [&](const FileRecord& f) {
    ids.push_back(*f.id);
    return true;
  });
  EXPECT_EQ(ids.size(), 2400u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // is_sorted accepts equal neighbours, so the set is what shows that no row was delivered twice,
  // for instance at a page boundary.
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 2400u);

  int seen = 0;
  // The callback returns false on its third call, and the stream must not call it again.
  repo_.iter_for_library({c}, {}, [&](const Row&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
  seen = 0;
  repo_.iter_for_library({}, {}, [&](const Row&) { return ++seen > 0; });
  // 2400 bulk files plus the ten present ones of the fixture; with no category list, the file
  // without a category is included.
  EXPECT_EQ(seen, 2410);
}

TEST_F(FileQueryTest, LibraryReadsMatchTheFullListing) {
  // The builder's lean reads must describe the same files as the full listing, for every
  // scope, including hashes, capture times and nulls; across pages too.
  MediaRepository media(db());
  // One file gets a capture time and another a full hash, so the comparisons below meet both null
  // and filled values.
  media.upsert(photo_, {.taken_at = "2019:07:14 12:00:00"});
  repo_.set_hashes(bphoto_, std::nullopt, "cafe");
  const auto c = add_drive("Gamma", "/mnt/c");
  std::vector<FileRow> rows;
  // 1500 rows exceed LIBRARY_PAGE (1000), so the listing has to continue past its first page.
  for (int i = 0; i < 1500; ++i) {
    FileRow r;
    r.drive_id = c;
    r.relative_path = "bulk/" + std::to_string(i) + ".raw";
    r.name = std::to_string(i) + ".raw";
    r.extension = ".raw";
    r.category = "image";
    r.size_bytes = i;
    r.mtime = i * 0.5;
    rows.push_back(r);
  }
  repo_.bulk_insert(rows);
  struct Scope {
    IdList drives;
    std::vector<std::string> categories;
  };
  for (const Scope& scope : {Scope{{}, {}}, Scope{{b_}, {}}, Scope{{a_, c}, {"image", "video"}},
                             Scope{{}, {"document"}}}) {
    std::vector<Row> full;
    repo_.iter_for_library(scope.drives, scope.categories, [&](const Row& r) {
      full.push_back(r);
      return true;
    });
    std::vector<LibraryCandidate> lean;
    repo_.library_candidates(scope.drives, scope.categories, [&](LibraryCandidate& r) {
      // The record is passed by mutable reference and may be moved from; the full listing hands
      // out const rows, which are copied.
      lean.push_back(std::move(r));
      return true;
    });
    // Equal lengths are required before the loop indexes both lists by the same position.
    ASSERT_EQ(lean.size(), full.size());
    IdList ids;
    for (std::size_t i = 0; i < full.size(); ++i) {
      const Row& f = full[i];
      const LibraryCandidate& l = lean[i];
      EXPECT_EQ(l.id, f["file_id"].get<std::int64_t>());
      EXPECT_EQ(l.relative_path, f["relative_path"].get<std::string>());
      EXPECT_EQ(l.size_bytes, f["size_bytes"].get<std::int64_t>());
      EXPECT_EQ(l.mtime, f["mtime"].is_null() ? std::nullopt : std::optional<double>(f["mtime"].get<double>()));
      EXPECT_EQ(l.full_hash, f["full_hash"].is_null() ? std::nullopt : std::optional<std::string>(f["full_hash"]));
      // The full listing has no drive id column, so the value is checked against the stored
      // record.
      EXPECT_EQ(repo_.get(l.id)->drive_id, l.drive_id);
      ids.push_back(l.id);
    }
    // Asked in any order, with repeats and an unknown id: each file once, ascending.
    std::reverse(ids.begin(), ids.end());
    // After the reversal the front is the highest id, so the repeat arrives far from its first
    // occurrence.
    if (!ids.empty()) ids.push_back(ids.front());
    ids.push_back(424242);
    const std::vector<LibraryFileFacts> facts = repo_.library_facts(ids);
    ASSERT_EQ(facts.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
      const Row& f = full[i];
      EXPECT_EQ(facts[i].id, f["file_id"].get<std::int64_t>());
      EXPECT_EQ(facts[i].name, f["name"].get<std::string>());
      // library_facts returns an empty string where the listing has null, so null is mapped before
      // comparing. The capture time stays optional and keeps the difference.
      EXPECT_EQ(facts[i].extension, f["extension"].is_null() ? "" : f["extension"].get<std::string>());
      EXPECT_EQ(facts[i].category, f["category"].is_null() ? "" : f["category"].get<std::string>());
      EXPECT_EQ(facts[i].taken_at,
                f["taken_at"].is_null() ? std::nullopt : std::optional<std::string>(f["taken_at"]));
    }
  }
  EXPECT_EQ(repo_.library_facts({photo_})[0].taken_at, "2019:07:14 12:00:00");
  EXPECT_EQ(repo_.library_facts({gone_}).size(), 1u);  // absent files are described too
  EXPECT_TRUE(repo_.library_facts({}).empty());
}

TEST_F(FileQueryTest, EngineSets) {
  EXPECT_TRUE(repo_.present_for_drives(IdList{}).empty());  // never "all drives"
  EXPECT_EQ(repo_.present_for_drives({b_}).size(), 2u);

  const auto non_media = repo_.non_media_present();
  // nocat is left out for its null category and 50%off.txt for its zero size. Beta holds just an
  // image and a video, so its list is empty.
  EXPECT_EQ(names(non_media), (Names{"doc.pdf", "arch.zip", "thing.bin", "ends50"}));
  EXPECT_EQ(keys(non_media[0]),
            (std::vector<std::string>{"file_id", "name", "relative_path", "extension", "size_bytes",
                                      "full_hash", "mount_path"}));
  EXPECT_TRUE(repo_.non_media_present({b_}).empty());

  // The record is copied out before the temporary vector is destroyed at the end of the statement.
  const auto arch = *repo_.files_with_size(100).begin();
  repo_.set_hashes(*arch.id, std::nullopt, "h1");
  repo_.set_verified(*arch.id, "2024-02-01T00:00:00+00:00");
  repo_.set_hashes(photo_, std::nullopt, "h2");
  repo_.set_verified(photo_, "2024-01-01T00:00:00+00:00");
  const auto integ = repo_.present_for_integrity({a_});
  // Six of Alpha's eight files were never verified and take positions 0 to 5. The photo, verified
  // a month before the archive, follows at 6 and the archive at 7.
  ASSERT_EQ(integ.size(), 8u);
  EXPECT_EQ(integ[6]["file_id"], photo_);  // oldest verification after the never-verified
  EXPECT_EQ(integ[7]["file_id"], *arch.id);
  EXPECT_EQ(keys(integ[0]),
            (std::vector<std::string>{"file_id", "name", "relative_path", "mtime", "size_bytes",
                                      "full_hash", "drive_label", "mount_path", "drive_id"}));
  EXPECT_EQ(repo_.baseline_count(), 2);
  // The baseline counts present files alone, so the photo's hash and verification time stop
  // counting while it is gone. It is restored because the reads below expect it.
  repo_.mark_gone(photo_);
  EXPECT_EQ(repo_.baseline_count(), 1);
  repo_.mark_present(photo_);

  MediaRepository media(db());
  media.upsert(photo_, {.taken_at = "2019:07:14 12:00:00"});
  const auto need = repo_.media_needing_metadata();
  // The photo now has a media row without a perceptual hash, which is enough to be left out.
  // Photo.JPG has no row at all, and gone.jpg is absent.
  ASSERT_EQ(need.size(), 1u);
  EXPECT_EQ(need[0].id, bphoto_);
  EXPECT_TRUE(repo_.media_needing_metadata(0).empty());
  // A row with a hash but no grey picture beside it (analysed before pictures were kept)
  // is read again, until its picture is there.
  media.upsert(photo_, {.taken_at = "2019:07:14 12:00:00", .perceptual_hash = "00ff00ff00ff00ff"});
  ASSERT_EQ(repo_.media_needing_metadata().size(), 2u);
  EXPECT_EQ(repo_.media_needing_metadata()[0].id, photo_);
  media.upsert_fingerprint(photo_, std::string(256, '\0'));
  // With the picture stored the photo drops out again, leaving Photo.JPG, which still has no media
  // row.
  ASSERT_EQ(repo_.media_needing_metadata().size(), 1u);

  std::vector<Row> lib;
  repo_.iter_for_library({}, {"image", "video"}, [&](const Row& r) {
    lib.push_back(r);
    return true;
  });
  EXPECT_EQ(ordered(lib), (std::vector<std::string>{"photo 50.jpg", "Photo.JPG", "clip.mov"}));
  EXPECT_EQ(lib[0]["taken_at"], "2019:07:14 12:00:00");
  // A file without a media row is still listed, with a null capture time.
  EXPECT_TRUE(lib[1]["taken_at"].is_null());
  EXPECT_EQ(keys(lib[0]),
            (std::vector<std::string>{"file_id", "relative_path", "name", "extension", "category",
                                      "size_bytes", "mtime", "full_hash", "quick_hash",
                                      "mount_path", "drive_label", "taken_at"}));

  // The absent and the unknown id are dropped and the repeated one yields a single row. The result
  // is in ascending id order, so the photo comes first although it was asked for after Photo.JPG.
  const auto act = repo_.for_action({bphoto_, gone_, photo_, 424242, photo_});
  ASSERT_EQ(act.size(), 2u);
  EXPECT_EQ(act[0]["file_id"], photo_);
  EXPECT_EQ(act[1]["drive_label"], "Beta");
  EXPECT_EQ(keys(act[0]),
            (std::vector<std::string>{"file_id", "drive_id", "relative_path", "name", "extension",
                                      "category", "size_bytes", "mtime", "ctime", "full_hash",
                                      "drive_label", "mount_path"}));
  EXPECT_TRUE(repo_.for_action({}).empty());
}

}  // namespace
}  // namespace pilvar::db

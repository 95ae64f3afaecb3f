#include <zip.h>

#include "pilvar/duplicates/engine_test_fixture.h"
#include "pilvar/util/hashing.h"

namespace pilvar::duplicates::test {
namespace {

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

class SimilarTest : public EngineTest {
 protected:
  // An image row (no file on disk: the similar tier reads none) with a perceptual hash.
  std::int64_t image(std::uint64_t phash, std::int64_t size) {
    const auto id =
        add_file(drive_, "img" + std::to_string(++count_) + ".jpg",
                 std::string(static_cast<std::size_t>(size), 'i'), "image", std::nullopt, false);
    add_phash(id, hex(phash));
    return id;
  }

  std::int64_t drive_ = add_drive("D", tree() / "d");
  int count_ = 0;
};

TEST_F(SimilarTest, ThresholdIsInclusive) {
  const auto seed = image(0, 100);
  const auto at10 = image(0x3FF, 101);     // 10 bits apart
  const auto at11 = image(0x7FF000, 102);  // 11 bits apart from the seed
  (void)at11;
  const DuplicateReport r = detect();
  EXPECT_EQ(r.similar_groups, 1);
  // The largest member is the primary; the hash value is the seed's text.
  EXPECT_EQ(groups(), (std::vector<Group>{{"similar", hex(0), {at10, seed}}}));
  EXPECT_EQ(r.reclaimable_bytes, 100);
}

TEST_F(SimilarTest, GroupingIsGreedyAndNotTransitive) {
  const std::uint64_t a = 0, b = 0x3FF, c = 0x7FF0, d = 0x7FF0 | (1ull << 40);
  // d(A,B) = 10, d(B,C) = 9, d(A,C) = 11, d(C,D) = 1.
  const auto ia = image(a, 10), ib = image(b, 10);
  const auto ic = image(c, 10);
  EXPECT_EQ(detect().similar_groups, 1);
  EXPECT_EQ(groups(), (std::vector<Group>{{"similar", hex(a), {ia, ib}}}));

  // C, left out, can still seed a group with a later image.
  const auto id = image(d, 20);
  EXPECT_EQ(detect().similar_groups, 2);
  EXPECT_EQ(groups(),
            (std::vector<Group>{{"similar", hex(a), {ia, ib}}, {"similar", hex(c), {id, ic}}}));
}

TEST_F(SimilarTest, MembersAreAllWithinTheThresholdOfOneAnother) {
  // A star: every spoke is 6 bits from the centre and 12 from every other spoke. Matching
  // against the seed alone put all of them in one group; only the centre and one spoke
  // are within the threshold of each other.
  const auto centre = image(0, 10);
  std::vector<std::int64_t> spokes;
  for (int k = 0; k < 5; ++k) spokes.push_back(image(std::uint64_t{0x3F} << (6 * k), 10));
  EXPECT_EQ(detect().similar_groups, 1);
  EXPECT_EQ(groups(), (std::vector<Group>{{"similar", hex(0), {centre, spokes[0]}}}));
}

TEST_F(SimilarTest, NearestCandidatesJoinTheSeedFirst) {
  // X is within the threshold of the seed S but far from A and A2, which are close to S
  // and to each other. Taken in list order X would join first and shut both out.
  const auto s = image(0, 10);
  const auto x = image(0x1FF, 10);                  // 9 from S
  const auto a = image(std::uint64_t{7} << 20, 10);  // 3 from S, 12 from X
  const auto a2 = image(std::uint64_t{15} << 20, 10);  // 4 from S, 1 from A
  (void)x;
  EXPECT_EQ(detect().similar_groups, 1);
  EXPECT_EQ(groups(), (std::vector<Group>{{"similar", hex(0), {s, a, a2}}}));
}

TEST_F(SimilarTest, EqualSizesKeepListOrder) {
  const auto small = image(0x1, 5);
  const auto big_first = image(0x3, 9);
  const auto big_second = image(0x7, 9);
  detect();
  EXPECT_EQ(groups()[0].members, (std::vector<std::int64_t>{big_first, big_second, small}));
}

TEST_F(SimilarTest, ByteIdenticalImagesBelongToTheExactTier) {
  const auto copy1 = add_file(drive_, "p/one.jpg", "identical pixels", "image");
  const auto copy2 = add_file(drive_, "q/two.jpg", "identical pixels", "image");
  add_phash(copy1, hex(0xF0));
  add_phash(copy2, hex(0xF0));
  const auto near = image(0xF1, 50);
  DuplicateReport r = detect();
  EXPECT_EQ(r.exact_groups, 1);
  EXPECT_EQ(r.similar_groups, 0);  // the copies are excluded; `near` has no partner left

  const auto near2 = image(0xF3, 60);
  r = detect();
  EXPECT_EQ(r.similar_groups, 1);
  EXPECT_EQ(groups("similar")[0].members, (std::vector<std::int64_t>{near2, near}));

  // A run stopped before the exact stage hashed anything cannot exclude them.
  r = detect({}, {}, [] { return true; });
  EXPECT_EQ(r.exact_groups, 0);
  EXPECT_EQ(r.similar_groups, 1);
  EXPECT_EQ(groups("similar")[0].members.size(), 4u);
  EXPECT_EQ(r.reclaimable_bytes, 16 + 16 + 50);  // live total: all but the largest member
}

class AssetTest : public EngineTest {
 protected:
  std::int64_t doc(const std::string& rel, const std::string& content) {
    return add_file(drive_, rel, content, "document");
  }

  std::string docx(const std::string& body, const std::string& stamp) {
    const fs::path tmp = dir_.path() / "build.zip";
    int err = 0;
    zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    const std::string core = "<core>" + stamp + "</core>";
    zip_file_add(z, "word/document.xml", zip_source_buffer(z, body.data(), body.size(), 0), 0);
    zip_file_add(z, "docProps/core.xml", zip_source_buffer(z, core.data(), core.size(), 0), 0);
    EXPECT_EQ(zip_close(z), 0);
    std::ifstream in(tmp, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  std::int64_t drive_ = add_drive("D", tree() / "d");
};

TEST_F(AssetTest, LineEndingsAndResavedDocumentsGroup) {
  const auto lf = doc("notes/Report.txt", "line one\nline two\n");
  const auto crlf = doc("Report (1).txt", "line one  \r\nline two\r\n");
  doc("Reports.txt", "line one\nline two\n");  // another stem: never compared
  const auto w1 = doc("a/Minutes copy.docx", docx("<p>agreed</p>", "2021"));
  const auto w2 = doc("Minutes.docx", docx("<p>agreed</p>", "2024"));
  doc("Minutes 2.docx", docx("<p>rejected</p>", "2024"));
  const auto fake = doc("Minutes 3.docx", "not an archive");

  const DuplicateReport r = detect();
  EXPECT_EQ(r.similar_asset_groups, 2);
  const auto g = groups("similar_asset");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].members, (std::vector<std::int64_t>{crlf, lf}));  // shorter path first
  EXPECT_EQ(g[0].hash.rfind("text:", 0), 0u);
  EXPECT_EQ(g[1].members, (std::vector<std::int64_t>{w2, w1}));
  EXPECT_EQ(g[1].hash.rfind("ooxml:", 0), 0u);
  // Hashes computed for the tier are stored.
  EXPECT_EQ(stored(lf, "full_hash"), full_hash(tree() / "d/notes/Report.txt"));
  EXPECT_EQ(stored(w1, "full_hash"), full_hash(tree() / "d/a/Minutes copy.docx"));
  EXPECT_FALSE(stored(fake, "full_hash"));
}

TEST_F(AssetTest, ByteIdenticalCopiesAloneAreNotAssets) {
  doc("data.csv", "a,b\n1,2\n");
  doc("data (2).csv", "a,b\n1,2\n");
  DuplicateReport r = detect();
  EXPECT_EQ(r.exact_groups, 1);
  EXPECT_EQ(r.similar_asset_groups, 0);

  // A third copy that differs in line endings makes all three one asset group.
  doc("data_3.csv", "a,b\r\n1,2\r\n");
  r = detect();
  EXPECT_EQ(r.similar_asset_groups, 1);
  EXPECT_EQ(groups("similar_asset")[0].members.size(), 3u);
}

TEST_F(AssetTest, OnlyTheNormalisedTextDecides) {
  // Same visible characters, different inner white space: no group. A large text (read
  // twice) and its CR LF copy: one group.
  doc("w.txt", "one two\n");
  doc("w (1).txt", "one  two\n");
  std::string big;
  for (int i = 0; i < 9000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_GT(big.size(), std::size_t{64} << 10);
  const auto lf = doc("big.log", big);
  std::string crlf;
  for (char c : big) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto dos = doc("big_2.log", crlf);
  const DuplicateReport r = detect();
  EXPECT_EQ(r.similar_asset_groups, 1);
  EXPECT_EQ(groups("similar_asset")[0].members, (std::vector<std::int64_t>{lf, dos}));
}

TEST_F(AssetTest, StoredHashesAreTakenAsTheyStand) {
  // Byte-identical texts whose stored full hashes disagree (one is stale) form a group:
  // the tier compares the hashes it is given, as the exact tier does.
  const auto a = doc("same.md", "# Title\n");
  const auto b = doc("same (1).md", "# Title\n");
  db().execute("UPDATE files SET full_hash = 'stale' WHERE id = ?", b);
  db().execute("UPDATE files SET quick_hash = 'q', full_hash = 'fresh' WHERE id = ?", a);
  db().commit();
  const DuplicateReport r = detect();
  EXPECT_EQ(r.exact_groups, 0);  // the stored quick hash differs too
  EXPECT_EQ(r.similar_asset_groups, 1);
}

TEST_F(AssetTest, MissingFilesAndMediaAreLeftOut) {
  doc("x.txt", "words\n");
  add_file(drive_, "x (1).txt", "words\r\n", "document", std::nullopt, /*write=*/false);
  add_file(drive_, "pic.txt", "words\r\n", "image");  // media categories never take part
  add_file(drive_, "pic (1).txt", "words\n", "image");
  EXPECT_EQ(detect().similar_asset_groups, 0);

  // What was remembered of a document holds only while the file is there.
  doc("y.txt", "more words\n");
  doc("y (1).txt", "more words\r\n");
  doc("Plan.docx", docx("<p>plan</p>", "2021"));
  doc("Plan (1).docx", docx("<p>plan</p>", "2022"));
  EXPECT_EQ(detect().similar_asset_groups, 2);
  fs::remove(tree() / "d/y.txt");
  fs::remove(tree() / "d/Plan (1).docx");
  EXPECT_EQ(detect().similar_asset_groups, 0);
}

// Same-size texts are read whole by the exact stage, which hands their fingerprints and
// content hashes on: the results must be those of reading them again.
TEST_F(AssetTest, TextsReadForTheExactTierAreSignedFromThatRead) {
  const auto spaced = doc("t.txt", "ab \n");
  const auto dos = doc("t (1).txt", "ab\r\n");
  doc("u.txt", "xy\r\n");  // same size, another stem
  DuplicateReport r = detect();
  EXPECT_EQ(r.files_hashed, 3);
  EXPECT_EQ(r.exact_groups, 0);
  ASSERT_EQ(r.similar_asset_groups, 1);
  EXPECT_EQ(groups("similar_asset")[0].members, (std::vector<std::int64_t>{spaced, dos}));
  // Their quick hashes differ, so the asset tier stored the full hashes.
  EXPECT_EQ(stored(spaced, "full_hash"), full_hash(tree() / "d/t.txt"));
  EXPECT_EQ(stored(dos, "full_hash"), full_hash(tree() / "d/t (1).txt"));

  const auto copy = doc("t copy.txt", "ab \n");
  r = detect();
  EXPECT_EQ(r.exact_groups, 1);
  ASSERT_EQ(r.similar_asset_groups, 1);
  EXPECT_EQ(groups("similar_asset")[0].members, (std::vector<std::int64_t>{spaced, dos, copy}));
}

// A document's signature is remembered for its row's size and modification time, like its
// stored hashes: an unchanged row is not read again, a changed one is.
TEST_F(AssetTest, SignaturesAreRememberedPerSizeAndTime) {
  const auto lf = doc("Report.txt", "line one\nline two\n");
  const auto crlf = doc("Report (1).txt", "line one  \r\nline two\r\n");
  const auto w1 = doc("Minutes.docx", docx("<p>agreed</p>", "2021"));
  const auto w2 = doc("Minutes (1).docx", docx("<p>agreed</p>", "2024"));
  const auto broken = doc("Minutes (2).docx", "not an archive");
  ASSERT_EQ(detect().similar_asset_groups, 2);
  auto entries = [&] {
    db::Statement st = db().prepare("SELECT COUNT(*) FROM content_signatures");
    st.step();
    return st.get_int(0);
  };
  EXPECT_EQ(entries(), 5);


  // New bytes of the same size under an unchanged row: the remembered signature stands.
  std::ofstream(tree() / "d/Report (1).txt", std::ios::binary) << "LINE ONE  \r\nLINE TWO\r\n";
  EXPECT_EQ(detect().similar_asset_groups, 2);

  // An entry is used only for the size and time it was made for.
  struct Case {
    const char* what;
    std::int64_t size_delta, mtime_delta;
    std::int64_t groups;
  };
  for (const Case& c : {Case{"same size and time", 0, 0, 1}, Case{"other size", 1, 0, 2},
                        Case{"other time", 0, 1, 2}}) {
    db().execute(
        "UPDATE content_signatures SET signature = 'ooxml:other', size_bytes = size_bytes + ?,"
        " mtime_ns = mtime_ns + ? WHERE file_id = ?",
        c.size_delta, c.mtime_delta, w2);
    db().commit();
    EXPECT_EQ(detect().similar_asset_groups, c.groups) << c.what;
    db().execute("DELETE FROM content_signatures WHERE file_id = ?", w2);
    db().commit();
    ASSERT_EQ(detect().similar_asset_groups, 2) << c.what;  // made again from the file
  }

  // A rescan that sees the new time clears the row's hashes; the text is read again.
  db().execute("UPDATE files SET mtime = 2.0, quick_hash = NULL, full_hash = NULL WHERE id = ?",
               crlf);
  db().commit();
  EXPECT_EQ(detect().similar_asset_groups, 1);
  EXPECT_EQ(groups("similar_asset")[0].members, (std::vector<std::int64_t>{w1, w2}));
  EXPECT_EQ(stored(crlf, "full_hash"), full_hash(tree() / "d/Report (1).txt"));
  EXPECT_NE(stored(lf, "full_hash"), stored(crlf, "full_hash"));

  // A damaged archive is remembered as such: while its row stands, it is not opened again.
  std::ofstream(tree() / "d/Minutes (2).docx", std::ios::binary) << docx("<p>agreed</p>", "2030");
  EXPECT_EQ(detect().similar_asset_groups, 1);
  EXPECT_EQ(groups("similar_asset")[0].members, (std::vector<std::int64_t>{w1, w2}));
  db().execute("DELETE FROM content_signatures WHERE file_id = ?", broken);
  db().commit();
  EXPECT_EQ(detect().similar_asset_groups, 1);
  EXPECT_EQ(groups("similar_asset")[0].members, (std::vector<std::int64_t>{w1, w2, broken}));
}

TEST_F(AssetTest, CancelStopsBeforeTheNextBucket) {
  doc("a.txt", "alpha\n");
  doc("a (1).txt", "alpha\r\n");
  doc("b.txt", "bet\n");
  doc("b (1).txt", "bet\r\n");
  EXPECT_EQ(detect().similar_asset_groups, 2);
  // No same-size candidates here, so the first test is the asset stage's first bucket.
  int asked = 0;
  EXPECT_EQ(detect({}, {}, [&] { return ++asked > 1; }).similar_asset_groups, 1);
  EXPECT_EQ(detect({}, {}, [] { return true; }).similar_asset_groups, 0);
}

}  // namespace
}  // namespace pilvar::duplicates::test

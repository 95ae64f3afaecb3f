/*
 * Checks FileRepository against a real database, from the upsert of scanned rows through absence
 * marking to the reads that feed duplicate detection. A test builds a row in memory, stores it,
 * runs one or more repository calls under a given scan id, then compares what the repository or
 * raw SQL reads back. The repository and the raw SQL use the same db() connection, so uncommitted
 * work is visible to both, while committed_count shows only what has been committed. Scan ids are
 * plain numbers that a test picks, and a higher one stands for a later scan.
 */
#include "pilvar/database/repositories/files_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

class FileRepositoryTest : public test::RepoTest {
 protected:
  // The base class is constructed before this member, so db() can already be called in the
  // initializer.
  FileRepository repo_{db()};

  // The defaults describe an image first seen in scan 1, so a test spells out only the values it
  // is about. Nothing is stored until the row goes through bulk_insert.
  FileRow row(std::int64_t drive, const std::string& path, std::int64_t size,
              std::optional<double> mtime = 100.0, std::int64_t scan = 1,
              const std::optional<std::string>& category = "image") {
    FileRow r;
    r.drive_id = drive;
    r.relative_path = path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the
    // name: "a/b.jpg" gives "b.jpg" and "a" gives "a".
    r.name = path.substr(path.rfind('/') + 1);
    r.extension = ".x";
    r.category = category;
    r.size_bytes = size;
    r.mtime = mtime;
    r.ctime = 5.0;
    r.inode = 42;
    r.scan_id = scan;
    return r;
  }

  // Finds the new id by looking the path up among the drive's signatures, which include absent
  // rows. The result is dereferenced unchecked, so the row must have been stored under exactly
  // this drive and path.
  std::int64_t insert(const FileRow& r) {
    repo_.bulk_insert({r});
    return repo_.existing_signatures(r.drive_id).find(r.relative_path)->id;
  }

  // Fills quick hash, full hash and verification time together, so a test can tell whether an
  // upsert kept or dropped all three.
  void give_hashes(std::int64_t id) {
    repo_.set_hashes(id, "q", "f");
    repo_.set_verified(id, "2024-01-01T00:00:00+00:00");
  }

  std::optional<std::string> verified_at(std::int64_t id) {
    Statement st = db().prepare("SELECT hash_verified_at FROM files WHERE id = ?");
    st.bind(1, id);
    st.step();
    return st.get_opt_text(0);
  }

  // Sorted, so that comparisons do not depend on the order in which rows were flagged.
  std::vector<std::string> paths(const std::vector<FileBrief>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.relative_path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Every upsert case runs twice: as a changed row, and as a row wrongly believed new (the
// hint picks the cheaper statement; the result must not depend on it).
TEST_F(FileRepositoryTest, BulkInsertUpsertKeepsIdentityAndHistory) {
  for (const bool hint : {false, true}) {
    SCOPED_TRACE(hint ? "believed new" : "known");
    // A drive of its own for each pass, so the same path starts as a new row both times.
    const auto d = add_drive(hint ? "D2" : "D1");
    const auto id = insert(row(d, "a/b.jpg", 10, 100.0, 1));
    FileRow again = row(d, "a/b.jpg", 10, 100.0, 2);
    again.name = "renamed.jpg";  // name, extension and first_seen stay as first recorded
    again.extension = ".y";
    again.category = "document";
    again.inode = 7;
    again.believed_new = hint;
    repo_.mark_gone(id);
    // One batch holds a known path and a new one. The count of 2 below proves that the first
    // updated its row instead of adding another.
    repo_.bulk_insert({again, row(d, "a/new.jpg", 1, 100.0, 2)});
    const FileRecord f = *repo_.get(id);
    EXPECT_EQ(f.name, "b.jpg");
    EXPECT_EQ(f.extension, ".x");
    EXPECT_EQ(f.category, "document");
    EXPECT_EQ(f.inode, 7);
    EXPECT_EQ(f.first_seen_scan_id, 1);
    EXPECT_EQ(f.last_seen_scan_id, 2);
    EXPECT_TRUE(f.is_present);  // an absent row seen again is present again
    EXPECT_EQ(test::count(db(), "SELECT COUNT(*) FROM files WHERE drive_id = " +
                                    std::to_string(d)),
              2);
  }
}

TEST_F(FileRepositoryTest, BulkInsertClearsHashesExactlyWhenSizeOrTimeChanged) {
  struct Case {
    const char* what;
    std::int64_t size;
    std::optional<double> mtime;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same size and time", 10, 100.0, true},
      {"other size", 11, 100.0, false},
      {"other time", 10, 100.5, false},
      {"time now unknown", 10, std::nullopt, false},
  };
  const auto d = add_drive("D");
  for (const bool hint : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (hint ? ", believed new" : ""));
      // Prefix and case name together give each of the eight runs its own path on the shared
      // drive, such as "h/other size" and "p/other size".
      const std::string path = std::string(hint ? "h/" : "p/") + c.what;
      const auto id = insert(row(d, path, 10, 100.0));
      give_hashes(id);
      // Scan 2 makes the last-seen stamp move in every case, so a row whose hashes are kept is
      // still shown to have been updated.
      FileRow again = row(d, path, c.size, c.mtime, 2);
      again.believed_new = hint;
      repo_.bulk_insert({again});
      const FileRecord f = *repo_.get(id);
      EXPECT_EQ(f.size_bytes, c.size);
      EXPECT_EQ(f.last_seen_scan_id, 2);
      EXPECT_EQ(f.quick_hash.has_value(), c.kept);
      EXPECT_EQ(f.full_hash.has_value(), c.kept);
      EXPECT_EQ(verified_at(id).has_value(), c.kept);
    }
  }
  // Both times unknown counts as unchanged.
  const auto id = insert(row(d, "p/untimed", 3, std::nullopt));
  give_hashes(id);
  // In SQL, NULL = NULL is not true, so a plain equality on the time would take this row for
  // changed and drop its hash.
  repo_.bulk_insert({row(d, "p/untimed", 3, std::nullopt, 2)});
  EXPECT_EQ(repo_.get(id)->full_hash, "f");
}

TEST_F(FileRepositoryTest, BulkInsertLeavesCommitToCaller) {
  const auto d = add_drive("D");
  // Commits the drive first, so the two files are the only work pending when the committed count
  // is taken.
  db().commit();
  repo_.bulk_insert({row(d, "a", 1), row(d, "b", 2)});
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM files"), 0);
  db().commit();
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(FileRepositoryTest, ExistingSignaturesCoverPresentAndAbsentRowsOfOneDrive) {
  const auto d = add_drive("D");
  const auto other = add_drive("E");
  const auto a = insert(row(d, "x/a", 10, 1.25));
  const auto b = insert(row(d, "x/b", 20, std::nullopt));
  insert(row(other, "x/c", 30));
  repo_.mark_gone(b);
  const SignatureMap m = repo_.existing_signatures(d);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.find("x/a"), (FileSignature{a, 1.25, 10}));
  // The last field is the presence flag. It is left out for "x/a" above, where its default matches
  // a present row, and is false here because b was marked gone.
  EXPECT_EQ(*m.find("x/b"), (FileSignature{b, std::nullopt, 20, false}));
  EXPECT_FALSE(m.contains("x/c"));
}

TEST_F(FileRepositoryTest, MarkAbsentAfterRespectsScopePrefixBoundaries) {
  const auto d = add_drive("D");
  // The paths sit on the edges of a prefix match. For "Photos/2019" the entry itself and its
  // children belong, but "Photos/2019-old" and "Photos/20190" merely share the text. "50ab/y"
  // would be caught if the % in "50%" acted as a LIKE wildcard.
  const std::vector<std::string> all = {"Photos/2019/a.jpg",
                                        "Photos/2019",
                                        "Photos/2019-old/b.jpg",
                                        "Photos/20190/c.jpg",
                                        "Music/c.mp3",
                                        "50%/x",
                                        "50ab/y"};
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> prefixes;
    std::vector<std::string> flagged;
  };
  const std::vector<Case> cases = {
      {"one folder", std::vector<std::string>{"Photos/2019"}, {"Photos/2019", "Photos/2019/a.jpg"}},
      {"wildcard characters are literal", std::vector<std::string>{"50%"}, {"50%/x"}},
      {"dot means whole drive", std::vector<std::string>{"Music", "."}, all},
      {"empty entry means whole drive", std::vector<std::string>{""}, all},
      {"no scope", std::nullopt, all},
      {"empty scope", std::vector<std::string>{}, all},
  };
  const auto other = add_drive("E");
  // mark_absent_among given every id (this drive's, a row it saw, another drive's) must
  // answer exactly as the full query.
  for (const bool among : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (among ? ", among ids" : ""));
      // Rows flagged by the previous case would stay absent and not be reported again, so each
      // case starts from an empty table.
      db().execute("DELETE FROM files");
      IdList ids;
      for (const auto& p : all) ids.push_back(insert(row(d, p, 1, 1.0, 1)));
      ids.push_back(insert(row(d, "Photos/2019/seen.jpg", 1, 1.0, 2)));  // seen: never flagged
      ids.push_back(insert(row(other, "Photos/2019/a.jpg", 1, 1.0, 1)));  // other drive
      // Candidates go in with descending ids, so the id order checked below cannot simply be the
      // input order.
      std::reverse(ids.begin(), ids.end());
      auto flagged = among ? repo_.mark_absent_among(d, 2, c.prefixes, ids)
                           : repo_.mark_absent_after(d, 2, c.prefixes);
      auto expected = c.flagged;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(paths(flagged), expected);
      if (among) {
        auto by_id = [](const FileBrief& a, const FileBrief& b) { return a.id < b.id; };
        EXPECT_TRUE(std::is_sorted(flagged.begin(), flagged.end(), by_id));
      }
      // Nothing here calls commit, so this count holds only if the marking methods commit by
      // themselves, unlike bulk_insert. It spans all drives, so a wrongly flagged row on the other
      // drive would raise it.
      EXPECT_EQ(committed_count("SELECT COUNT(*) FROM files WHERE is_present = 0"),
                static_cast<std::int64_t>(expected.size()));
    }
  }
}

// The one-pass read serves both detection stages: filtered by size it must give what
// files_with_size gives, filtered by category what non_media_files gives, hashes included.
TEST_F(FileRepositoryTest, DetectionFilesAgreeWithThePerStageQueries) {
  const auto d = add_drive("D");
  const auto e = add_drive("E");
  const std::vector<std::optional<std::string>> categories = {"image", "document", std::nullopt,
                                                              "audio", "code"};
  // The total matters: 110 rows have size 0, 93 are marked gone and 9 are both, so 1200 - 194 =
  // 1006 rows qualify. That is just past the page size of 1000, and a smaller total would leave
  // the second page untested.
  for (int i = 0; i < 1200; ++i) {  // more than one page of the paged read
    const auto id = insert(row(i % 3 ? d : e, "f" + std::to_string(i), i % 11,
                               i % 17 ? std::optional<double>(100.5 + i) : std::nullopt, 1,
                               categories[i % categories.size()]));
    if (i % 4 == 0) repo_.set_hashes(id, "q" + std::to_string(i % 8), std::nullopt);
    // A null argument leaves the stored value alone, so multiples of 8 end up with both hashes and
    // other multiples of 4 with the quick one only: file 8 has "q0" and "h8", file 4 just "q4".
    if (i % 8 == 0) repo_.set_hashes(id, std::nullopt, "h" + std::to_string(i % 16));
    if (i % 13 == 0) repo_.mark_gone(id);
  }
  // An empty scope means no drive filter for these reads, so it must deliver rows too.
  for (const IdList& scope : {IdList{}, IdList{d}, IdList{e}, IdList{d, e}}) {
    std::vector<DetectionFile> all;
    repo_.detection_files(scope, [&](const DetectionFile& f) {
      all.push_back(f);
      return true;
    });
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
    for (std::int64_t size = 0; size < 11; ++size) {
      std::vector<FileRecord> expected = repo_.files_with_size(size, scope);
      std::vector<const DetectionFile*> got;
      for (const DetectionFile& f : all) {
        if (f.size_bytes == size) got.push_back(&f);
      }
      // detection_files skips empty files while files_with_size(0) returns them, hence the special
      // case. It is an ASSERT because the loop below indexes expected by positions in got; both
      // are in id order, so equal positions mean the same file.
      ASSERT_EQ(got.size(), size == 0 ? 0u : expected.size()) << size;
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k]->id, *expected[k].id);
        EXPECT_EQ(got[k]->drive_id, expected[k].drive_id);
        EXPECT_EQ(got[k]->relative_path, expected[k].relative_path);
        EXPECT_EQ(got[k]->inode, expected[k].inode);
        EXPECT_EQ(got[k]->mtime, expected[k].mtime);
        EXPECT_EQ(got[k]->quick_hash, expected[k].quick_hash);
        EXPECT_EQ(got[k]->full_hash, expected[k].full_hash);
      }
    }
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> documents, expected_docs;
    for (const DetectionFile& f : all) {
      const bool media = f.category == "image" || f.category == "video" || f.category == "audio";
      // A missing category compares unequal to every literal, so media is false for it. Testing
      // f.category first drops such rows, as the query does with IS NOT NULL.
      if (f.category && !media) documents.emplace_back(f.id, f.full_hash);
    }
    repo_.non_media_files(scope, [&](const NonMediaFile& f) {
      expected_docs.emplace_back(f.id, f.full_hash);
      return true;
    });
    EXPECT_EQ(documents, expected_docs);
    // Two empty lists would also compare equal, so this makes sure the comparison above had
    // something to compare.
    EXPECT_FALSE(documents.empty());
  }
}

TEST_F(FileRepositoryTest, MarkAbsentAmongLeavesRowsOutsideTheCandidates) {
  const auto d = add_drive("D");
  const auto a = insert(row(d, "a", 1, 1.0, 1));
  const auto b = insert(row(d, "b", 1, 1.0, 1));
  // Row a is just as stale as b but is not offered as a candidate, so it must stay present.
  const auto flagged = repo_.mark_absent_among(d, 2, std::nullopt, {b});
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0], (FileBrief{b, "b", "b", 1}));
  EXPECT_TRUE(repo_.get(a)->is_present);
  EXPECT_TRUE(repo_.mark_absent_among(d, 2, std::nullopt, {b}).empty());  // already absent
  // An empty candidate list flags nothing, whereas an empty prefix list means the whole drive.
  EXPECT_TRUE(repo_.mark_absent_among(d, 2, std::nullopt, {}).empty());
}

TEST_F(FileRepositoryTest, MarkAbsentAfterFlagsRowsNeverStampedAndReturnsTheirFacts) {
  const auto d = add_drive("D");
  const auto id = add_file(d, "old.jpg", 77);  // last_seen_scan_id null
  // NULL compared with 5 is not true in SQL, so a row without a stamp is flagged only if the query
  // handles NULL explicitly.
  const auto flagged = repo_.mark_absent_after(d, 5);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0], (FileBrief{id, "old.jpg", "dir/old.jpg", 77}));
  EXPECT_TRUE(repo_.mark_absent_after(d, 5).empty());  // already absent
}

TEST_F(FileRepositoryTest, TouchSeenAndAddedInScan) {
  const auto d = add_drive("D");
  const auto a = insert(row(d, "a", 1, 1.0, 1));
  const auto b = insert(row(d, "b", 2, 1.0, 2));
  repo_.mark_gone(a);
  repo_.touch_seen({a}, 3);
  EXPECT_EQ(repo_.get(a)->last_seen_scan_id, 3);
  EXPECT_TRUE(repo_.get(a)->is_present);
  EXPECT_EQ(repo_.added_in_scan(d, 2), (std::vector<FileBrief>{{b, "b", "b", 2}}));
  // Row a was last seen in scan 3 but first seen in scan 1, so being touched or brought back does
  // not count as being added.
  EXPECT_TRUE(repo_.added_in_scan(d, 3).empty());
}

TEST_F(FileRepositoryTest, TouchSeenHandlesManyIdsInGroupsAndBringsBackAbsentOnes) {
  const auto d = add_drive("D");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 600; ++i) ids.push_back(insert(row(d, "f" + std::to_string(i), 1, 1.0, 1)));
  // Every seventh row is absent beforehand, which spreads them over the groups. The last index,
  // 599, is not a multiple of 7, so the row held back below is a present one.
  for (std::size_t i = 0; i < ids.size(); i += 7) repo_.mark_gone(ids[i]);
  const auto untouched = ids.back();
  ids.pop_back();  // 599 ids: two full groups and a remainder

  repo_.touch_seen(ids, 9);
  for (std::int64_t id : ids) {
    const auto f = repo_.get(id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->last_seen_scan_id, 9) << id;
    EXPECT_TRUE(f->is_present) << id;
  }
  EXPECT_EQ(repo_.get(untouched)->last_seen_scan_id, 1);
}

TEST_F(FileRepositoryTest, SetHashesNullLeavesStoredValue) {
  const auto d = add_drive("D");
  const auto id = insert(row(d, "a", 1));
  repo_.set_hashes(id, "q1", std::nullopt);
  // Each call sets one hash and passes null for the other, so both survive only if null means
  // "leave as it is".
  repo_.set_hashes(id, std::nullopt, "f1");
  EXPECT_EQ(repo_.get(id)->quick_hash, "q1");
  EXPECT_EQ(repo_.get(id)->full_hash, "f1");
  repo_.set_verified(id);
  EXPECT_TRUE(verified_at(id).has_value());
  EXPECT_FALSE(repo_.get(id + 100));
}

TEST_F(FileRepositoryTest, RecordCopyStampsDriveLastScanAndClearsHashesOnChange) {
  const auto d = add_drive("D");
  db().execute("INSERT INTO scan_sessions (drive_id, root_path, started_at) VALUES (?, '/', 't')",
               d);
  // The value belongs to the connection's latest insert, so it has to be read before anything else
  // is inserted.
  const auto scan = db().last_insert_rowid();
  db().execute("UPDATE drives SET last_scan_id = ? WHERE id = ?", scan, d);
  CopiedFile c{d, "in/new.jpg", "new.jpg", ".jpg", "image", 10, 1.0, 2.0, std::nullopt};
  const auto id = repo_.record_copy(c);
  FileRecord f = *repo_.get(id);
  EXPECT_EQ(f.first_seen_scan_id, scan);
  EXPECT_EQ(f.last_seen_scan_id, scan);
  EXPECT_FALSE(f.folder_id);
  give_hashes(id);
  EXPECT_EQ(repo_.record_copy(c), id);  // same content: hashes stay
  EXPECT_EQ(repo_.get(id)->full_hash, "f");
  // Only the size differs now, 11 instead of 10. The path still matches, so the same id comes back
  // but the full hash is gone.
  c.size_bytes = 11;
  EXPECT_EQ(repo_.record_copy(c), id);
  EXPECT_FALSE(repo_.get(id)->full_hash);
  const auto e = add_drive("E");  // no scan yet
  EXPECT_FALSE(
      repo_.get(repo_.record_copy({e, "x", "x", {}, {}, 1, {}, {}, {}}))->last_seen_scan_id);
}

}  // namespace
}  // namespace pilvar::db

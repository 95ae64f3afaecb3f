/*
 * Checks a repository that caches one signature entry per file row, comparing whole entries after
 * each change. File rows are added first because entries refer to them; put_many then writes and
 * all_entries gathers what for_each delivers. Reads on db() see uncommitted changes, while
 * committed_count sees just what was committed. The gap between the two shows that put_many and
 * clear leave the commit to the caller.
 */
#include "pilvar/database/repositories/signature_cache_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

using test::count;

class SignatureCacheRepositoryTest : public test::RepoTest {
 protected:
  SignatureCacheRepository repo{db()};
  std::int64_t drive = add_drive("Disk", "/mnt/disk");

  // Size and time are derived from the id, so no two files share them and a mixed-up row fails the
  // comparison. The nanosecond value lies far above 2^53, where doubles are 256 apart, so a time
  // that passed through a double would generally not compare equal.
  static CachedSignature entry(std::int64_t file_id, std::optional<std::uint64_t> fingerprint,
                               std::optional<std::string> sha = "sha",
                               std::optional<std::string> signature = "text:ab",
                               bool no_signature = false) {
    return CachedSignature{file_id,     100 + file_id, 1'700'000'000'123'456'789 + file_id,
                           fingerprint, sha,           signature,
                           no_signature};
  }

  // Every stored entry, by file id.
  static std::unordered_map<std::int64_t, CachedSignature> all_entries(
      SignatureCacheRepository& r) {
    std::unordered_map<std::int64_t, CachedSignature> out;
    // emplace reports false for an id already present, so an entry delivered twice fails the test
    // instead of being silently dropped.
    r.for_each([&](CachedSignature&& e) { EXPECT_TRUE(out.emplace(e.file_id, e).second); });
    return out;
  }
};

TEST_F(SignatureCacheRepositoryTest, EntriesRoundTripWithoutCommitting) {
  // Fingerprints are unsigned but SQLite integers are signed 64-bit: kMax has all bits set and is
  // stored as -1, while bit 63 alone becomes the most negative value.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kHighBit = std::uint64_t{1} << 63;
  std::vector<CachedSignature> entries;
  for (std::uint64_t fp : {std::uint64_t{0}, kHighBit, kMax, std::uint64_t{0x0123456789abcdef}}) {
    entries.push_back(entry(add_file(drive, "t" + std::to_string(fp), 1), fp));
  }
  // An OOXML document: no fingerprint, no content hash.
  entries.push_back(entry(add_file(drive, "doc", 1), std::nullopt, std::nullopt, "ooxml:cd"));
  // A damaged archive: nothing but the verdict.
  entries.push_back(
      entry(add_file(drive, "bad", 1), std::nullopt, std::nullopt, std::nullopt, true));
  db().commit();

  repo.put_many(entries);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM content_signatures"), 0);
  db().commit();

  // The stored form is the fingerprint's bit pattern, readable by plain SQL.
  EXPECT_EQ(count(db(), "SELECT fingerprint FROM content_signatures WHERE file_id = " +
                            std::to_string(entries[2].file_id)),
            -1);

  const auto reader = other();  // reads what was written to disk, nothing held in memory
  SignatureCacheRepository fresh(*reader);
  const auto got = all_entries(fresh);
  ASSERT_EQ(got.size(), entries.size());
  for (const auto& e : entries) {
    ASSERT_TRUE(got.count(e.file_id)) << e.file_id;
    EXPECT_EQ(got.at(e.file_id), e) << e.file_id;
  }
}

TEST_F(SignatureCacheRepositoryTest, PutReplacesTheWholeEntry) {
  const std::int64_t f = add_file(drive, "a.txt", 1);
  repo.put_many({entry(f, 42, "old-sha", "text:old")});
  // A later reading of a changed file that is no text at all: every old value must go.
  CachedSignature now{f, 7, 8, std::nullopt, std::nullopt, std::nullopt, true};
  repo.put_many({now});
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM content_signatures"), 1);
  // Comparing the whole struct catches an update that skipped empty fields, which would leave
  // "old-sha" behind.
  EXPECT_EQ(all_entries(repo).at(f), now);

  // Within one call the last entry for a file wins.
  repo.put_many({entry(f, 1), entry(f, 2)});
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM content_signatures"), 1);
  EXPECT_EQ(all_entries(repo).at(f).fingerprint, 2u);
}

TEST_F(SignatureCacheRepositoryTest, ForEachReadsEveryEntryOnce) {
  EXPECT_TRUE(all_entries(repo).empty());
  std::vector<CachedSignature> stored;
  for (int i = 0; i < 1203; ++i) {
    const std::int64_t id = add_file(drive, "f" + std::to_string(i), 1);
    // Skipping i % 3 == 1 leaves files without an entry: 1203 files yield 802 entries, with gaps
    // between their ids.
    if (i % 3 != 1) stored.push_back(entry(id, static_cast<std::uint64_t>(i)));
  }
  repo.put_many(stored);
  const auto got = all_entries(repo);
  ASSERT_EQ(got.size(), stored.size());
  for (const auto& e : stored) EXPECT_EQ(got.at(e.file_id), e);
}

TEST_F(SignatureCacheRepositoryTest, EntriesGoWithTheirFileRows) {
  const std::int64_t a = add_file(drive, "a", 1);
  const std::int64_t b = add_file(drive, "b", 1);
  const std::int64_t other_drive = add_drive("Other", "/mnt/other");
  const std::int64_t c = add_file(other_drive, "c", 1);
  repo.put_many({entry(a, 1), entry(b, 2), entry(c, 3)});
  db().commit();

  // The entry goes through ON DELETE CASCADE on file_id, leaving those of b and c.
  db().execute("DELETE FROM files WHERE id = ?", a);
  EXPECT_EQ(all_entries(repo).size(), 2u);

  // Removing a drive deletes its file rows in chunks; the entries follow.
  DriveRepository drives(db());
  ASSERT_TRUE(drives.delete_batched(drive, {}, 1));
  // The entry of a went with the DELETE above and that of b with its drive, leaving c; a committed
  // count sees this because delete_batched commits.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM content_signatures"), 1);
  EXPECT_EQ(all_entries(repo).count(c), 1u);

  // An entry for a file row that does not exist is refused.
  EXPECT_THROW(repo.put_many({entry(b, 2)}), DatabaseError);
}

TEST_F(SignatureCacheRepositoryTest, ClearRemovesEveryEntryWithoutCommitting) {
  const std::int64_t a = add_file(drive, "a", 1);
  const std::int64_t b = add_file(drive, "b", 1);
  repo.put_many({entry(a, 1), entry(b, 2)});
  db().commit();
  repo.clear();
  EXPECT_TRUE(all_entries(repo).empty());
  // The clear is still pending here, so the committed state keeps both rows until the commit
  // below.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM content_signatures"), 2);
  db().commit();
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM content_signatures"), 0);
  // The cascade runs from files to entries, not back, so emptying the cache leaves both file rows.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM files"), 2);
}

TEST_F(SignatureCacheRepositoryTest, TheBundleReachesTheCache) {
  const std::int64_t a = add_file(drive, "a", 1);
  RepositoryBundle bundle(db());
  // The bundle and repo share one connection, so repo sees this write without a commit.
  bundle.signatures.put_many({entry(a, 5)});
  EXPECT_EQ(all_entries(repo).at(a).fingerprint, 5u);
}

}  // namespace
}  // namespace pilvar::db

/*
 * Tests the stored record of a detection run and the digest that decides whether it still holds.
 * The digest test applies one SQL change after another and checks whether each alters the digest.
 * The other tests write records, good and broken, and read them back, and look up where the
 * members of one match level live. They share a fixture with one drive and two files.
 */
#include "pilvar/database/repositories/detection_run_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

class DetectionRunRepositoryTest : public test::RepoTest {
 protected:
  // The members are initialised from top to bottom, and the files need the drive's id, so drive
  // has to stay above them.
  DetectionRunRepository repo{db()};
  std::int64_t drive = add_drive("Disk", "/mnt/disk");
  std::int64_t file = add_file(drive, "a.jpg", 10);
  std::int64_t other = add_file(drive, "b.jpg", 10);
};

TEST_F(DetectionRunRepositoryTest, DigestFollowsTheValuesDetectionReads) {
  db().execute("INSERT INTO media_metadata (file_id, perceptual_hash) VALUES (?, 'ff00')", file);
  db().execute(
      "INSERT INTO duplicate_groups (match_level, hash_value, file_count, total_bytes,"
      " reclaimable_bytes, created_at) VALUES ('exact', 'h', 2, 20, 10, 't')");
  // Group 1 is the row just inserted, the first in its table.
  db().execute("INSERT INTO duplicate_members (group_id, file_id, is_primary) VALUES (1, ?, 1)",
               file);
  db().commit();

  // One statement to run and whether it must alter the digest; the text names the case when the
  // check fails.
  struct Case {
    const char* what;
    std::string change;
    bool changes_digest;
  };
  const std::string f = std::to_string(file);
  // The cases run in this order on one database and their changes add up, so each value must
  // differ from what the fixture or an earlier case left. The first three touch nothing the digest
  // covers: they write equal values or columns its queries leave out.
  const std::vector<Case> cases = {
      {"same values written again", "UPDATE files SET size_bytes = size_bytes, name = name", false},
      {"seen by a later scan", "UPDATE files SET last_seen_scan_id = 9, ctime = 7", false},
      {"group found again later", "UPDATE duplicate_groups SET created_at = 'later'", false},
      {"size", "UPDATE files SET size_bytes = 11 WHERE id = " + f, true},
      {"modification time", "UPDATE files SET mtime = 1.75 WHERE id = " + f, true},
      {"quick hash", "UPDATE files SET quick_hash = 'q' WHERE id = " + f, true},
      {"full hash set to null", "UPDATE files SET full_hash = NULL WHERE id = " + f, true},
      {"presence", "UPDATE files SET is_present = 0 WHERE id = " + f, true},
      {"path", "UPDATE files SET relative_path = 'dir/c.jpg' WHERE id = " + f, true},
      {"category", "UPDATE files SET category = 'document' WHERE id = " + f, true},
      {"inode", "UPDATE files SET inode = 5 WHERE id = " + f, true},
      {"a new file", "INSERT INTO files (drive_id, relative_path, name) VALUES (1, 'n', 'n')", true},
      {"mount path", "UPDATE drives SET mount_path = '/mnt/other'", true},
      {"volume", "UPDATE drives SET volume_uuid = 'u'", true},
      {"perceptual hash", "UPDATE media_metadata SET perceptual_hash = 'ff01'", true},
      {"a group", "UPDATE duplicate_groups SET reclaimable_bytes = 0", true},
      {"a member", "UPDATE duplicate_members SET file_id = " + std::to_string(other), true},
  };
  for (const Case& c : cases) {
    // Taken again for each case, so only that case's own change is measured.
    const std::string before = repo.inputs_digest();
    db().execute(c.change);
    db().commit();
    EXPECT_EQ(repo.inputs_digest() != before, c.changes_digest) << c.what;
  }
}

TEST_F(DetectionRunRepositoryTest, RecordRoundTripsAndUnreadableRecordsAreNone) {
  EXPECT_FALSE(repo.last());
  // The five counts all differ, so two fields swapped on the way to or from JSON would break the
  // equality below.
  DetectionRun run{"threshold=10;scope=", repo.inputs_digest(), 3, 2, 1, 40, 17};
  repo.remember(run);
  EXPECT_EQ(repo.last(), run);
  repo.forget();
  // forget() leaves its delete in the open transaction, so the test ends it itself.
  db().commit();
  EXPECT_FALSE(repo.last());
  // Three ways to be unreadable: text that does not parse, a version other than the current one,
  // and a current version whose key is a number where a string is expected. Each must read as no
  // record, without an exception.
  for (const char* stored : {"not json", R"({"version": 99})", R"({"version": 1, "key": 5})"}) {
    db().set_meta("duplicate_detection_last_run", stored);
    EXPECT_FALSE(repo.last()) << stored;
  }
}

TEST_F(DetectionRunRepositoryTest, MemberLocationsOfOneLevel) {
  // The ids follow the order of the values: group 1 is the similar_asset one and group 2 the exact
  // one, which the member rows below rely on.
  db().execute(
      "INSERT INTO duplicate_groups (match_level, hash_value, created_at) VALUES"
      " ('similar_asset', 's', 't'), ('exact', 'e', 't')");
  db().execute("INSERT INTO duplicate_members (group_id, file_id) VALUES (1, ?), (2, ?)", file,
               other);
  db().commit();
  const auto found = repo.member_locations("similar_asset");
  // The file in the exact group must be filtered out. An ASSERT, because the next lines index into
  // the result.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mount_path, "/mnt/disk");
  EXPECT_EQ(found[0].relative_path, "dir/a.jpg");
}

}  // namespace
}  // namespace pilvar::db

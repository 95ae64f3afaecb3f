/*
 * Checks that IntegrityRepository keeps a full event history yet reports only the newest event of
 * each file. Events are built with ev() or by hand, appended with record(), and read back through
 * summary(), issues() and direct counts. Most reads use the writing connection, since record()
 * does not commit.
 */
#include "pilvar/database/repositories/integrity_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

using test::count;

class IntegrityRepositoryTest : public test::RepoTest {
 protected:
  IntegrityRepository repo{db()};
  std::int64_t drive = add_drive("Disk", "/mnt/disk");

  // Both hashes are fixed texts, so issues() can be checked for returning them in the right
  // columns; without a size the event is stored with 0.
  static IntegrityEvent ev(std::int64_t file, const std::string& kind,
                           std::optional<std::int64_t> size = std::nullopt) {
    return IntegrityEvent{file, kind, "old", "new", size};
  }
};

TEST_F(IntegrityRepositoryTest, RecordStampsOneBatchWithoutCommitting) {
  const std::int64_t f = add_file(drive, "a", 1);
  // Ends the transaction opened by the seeding, so the in_transaction() check below reflects only
  // the empty record().
  db().commit();
  repo.record({});
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(repo.last_verified_at(), std::nullopt);

  repo.record({ev(f, "baseline", 5),
               IntegrityEvent{f, "unreadable", std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM integrity_events"), 0);
  EXPECT_EQ(count(db(), "SELECT COUNT(DISTINCT detected_at) FROM integrity_events"), 1);
  // Selects the size itself, not a number of rows: the absent size must have been stored as 0.
  EXPECT_EQ(count(db(), "SELECT size_bytes FROM integrity_events WHERE kind = 'unreadable'"), 0);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM integrity_events WHERE old_hash IS NULL"), 1);
  ASSERT_TRUE(repo.last_verified_at().has_value());
  EXPECT_NE(repo.last_verified_at()->find("+00:00"), std::string::npos);
}

TEST_F(IntegrityRepositoryTest, CurrentStateIsTheLatestEventPerFile) {
  const std::int64_t healed = add_file(drive, "healed", 1);
  const std::int64_t drifted = add_file(drive, "drifted", 1);
  const std::int64_t broken = add_file(drive, "broken", 1);
  const std::int64_t big = add_file(drive, "big", 1);
  repo.record({ev(healed, "drift", 10), ev(drifted, "baseline", 20), ev(broken, "unreadable")});
  // The second batch gets higher ids and so overrides the first: "healed" goes from drift to
  // baseline, "drifted" from baseline to drift, while "broken" keeps its only event.
  repo.record({ev(healed, "baseline", 10), ev(drifted, "drift", 20), ev(big, "drift", 900)});

  const Row s = repo.summary();
  // Counts "drifted" and "big"; the older drift of "healed" would make it 3.
  EXPECT_EQ(s["drift"], 2);
  EXPECT_EQ(s["unreadable"], 1);
  EXPECT_EQ(s["last_verified_at"], *repo.last_verified_at());

  const auto drift = repo.issues();
  ASSERT_EQ(drift.size(), 2u);
  EXPECT_EQ(drift[0]["name"], "big");  // largest first
  EXPECT_EQ(drift[1]["name"], "drifted");
  EXPECT_EQ(drift[1]["size_bytes"], 20);
  EXPECT_EQ(drift[1]["old_hash"], "old");
  EXPECT_EQ(drift[1]["new_hash"], "new");
  EXPECT_EQ(drift[1]["kind"], "drift");
  EXPECT_EQ(drift[1]["relative_path"], "dir/drifted");
  EXPECT_EQ(drift[1]["category"], "image");
  EXPECT_EQ(drift[1]["drive_label"], "Disk");
  EXPECT_EQ(drift[1]["mount_path"], "/mnt/disk");
  EXPECT_FALSE(drift[1]["detected_at"].is_null());
  EXPECT_EQ(repo.issues("drift", 1).size(), 1u);

  const auto unreadable = repo.issues("unreadable");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0]["name"], "broken");
  EXPECT_EQ(repo.issues("baseline", 10).size(), 1u);  // only "healed" ends on baseline
}

TEST_F(IntegrityRepositoryTest, EmptyHistorySummary) {
  // With no events the aggregate still returns its single row, with a null timestamp and zero
  // counts.
  EXPECT_EQ(repo.summary(), (Row{{"last_verified_at", nullptr}, {"drift", 0}, {"unreadable", 0}}));
  EXPECT_TRUE(repo.issues().empty());
}

}  // namespace
}  // namespace pilvar::db

/*
 * Checks the life of recommendations across regenerations: what a repeated key refreshes, what it
 * leaves alone, and how open ones are listed. The tests write through the repository and read back
 * through it, through raw SQL, or through a second connection that sees committed rows only. Ids
 * are not returned by upsert(), so the tests fetch them from list_open() before changing a status.
 */
#include "pilvar/database/repositories/recommendations_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

class RecommendationRepositoryTest : public test::RepoTest {
 protected:
  RecommendationRepository repo{db()};

  // Builds a recommendation whose texts derive from the key, so a title identifies its row. An
  // empty key leaves dedupe_key unset, which makes the row keyless rather than keyed by an empty
  // string. Status is left at the model's default, which the tests rely on being open.
  static Recommendation rec(const std::string& key, const std::string& severity,
                            const std::string& created_at) {
    Recommendation r;
    r.kind = "exact_duplicate";
    r.severity = severity;
    r.title = "title " + key;
    r.detail = "detail " + key;
    r.evidence_json = R"({"n":1})";
    r.created_at = created_at;
    if (!key.empty()) r.dedupe_key = key;
    return r;
  }

  // Titles in list order, so one comparison checks both which rows are open and how they are
  // sorted.
  std::vector<std::string> open_titles() {
    std::vector<std::string> out;
    for (const auto& r : repo.list_open()) out.push_back(r.title);
    return out;
  }
};

TEST_F(RecommendationRepositoryTest, RegeneratedDismissedRecommendationStaysDismissed) {
  const std::int64_t drive = add_drive("Disk");
  Recommendation first = rec("dup:1", "warning", "2024-01-01T00:00:00+00:00");
  first.requires_approval = true;
  first.related_drive_id = drive;
  repo.upsert(first);
  // The id must be taken while the row is open, since list_open() no longer returns it once
  // dismissed.
  const std::int64_t id = repo.list_open().at(0).id.value();
  repo.set_status(id, "dismissed");
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM recommendations WHERE status = 'dismissed'"), 1);

  // The engine's next run: clear the open ones, then produce the same key again.
  repo.clear_open();
  // Every field that could be refreshed or kept differs from the first version, so the checks
  // below can tell the two groups apart.
  Recommendation again = rec("dup:1", "critical", "2025-06-01T00:00:00+00:00");
  again.title = "new title";
  again.detail = std::nullopt;
  again.evidence_json = R"({"n":2})";
  again.status = "open";
  again.requires_approval = false;
  repo.upsert(again);

  // The incoming status "open" must not reopen the dismissed row.
  EXPECT_EQ(repo.count_open(), 0);
  Statement st = db().prepare("SELECT * FROM recommendations");
  ASSERT_TRUE(st.step());
  const Recommendation stored = Recommendation::from_row(st);
  // A second row would mean the key had inserted instead of updating.
  EXPECT_FALSE(st.step());
  EXPECT_EQ(stored.id, id);
  EXPECT_EQ(stored.status, "dismissed");
  EXPECT_EQ(stored.severity, "critical");
  EXPECT_EQ(stored.title, "new title");
  EXPECT_EQ(stored.detail, std::nullopt);
  EXPECT_EQ(stored.evidence_json, R"({"n":2})");
  // The date, the approval flag and the related drive still come from the first upsert, although
  // the second passed other values.
  EXPECT_EQ(stored.created_at, "2024-01-01T00:00:00+00:00");
  EXPECT_TRUE(stored.requires_approval);
  EXPECT_EQ(stored.related_drive_id, drive);
}

// Two identical recommendations without a key must give two rows, because null keys do not
// conflict.
TEST_F(RecommendationRepositoryTest, KeylessRecommendationsAlwaysInsert) {
  repo.upsert(rec("", "info", "2024-01-01T00:00:00+00:00"));
  repo.upsert(rec("", "info", "2024-01-01T00:00:00+00:00"));
  EXPECT_EQ(repo.count_open(), 2);
  // upsert commits.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM recommendations"), 2);
}

// Insertion order is mixed on purpose. With "f" dismissed, rank 0 gives c, rank 1 gives d
// (February) before b (January), and rank 2 gives e (April) before a (March), with "unusual"
// sharing the rank of "info".
TEST_F(RecommendationRepositoryTest, ListOpenOrdersBySeverityRankThenNewest) {
  repo.upsert(rec("a", "info", "2024-03-01T00:00:00+00:00"));
  repo.upsert(rec("b", "warning", "2024-01-01T00:00:00+00:00"));
  repo.upsert(rec("c", "critical", "2024-01-01T00:00:00+00:00"));
  repo.upsert(rec("d", "warning", "2024-02-01T00:00:00+00:00"));
  repo.upsert(rec("e", "unusual", "2024-04-01T00:00:00+00:00"));
  repo.upsert(rec("f", "critical", "2024-05-01T00:00:00+00:00"));
  // A limit of 1 yields "f", the newer of the two critical ones.
  repo.set_status(repo.list_open(1).at(0).id.value(), "dismissed");  // drops "f"

  EXPECT_EQ(open_titles(),
            (std::vector<std::string>{"title c", "title d", "title b", "title e", "title a"}));
  EXPECT_EQ(repo.list_open(2).size(), 2u);
  EXPECT_EQ(repo.count_open(), 5);

  repo.clear_open();
  EXPECT_EQ(repo.count_open(), 0);
  // The dismissed "f" is the one row that clear_open() leaves.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM recommendations"), 1);
}

}  // namespace
}  // namespace pilvar::db

/*
 * Runs the library registry against a fixture database: ids, stored columns, options, totals per
 * library and receipts. A second repository on the same connection supplies items, so the tests
 * can see what listing and removing a library do with them. Writes go through the repository, and
 * committed_count then tells whether they were really committed rather than left open.
 */
#include "pilvar/database/repositories/libraries_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pilvar/database/repositories/library_repository.h"
#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

using test::count;

// The suite covers LibrariesRepository despite its name; items has a suite of its own,
// LibraryItemRepositoryTest. The base is constructed before the members, so db() is usable in
// their initialisers.
class LibraryRepositoryTest : public test::RepoTest {
 protected:
  LibrariesRepository libraries{db()};
  LibraryRepository items{db()};
};

// Removing the highest id is the telling case: a plain rowid table would hand out 3 again, because
// 2 is then the largest id left. Getting 4 shows that the counter outlives the row.
TEST_F(LibraryRepositoryTest, NumbersAreNeverReused) {
  libraries.create("A", "/l/a");
  libraries.create("B", "/l/b");
  const std::int64_t c = libraries.create("C", "/l/c");
  ASSERT_EQ(c, 3);
  libraries.remove(c);
  EXPECT_EQ(libraries.create("D", "/l/d"), 4);
  // ...also across connections, since the counter is stored in the file.
  libraries.remove(4);
  auto o = other();
  EXPECT_EQ(LibrariesRepository(*o).create("E", "/l/e"), 5);
}

TEST_F(LibraryRepositoryTest, ForcedIdForALibraryThatPredatesTheRegistry) {
  // A forced id also moves the counter forward, so the next library gets 2 without being told.
  EXPECT_EQ(libraries.create("Old", "/l/old", "smart", true, 1), 1);
  EXPECT_EQ(libraries.create("Next", "/l/next"), 2);
  EXPECT_THROW(libraries.create("Clash", "/l/x", "smart", true, 2), DatabaseError);
}

TEST_F(LibraryRepositoryTest, CreateGetAndOptions) {
  const std::int64_t id = libraries.create("Photos", "/l/p", "date", false);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM libraries"), 1);
  const auto row = libraries.get(id);
  ASSERT_TRUE(row.has_value());
  std::vector<std::string> keys;
  // Collected into a vector, not a set, so the order of the columns is checked along with their
  // names.
  for (auto it = row->begin(); it != row->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "strategy", "dedupe",
                                            "created_at", "updated_at"}));
  EXPECT_EQ((*row)["strategy"], "date");
  EXPECT_EQ((*row)["dedupe"], 0);
  EXPECT_EQ((*row)["created_at"], (*row)["updated_at"]);
  EXPECT_FALSE(libraries.get(id + 1).has_value());

  const Row defaults = *libraries.get(libraries.create("X", "/l/x"));
  EXPECT_EQ(defaults["strategy"], "smart");
  EXPECT_EQ(defaults["dedupe"], 1);

  // With neither option given, the stored "date" and 0 must survive instead of falling back to the
  // defaults "smart" and 1.
  libraries.set_options(id, std::nullopt, std::nullopt);
  EXPECT_EQ((*libraries.get(id))["strategy"], "date");
  EXPECT_EQ((*libraries.get(id))["dedupe"], 0);
  libraries.set_options(id, "flat", true);
  EXPECT_EQ((*libraries.get(id))["strategy"], "flat");
  EXPECT_EQ((*libraries.get(id))["dedupe"], 1);
  libraries.set_path(id, "/new/p");
  EXPECT_EQ((*libraries.get(id))["path"], "/new/p");
  EXPECT_FALSE(db().in_transaction());
  libraries.touch(id);
  EXPECT_EQ(libraries.count(), 2);
}

TEST_F(LibraryRepositoryTest, ListCountsItemsAndDeleteTakesThem) {
  const std::int64_t full = libraries.create("Full", "/l/f");
  const std::int64_t empty = libraries.create("Empty", "/l/e");
  items.add("h1", std::nullopt, "/l/f/1", 10, full);
  items.add("h2", std::nullopt, "/l/f/2", 15, full);
  // Belongs to no library, so it must stay out of both totals: Full has 2 items and 10 + 15 = 25
  // bytes.
  items.add("h3", std::nullopt, "/old/3", 1, std::nullopt);

  const auto rows = libraries.list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], full);
  EXPECT_EQ(rows[0]["items"], 2);
  EXPECT_EQ(rows[0]["bytes"], 25);
  EXPECT_EQ(rows[1]["id"], empty);
  // A library without items is still listed, with zeros and not nulls.
  EXPECT_EQ(rows[1]["items"], 0);
  EXPECT_EQ(rows[1]["bytes"], 0);
  EXPECT_EQ(rows[1]["name"], "Empty");

  // The three adds above were left open on this connection, so the commit made by remove also
  // makes the unattached item permanent. That is why a committed count of 1 is expected next.
  libraries.remove(full);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM library_items"), 1);  // only the unattached one
  EXPECT_EQ(libraries.count(), 1);
}

TEST_F(LibraryRepositoryTest, EventsNewestFirst) {
  // No library 1 exists in this test: a receipt carries its own id and name and needs no registry
  // row.
  const std::int64_t a = libraries.record_event("build", 1, "PVL1_A", "12 files");
  const std::int64_t b = libraries.record_event("merge", std::nullopt, std::nullopt, std::nullopt);
  const std::int64_t c = libraries.record_event("delete", 1, "PVL1_A", "gone");
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM library_events"), 3);
  // An event stamped earlier (e.g. by a slower clock) sorts by its time, not its id.
  db().execute("UPDATE library_events SET at = '2000-01-01T00:00:00+00:00' WHERE id = ?", c);
  // Gives b exactly the time of a, since two receipts written in turn need not share a stamp. Only
  // then does the order of those two depend on the id.
  db().execute(
      "UPDATE library_events SET at = (SELECT at FROM library_events WHERE id = ?)"
      " WHERE id = ?",
      a, b);

  const auto events = libraries.recent_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["id"], b);  // same time as a, higher id
  EXPECT_EQ(events[1]["id"], a);
  EXPECT_EQ(events[2]["id"], c);
  EXPECT_EQ(events[1]["library_name"], "PVL1_A");
  EXPECT_EQ(events[1]["detail"], "12 files");
  EXPECT_EQ(events[1]["kind"], "build");
  EXPECT_TRUE(events[0]["library_id"].is_null());
  EXPECT_EQ(libraries.recent_events(1).size(), 1u);
}

}  // namespace
}  // namespace pilvar::db

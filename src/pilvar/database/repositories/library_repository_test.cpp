/*
 * Checks the item index against a fixture database: the listing filter, the lookups used when
 * building a library, and moving, deleting and attaching items. Libraries, drives and files are
 * set up first, because items refer to them by id. Some items are deliberately left without a
 * source file or a library, since those are the rows that joins and conditions could lose. The
 * order of calls matters for the commit checks, as creating a library also commits any item writes
 * still open on the shared connection.
 */
#include "pilvar/database/repositories/library_repository.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "pilvar/database/repositories/libraries_repository.h"
#include "pilvar/database/repositories/repo_test_fixture.h"

namespace pilvar::db {
namespace {

using test::count;

class LibraryItemRepositoryTest : public test::RepoTest {
 protected:
  LibraryRepository items{db()};
  LibrariesRepository libraries{db()};

  // Runs one filter through both query() and count() and compares them. The set drops repeats, so
  // a path returned twice would also show up as a mismatch. The limit of 1000 is far above the
  // rows any case creates, so the page holds the full result.
  std::set<std::string> paths(const LibraryItemFilter& f) {
    std::set<std::string> out;
    for (const Row& r : items.query(f, 1000)) out.insert(r["library_path"].get<std::string>());
    EXPECT_EQ(items.count(f), static_cast<std::int64_t>(out.size()));
    return out;
  }
};

TEST_F(LibraryItemRepositoryTest, ListingFilter) {
  const std::int64_t lib1 = libraries.create("One", "/lib/1");
  const std::int64_t lib2 = libraries.create("Two", "/lib/2");
  const std::int64_t d1 = add_drive("Photos");
  const std::int64_t d2 = add_drive("Docs");
  const std::int64_t photo = add_file(d1, "p.jpg", 1, "image");
  const std::int64_t song = add_file(d1, "s.mp3", 1, "audio");
  const std::int64_t doc = add_file(d2, "d.pdf", 1, "document");
  const std::int64_t gone = add_file(d2, "g.jpg", 1, "image");
  // Sizes fall from 300 to 50 in the order of insertion, which fixes the listing order for the
  // paging check at the end.
  items.add("h1", photo, "/lib/1/2050s/p.jpg", 300, lib1);
  items.add("h2", song, "/lib/1/Music/s.mp3", 200, lib1);
  items.add("h3", doc, "/lib/2/Docs/d.pdf", 100, lib2);
  items.add("h4", gone, "/lib/2/Photos/g.jpg", 50, lib2);
  db().execute("DELETE FROM files WHERE id = ?", gone);  // source row gone, item stays
  db().commit();

  using S = std::set<std::string>;
  const S all = {"/lib/1/2050s/p.jpg", "/lib/1/Music/s.mp3", "/lib/2/Docs/d.pdf",
                 "/lib/2/Photos/g.jpg"};
  LibraryItemFilter media, image, drive2, drive0, in_lib2, wildcard, upper, combined;
  // Should find the photo and the song but not g.jpg: its category was in the deleted files row,
  // so the path ending alone does not count.
  media.category = "media";
  image.category = "image";
  drive2.drive_id = d2;
  drive0.drive_id = 0;
  in_lib2.library_id = lib2;
  wildcard.search = "50%";  // % stays a wildcard: matches any path containing "50"
  // Matches the folder "Music" because LIKE ignores ASCII case.
  upper.search = "MUSIC";
  // All three conditions must hold together: the library and "media" leave p.jpg and s.mp3, and
  // "p." then keeps only the first.
  combined.library_id = lib1;
  combined.category = "media";
  combined.search = "p.";
  const struct {
    const char* name;
    LibraryItemFilter filter;
    S want;
  } cases[] = {
      {"none", {}, all},
      {"media", media, {"/lib/1/2050s/p.jpg", "/lib/1/Music/s.mp3"}},
      {"image (orphan excluded)", image, {"/lib/1/2050s/p.jpg"}},
      {"drive", drive2, {"/lib/2/Docs/d.pdf"}},
      {"drive 0 is no filter", drive0, all},
      {"library", in_lib2, {"/lib/2/Docs/d.pdf", "/lib/2/Photos/g.jpg"}},
      {"wildcard search", wildcard, {"/lib/1/2050s/p.jpg"}},
      {"case-insensitive search", upper, {"/lib/1/Music/s.mp3"}},
      {"combined", combined, {"/lib/1/2050s/p.jpg"}},
  };
  // The case name goes into the failure message, and EXPECT lets the remaining cases run after a
  // mismatch.
  for (const auto& c : cases) EXPECT_EQ(paths(c.filter), c.want) << c.name;

  // Largest first, paged, with the source's columns (null for the orphan).
  const auto page = items.query({}, 2, 2);
  // Offset 2 skips the sizes 300 and 200, leaving the document of 100 and the orphan of 50.
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["library_path"], "/lib/2/Docs/d.pdf");
  EXPECT_EQ(page[0]["category"], "document");
  EXPECT_EQ(page[0]["drive_label"], "Docs");
  EXPECT_EQ(page[0]["source_rel"], "dir/d.pdf");
  EXPECT_FALSE(page[0]["created_at"].is_null());
  EXPECT_EQ(page[1]["size_bytes"], 50);
  EXPECT_TRUE(page[1]["category"].is_null());
  EXPECT_TRUE(page[1]["drive_label"].is_null());
  EXPECT_TRUE(page[1]["source_rel"].is_null());
}

TEST_F(LibraryItemRepositoryTest, HashesSourcesAndStats) {
  const std::int64_t lib1 = libraries.create("One", "/lib/1");
  const std::int64_t lib2 = libraries.create("Two", "/lib/2");
  const std::int64_t d = add_drive("Disk");
  const std::int64_t f1 = add_file(d, "a", 1);
  const std::int64_t f2 = add_file(d, "b", 1);
  EXPECT_EQ(items.stats(lib1), (Row{{"items", 0}, {"bytes", 0}}));

  items.add("h1", f1, "/lib/1/a", 10, lib1);
  // A second copy with the same hash and source. It counts as a row of its own in stats but
  // appears once among the hashes and source ids.
  items.add("h1", f1, "/lib/1/a2", 10, lib1);
  items.add("h2", std::nullopt, "/lib/1/x", 5, lib1);
  items.add("h3", f2, "/lib/2/b", 7, lib2);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM library_items"), 0);  // add does not commit

  // These reads see the open adds because they use the same connection.
  EXPECT_EQ(items.existing_hashes(lib1), (std::unordered_set<std::string>{"h1", "h2"}));
  EXPECT_EQ(items.existing_hashes(std::nullopt),
            (std::unordered_set<std::string>{"h1", "h2", "h3"}));
  // The builder's lean reads: ascending, each source once, and whether a library is empty.
  EXPECT_EQ(items.sorted_source_ids(lib1), (std::vector<std::int64_t>{f1}));
  // Ordered with min and max, so the test does not depend on which file got the smaller id. The
  // null source of "h2" is left out.
  EXPECT_EQ(items.sorted_source_ids(std::nullopt), (std::vector<std::int64_t>{std::min(f1, f2), std::max(f1, f2)}));
  EXPECT_TRUE(items.has_items(lib1));
  EXPECT_TRUE(items.has_items(std::nullopt));
  EXPECT_FALSE(items.has_items(libraries.create("Three", "/lib/3")));
  // Three rows, 10 + 10 + 5 bytes; the library-wide total below adds the 7 of the other library.
  EXPECT_EQ(items.stats(lib1), (Row{{"items", 3}, {"bytes", 25}}));
  EXPECT_EQ(items.stats(std::nullopt), (Row{{"items", 4}, {"bytes", 32}}));
}

TEST_F(LibraryItemRepositoryTest, ItemsWithSourceUpdateDeleteAndBackfill) {
  const std::int64_t lib = libraries.create("One", "/lib/1");
  const std::int64_t d = add_drive("Disk");
  const std::int64_t f = add_file(d, "a.jpg", 1);
  // Written straight to the table, so that the join to media_metadata has a taken_at to return.
  db().execute("INSERT INTO media_metadata (file_id, taken_at) VALUES (?, '2001:02:03 04:05:06')",
               f);
  const std::int64_t with_source = items.add("h1", f, "/lib/1/a.jpg", 10, lib);
  const std::int64_t orphan = items.add("h2", std::nullopt, "/lib/1/b", 5, lib);
  // Has no library, so it stays out of the list for lib and is the one row left for the backfill.
  items.add("h3", std::nullopt, "/lib/1/c", 5, std::nullopt);

  std::vector<Row> rows = items.items_with_source(lib);
  ASSERT_EQ(rows.size(), 2u);
  // The rows come in no promised order, so the one with a source is moved to the front before the
  // checks by index.
  if (rows[0]["li_id"] != with_source) std::swap(rows[0], rows[1]);
  EXPECT_EQ(rows[0]["name"], "a.jpg");
  EXPECT_EQ(rows[0]["relative_path"], "dir/a.jpg");
  EXPECT_EQ(rows[0]["mtime"], 1.5);
  EXPECT_EQ(rows[0]["drive_label"], "Disk");
  EXPECT_EQ(rows[0]["taken_at"], "2001:02:03 04:05:06");
  EXPECT_EQ(rows[0]["full_hash"], "h1");
  EXPECT_EQ(rows[0]["source_file_id"], f);
  EXPECT_EQ(rows[1]["li_id"], orphan);
  EXPECT_TRUE(rows[1]["name"].is_null());
  EXPECT_TRUE(rows[1]["drive_label"].is_null());

  const std::int64_t lib2 = libraries.create("Two", "/lib/2");
  items.update_item(orphan, lib2, "/lib/2/b");
  items.delete_item(with_source);
  // Creating "Two" committed everything before it, so the open transaction can only come from the
  // update and the delete.
  EXPECT_TRUE(db().in_transaction());
  // One item was deleted and the other moved to lib2, which leaves lib empty until the backfill.
  EXPECT_TRUE(items.items_with_source(lib).empty());
  ASSERT_EQ(items.items_with_source(lib2).size(), 1u);
  EXPECT_EQ(items.items_with_source(lib2)[0]["library_path"], "/lib/2/b");

  EXPECT_EQ(items.backfill_library_id(lib), 1);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM library_items WHERE library_id IS NULL"), 0);
  // A second run finds nothing unattached and reports 0, so repeating it does no harm.
  EXPECT_EQ(items.backfill_library_id(lib), 0);
}

}  // namespace
}  // namespace pilvar::db

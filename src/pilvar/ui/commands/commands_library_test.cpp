// `library list|create|build|merge` run as whole commands over a temporary inventory.
#include <algorithm>

#include "pilvar/library/naming.h"
#include "pilvar/ui/cli/parser.h"
#include "pilvar/ui/commands/commands_test_fixture.h"

namespace pilvar::commands {
namespace {

namespace fs = std::filesystem;
using test::CliTest;

// Regular files under `dir` by their names, sorted.
std::vector<std::string> names_under(const fs::path& dir) {
  // Only file names are kept, not their folders, so two files of one name in different folders
  // give two equal entries. Sorting makes the result independent of the order in which the file
  // system lists them.
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder sets ec instead of throwing and ends the loop, so it gives the same empty
  // list as a folder without files.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The vectors are compared element by element, so the parser must offer the same names in the same
// order. A strategy added on one side alone fails here.
TEST(LibraryCliChoices, TheParserOffersTheStrategiesTheLibraryKnows) {
  std::vector<std::string> known;
  for (const library::Strategy s : library::offered_strategies()) {
    known.emplace_back(library::to_string(s));
  }
  EXPECT_EQ(cli::library_strategy_choices(), known);
}

// The steps build on one another in one inventory: the numbers #1 and #2, the copied files and the
// merge plan all come from the commands run before. Moving or dropping a step changes what later
// ones must answer.
TEST_F(CliTest, LibraryCreateBuildAndMergeFromTheCommandLine) {
  write_file("photos/a.jpg", 10);
  write_file("photos/b.jpg", 20);
  write_file("photos/notes.txt", 5);
  // The path can be worked out before the folder exists. It stays absent through the first group
  // of commands, because one of them must be refused for exactly that reason.
  const std::string libs = at("libs");
  expect_all({
      {{"scan", at("photos")}, EXIT_OK},
      {{"library", "list"}, EXIT_OK, {"  No libraries yet. Create one with: pilvar library create NAME --location DIR\n"}},
      // Bad input: nothing is created.
      {{"library"}, EXIT_USAGE, {}, {"pilvar library: error: "}},
      {{"library", "create", "Family"}, EXIT_USAGE, {}, {"--location is required"}},
      {{"library", "create", "Family", "--location", libs},
       EXIT_USAGE,
       {},
       {"The folder " + libs + " does not exist"}},
      {{"library", "create", "Family", "--location", libs, "--strategy", "random"},
       EXIT_USAGE,
       {},
       {"pilvar library create: error: "}},
      {{"library", "build", "Family"}, EXIT_USAGE, {}, {"No library 'Family'. None exists yet"}},
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM libraries"), 0);

  // With the folder in place, the kind of create command refused above succeeds. The 35 B expected
  // from here on is the sum of the three scanned files, 10 + 20 + 5.
  fs::create_directories(data_ / "libs");
  const std::string family = libs + "/PVL1_Family";
  expect_all({
      {{"library", "create", "Family", "--location", libs, "--strategy", "flat"},
       EXIT_OK,
       {"Created library #1 Family at " + family + " (flat)\n"}},
      {{"library", "create", "family", "--location", libs},
       EXIT_USAGE,
       {},
       {"A library named 'Family' already exists (#1).\n"}},
      {{"library", "create", "Second", "--location", libs, "--no-dedupe", "--no-sidecars"},
       EXIT_OK,
       {"Created library #2 Second at " + libs + "/PVL2_Second (type_year_month, keeps duplicates)\n"}},
      {{"library", "build", "Nope"}, EXIT_USAGE, {}, {"No library 'Nope'. Libraries: #1 Family #2 Second\n"}},
      {{"library", "build", "family", "--estimate"},
       EXIT_OK,
       {"Build estimate for #1 Family (flat):\n", "  3 new file(s) to copy (35 B)"}},
  });
  // The flag was given while creating Second, yet it is read back from the service's settings and
  // not from that library.
  EXPECT_FALSE(service().settings().library_use_sidecars());
  // The estimate must copy nothing, although it announced three new files.
  EXPECT_TRUE(names_under(family).empty());

  // A library can be named by "#1", by "1" or by its name in any case, as "family" above; the
  // three forms are used in turn.
  expect({{"library", "build", "#1"},
          EXIT_OK,
          {"Building library #1 Family\u2026\n", "  Library: 3 copied", "  3 file(s) \u00b7 35 B in " + family + "\n"}});
  EXPECT_EQ(names_under(family), (std::vector<std::string>{"a.jpg", "b.jpg", "notes.txt"}));
  // Second has to be built here, since the merge plan counts its 3 copies. An entry without error
  // texts also demands an empty error stream.
  expect_all({
      {{"library", "build", "1", "--estimate"}, EXIT_OK, {"  0 new file(s) to copy (0 B)"}},
      {{"library", "build", "Second"}, EXIT_OK, {"  3 file(s)"}},
      {{"library", "list"},
       EXIT_OK,
       {"  #1    Family  \u00b7 3 files \u00b7 35 B \u00b7 flat \u00b7 " + family + "\n",
        "  #2    Second  \u00b7 3 files \u00b7 35 B \u00b7 type_year_month (keeps duplicates) \u00b7 "}},
      // A merge is planned and refused without --yes; a library is never merged into itself.
      {{"library", "merge", "Family", "Second"},
       EXIT_USAGE,
       {"Merge plan: move 3 copies (35 B) from #2 Second into #1 Family; copies already in the target are dropped\n",
        "  Refusing to move library copies without --yes.\n"}},
      {{"library", "merge", "Family", "1"}, EXIT_USAGE, {}, {"A library cannot be merged into itself: #1 Family\n"}},
      {{"library", "merge", "Family"}, EXIT_USAGE, {}, {"pilvar library merge: error: "}},
      {{"library", "merge", "Family", "Third", "--yes"}, EXIT_USAGE, {}, {"No library 'Third'."}},
  });
  // Neither the refused merge nor the one with an unknown name may have moved anything out of
  // Second.
  EXPECT_EQ(names_under(libs + "/PVL2_Second").size(), 3u);

  expect({{"library", "merge", "Family", "Second", "--yes"}, EXIT_OK, {"Merging\u2026\n", "  Merged into Family: "}});
  // Both libraries held the same three files, so the merge drops Second's copies and Family keeps
  // three names, with no renamed extras.
  EXPECT_EQ(names_under(family), (std::vector<std::string>{"a.jpg", "b.jpg", "notes.txt"}));
}

TEST_F(CliTest, LibraryBuildOfAnOfflineLibraryFailsWithItsReason) {
  write_file("photos/a.jpg", 10);
  fs::create_directories(data_ / "libs");
  expect_all({
      {{"scan", at("photos")}, EXIT_OK},
      {{"library", "create", "Away", "--location", at("libs")}, EXIT_OK},
  });
  // Removing the parent folder as well makes the library's place vanish, as an unplugged disk
  // would.
  fs::remove_all(data_ / "libs");
  expect({{"library", "build", "Away"}, EXIT_FAILED, {}, {"Away is offline"}});
  // The failed build must not recreate the missing folder, or copies would land in a place that
  // only looks like the library.
  EXPECT_FALSE(fs::exists(data_ / "libs"));
}

}  // namespace
}  // namespace pilvar::commands

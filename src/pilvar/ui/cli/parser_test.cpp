/*
 * Checks the command-line grammar through its public functions, without running any command. The
 * parse helper hands a word list to parse_cli and returns the result with the text of both
 * streams, and the tests take the expected record out of the variant. std::get throws when another
 * alternative is held, so taking the record out already checks which command was chosen. The serve
 * grammar is tested by calling parse_serve directly. Help and error texts are matched by fragments
 * or by their beginning, so the rest of the layout may change.
 */
#include "pilvar/ui/cli/parser.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pilvar::cli {
namespace {

struct Parsed {
  ParsedCli result;
  std::string out;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // The strings start empty and are filled afterwards, because the streams have their text only
  // once parse_cli has returned.
  Parsed p{parse_cli(args, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// `command` stays empty although the status is 0: the request is already answered and nothing is
// left to run.
TEST(ParseCliTest, VersionPrintsNameAndVersionOnly) {
  const Parsed p = parse({"--version"});
  EXPECT_FALSE(p.result.command);
  EXPECT_EQ(p.result.status, 0);
  EXPECT_EQ(p.out, "Pilvar 1.0.2\n");
  EXPECT_EQ(p.err, "");
}

TEST(ParseCliTest, ScanCollectsRepeatedFoldersInOrder) {
  // The same request in two spellings: path first, then path last with a mix of `--folder X` and
  // `--folder=X`. In the second, the last word must land in `path` and not become a third folder.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"scan", "/Volumes/Disk", "--folder", "/Volumes/Disk/A", "--folder", "/Volumes/Disk/B",
            "--full"},
           {"scan", "--folder", "/Volumes/Disk/A", "--full", "--folder=/Volumes/Disk/B",
            "/Volumes/Disk"}}) {
    const Parsed p = parse(args);
    ASSERT_TRUE(p.result.command) << p.err;
    const auto& scan = std::get<ScanArgs>(*p.result.command);
    EXPECT_EQ(scan.path, "/Volumes/Disk");
    EXPECT_TRUE(scan.full);
    EXPECT_EQ(scan.folders, (std::vector<std::string>{"/Volumes/Disk/A", "/Volumes/Disk/B"}));
  }
  const Parsed plain = parse({"scan", "~/Photos"});
  const auto& scan = std::get<ScanArgs>(*plain.result.command);
  // The tilde comes back as typed; the parser does not expand paths.
  EXPECT_EQ(scan.path, "~/Photos");
  EXPECT_FALSE(scan.full);
  EXPECT_TRUE(scan.folders.empty());
}

TEST(ParseCliTest, DupesDefaultsAndChoices) {
  // Copies the record, here and in the tests below, because parse returns a temporary that is gone
  // at the end of the statement; a reference into it would dangle.
  const auto defaults = std::get<DupesArgs>(*parse({"dupes"}).result.command);
  EXPECT_EQ(defaults.keep, "newest");
  EXPECT_EQ(defaults.basis, "modified");
  EXPECT_EQ(defaults.mode, "trash");
  EXPECT_FALSE(defaults.apply);
  EXPECT_FALSE(defaults.yes);
  // Tests for "not given", which the parser keeps apart from any text.
  EXPECT_FALSE(defaults.dest.has_value());

  const auto set =
      std::get<DupesArgs>(*parse({"dupes", "--keep", "shortest_path", "--basis", "capture",
                                  "--apply", "--mode", "move", "--dest", "/tmp/d", "--yes"})
                               .result.command);
  EXPECT_EQ(set.keep, "shortest_path");
  EXPECT_EQ(set.basis, "capture");
  EXPECT_EQ(set.mode, "move");
  EXPECT_TRUE(set.apply);
  EXPECT_TRUE(set.yes);
  EXPECT_EQ(set.dest, std::optional<std::string>("/tmp/d"));
}

TEST(ParseCliTest, CompareTakesTwoPathsAndAMode) {
  const auto c = std::get<CompareArgs>(
      *parse({"compare", "/a", "/b", "--mode", "fill_a", "--apply"}).result.command);
  EXPECT_EQ(c.a, "/a");
  EXPECT_EQ(c.b, "/b");
  EXPECT_EQ(c.mode, "fill_a");
  EXPECT_TRUE(c.apply);
  // Without --mode the initialiser in CompareArgs must come through the parse untouched.
  EXPECT_EQ(std::get<CompareArgs>(*parse({"compare", "/a", "/b"}).result.command).mode, "both");
}

TEST(ParseCliTest, VerifyRoleAndSyncArguments) {
  // No words after `verify` must give an empty list, not a list with an empty path in it.
  EXPECT_TRUE(std::get<VerifyArgs>(*parse({"verify"}).result.command).paths.empty());
  EXPECT_EQ(std::get<VerifyArgs>(*parse({"verify", "/a", "~/b"}).result.command).paths,
            (std::vector<std::string>{"/a", "~/b"}));

  // The three forms of `role` differ only in which optionals are set: none to list, the path to
  // show, both to set.
  const auto none = std::get<RoleArgs>(*parse({"role"}).result.command);
  EXPECT_FALSE(none.path);
  EXPECT_FALSE(none.role);
  const auto show = std::get<RoleArgs>(*parse({"role", "/a"}).result.command);
  EXPECT_EQ(show.path, std::optional<std::string>("/a"));
  EXPECT_FALSE(show.role);
  for (const char* role : {"master", "onsite", "offsite"}) {
    const auto set = std::get<RoleArgs>(*parse({"role", "/a", role}).result.command);
    EXPECT_EQ(set.path, std::optional<std::string>("/a"));
    EXPECT_EQ(set.role, std::optional<std::string>(role));
  }

  const auto dry = std::get<SyncArgs>(*parse({"sync"}).result.command);
  EXPECT_FALSE(dry.apply);
  EXPECT_FALSE(dry.yes);
  // The flags are independent of each other and of their order, so --yes may come before --apply.
  const auto run = std::get<SyncArgs>(*parse({"sync", "--yes", "--apply"}).result.command);
  EXPECT_TRUE(run.apply);
  EXPECT_TRUE(run.yes);
  EXPECT_EQ(command_name(*parse({"coverage"}).result.command), "coverage");
}

TEST(ParseCliTest, LibrarySubcommands) {
  using Action = LibraryArgs::Action;
  const auto list = std::get<LibraryArgs>(*parse({"library", "list"}).result.command);
  EXPECT_EQ(list.action, Action::list);

  const auto plain = std::get<LibraryArgs>(
      *parse({"library", "create", "Family", "--location", "/d"}).result.command);
  EXPECT_EQ(plain.action, Action::create);
  EXPECT_EQ(plain.name, "Family");
  EXPECT_EQ(plain.location, "/d");
  EXPECT_EQ(plain.strategy, "type_year_month");
  EXPECT_TRUE(plain.dedupe);
  // Checks that the optional is empty, not that it holds false: neither sidecar flag was given.
  EXPECT_FALSE(plain.sidecars);

  // --no-sidecars must give an optional that holds false. An empty one would compare unequal, so
  // the test would catch a flag that was parsed but not recorded.
  for (const auto& [flag, sidecars] :
       std::vector<std::pair<std::string, bool>>{{"--sidecars", true}, {"--no-sidecars", false}}) {
    const auto c = std::get<LibraryArgs>(*parse({"library", "create", "F", "--location=/d",
                                                 "--strategy", "flat", "--no-dedupe", flag})
                                              .result.command);
    EXPECT_EQ(c.strategy, "flat");
    EXPECT_FALSE(c.dedupe);
    EXPECT_EQ(c.sidecars, std::optional<bool>(sidecars)) << flag;
  }

  const auto build =
      std::get<LibraryArgs>(*parse({"library", "build", "#2", "--estimate"}).result.command);
  EXPECT_EQ(build.action, Action::build);
  // Names and ids share one field, and the parser passes "#2" on as plain text.
  EXPECT_EQ(build.name, "#2");
  EXPECT_TRUE(build.estimate);
  EXPECT_FALSE(std::get<LibraryArgs>(*parse({"library", "build", "x"}).result.command).estimate);

  // Options after the source list must end it: "--no-dedupe" and "--yes" may not show up among the
  // sources.
  const auto merge = std::get<LibraryArgs>(
      *parse({"library", "merge", "T", "A", "B", "--no-dedupe", "--yes"}).result.command);
  EXPECT_EQ(merge.action, Action::merge);
  EXPECT_EQ(merge.name, "T");
  EXPECT_EQ(merge.sources, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(merge.dedupe);
  EXPECT_TRUE(merge.yes);
  // Parsed again without flags, because merge has its own --no-dedupe variable, separate from the
  // one create uses.
  const auto merge_plain =
      std::get<LibraryArgs>(*parse({"library", "merge", "T", "A"}).result.command);
  EXPECT_TRUE(merge_plain.dedupe);
  EXPECT_FALSE(merge_plain.yes);
}

TEST(ParseCliTest, CommandsWithoutOptions) {
  for (const char* word : {"discover", "dedupe", "media", "report", "clutter"}) {
    const Parsed p = parse({word});
    ASSERT_TRUE(p.result.command) << word << p.err;
    // Leads the word through the parser and back through command_name, so the two spellings cannot
    // drift apart.
    EXPECT_EQ(command_name(*p.result.command), word);
  }
}

// `usage_of` names the level that must report the error. An unknown word such as `library delete`
// selects nothing below library, so library reports it; `library create N` has reached create,
// which misses its --location.
TEST(ParseCliTest, UsageErrorsGiveStatusTwoWithUsageOnTheErrorStream) {
  const struct {
    std::vector<std::string> args;
    const char* usage_of;
  } cases[] = {
      {{"scan"}, "pilvar scan"},
      {{"scan", "/x", "--bogus"}, "pilvar scan"},
      {{"scan", "/x", "/y"}, "pilvar scan"},
      {{"scan", "/x", "--folder"}, "pilvar scan"},
      {{"dupes", "--keep", "largest"}, "pilvar dupes"},
      {{"dupes", "--mode", "copy"}, "pilvar dupes"},
      {{"compare", "/a"}, "pilvar compare"},
      {{"compare", "/a", "/b", "--mode", "sideways"}, "pilvar compare"},
      {{"report", "extra"}, "pilvar report"},
      {{"verify", "--bogus"}, "pilvar verify"},
      {{"coverage", "/x"}, "pilvar coverage"},
      {{"role", "/x", "cloud"}, "pilvar role"},
      {{"role", "/x", "onsite", "extra"}, "pilvar role"},
      {{"sync", "--force"}, "pilvar sync"},
      {{"library"}, "pilvar library"},
      {{"library", "delete", "x"}, "pilvar library"},
      {{"library", "create", "N"}, "pilvar library create"},
      {{"library", "create", "--location", "/d"}, "pilvar library create"},
      {{"library", "create", "N", "--location", "/d", "--strategy", "smart"},
       "pilvar library create"},
      {{"library", "build"}, "pilvar library build"},
      {{"library", "build", "x", "--apply"}, "pilvar library build"},
      {{"library", "merge", "T"}, "pilvar library merge"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.result.command) << c.args[0];
    EXPECT_EQ(p.result.status, 2) << c.args[0];
    EXPECT_EQ(p.out, "");
    // rfind with start position 0 can match only at index 0, so this is a "starts with" test.
    EXPECT_EQ(p.err.rfind(std::string("Usage: ") + c.usage_of + " ", 0), 0u) << p.err;
    // The usage check alone would also accept a nested command, since "Usage: pilvar library
    // create" begins with "Usage: pilvar library ". The text ": error: " right after the name pins
    // the exact level.
    EXPECT_NE(p.err.find(std::string(c.usage_of) + ": error: "), std::string::npos) << p.err;
  }
}

TEST(ParseCliTest, HelpTextsAndExitZero) {
  // Help is asked for without the required path, yet it must win over the complaint about the
  // missing argument and give 0.
  const Parsed scan = parse({"scan", "--help"});
  EXPECT_EQ(scan.result.status, 0);
  EXPECT_FALSE(scan.result.command);
  for (const char* text :
       {"Absolute path to scan", "Full rescan (not incremental)",
        "Scan only this subfolder (absolute path under the drive); repeatable", "SUBPATH"}) {
    EXPECT_NE(scan.out.find(text), std::string::npos) << text;
  }
  const Parsed compare = parse({"compare", "-h"});
  // The non-ASCII signs must reach the output byte for byte.
  EXPECT_NE(compare.out.find("fill_a = A\u2287B, fill_b = B\u2287A, both = A=B (default)"),
            std::string::npos);
  EXPECT_NE(compare.out.find("Perform the copy (default is a dry run)"), std::string::npos);
  const Parsed dupes = parse({"dupes", "--help"});
  // The comma-separated lists come from the IsMember checks, so they show that the help names the
  // accepted words.
  for (const char* text : {"Actually perform the action", "Destination folder for --mode move",
                           "Confirm modifying files", "newest,oldest,shortest_path",
                           "modified,capture", "trash,move,delete"}) {
    EXPECT_NE(dupes.out.find(text), std::string::npos) << text;
  }
}

TEST(ParseCliTest, NoSubcommandPrintsTheOverview) {
  const Parsed p = parse({});
  EXPECT_EQ(p.result.status, 0);
  EXPECT_FALSE(p.result.command);
  // Each fragment must be found unbroken, so a line wrapped inside one of them would fail here.
  for (const char* text :
       {"Pilvar CLI", "List mounted drives", "Scan a folder/drive into the inventory",
        "Run duplicate detection", "Extract media metadata",
        "Preview or apply duplicate cleanup (exact groups)", "Print an inventory report",
        "Generate a shareable Clutter Report (HTML) into the Reports folder",
        "Compare two folders A ~ B and optionally reconcile by copying",
        "4: corrupted or unreadable files found", "Show the backup synchronisation plan",
        "List, create, build or merge libraries", "Show the backup role of registered locations"}) {
    EXPECT_NE(p.out.find(text), std::string::npos) << text;
  }
}

TEST(ParseServeTest, OptionsDefaultsAndErrors) {
  std::ostringstream out, err;
  const ParsedServe defaults = parse_serve({}, out, err);
  ASSERT_TRUE(defaults.args);
  EXPECT_EQ(defaults.args->host, "0.0.0.0");
  EXPECT_EQ(defaults.args->port, 8765);

  const ParsedServe set = parse_serve({"--host", "10.0.0.2", "--port=9000"}, out, err);
  ASSERT_TRUE(set.args);
  EXPECT_EQ(set.args->host, "10.0.0.2");
  EXPECT_EQ(set.args->port, 9000);

  // Both spellings, with a space and with an equals sign, must satisfy the rule that the
  // certificate and key come together.
  const ParsedServe tls = parse_serve({"--cert", "c.pem", "--key=k.pem"}, out, err);
  ASSERT_TRUE(tls.args);
  EXPECT_EQ(tls.args->cert, "c.pem");
  EXPECT_EQ(tls.args->key, "k.pem");
  EXPECT_EQ(defaults.args->cert, "");

  // The cases are a port that is not a number, an unknown option, a stray word, a certificate
  // without its key and a key without its certificate.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--port", "abc"}, {"--tls"}, {"x"}, {"--cert", "c.pem"}, {"--key", "k.pem"}}) {
    // Fresh streams for each case, because the usage line is expected at the very start of the
    // error text.
    std::ostringstream o, e;
    const ParsedServe p = parse_serve(bad, o, e);
    EXPECT_FALSE(p.args);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(e.str().rfind("Usage: pilvar serve", 0), 0u) << e.str();
  }

  std::ostringstream o, e;
  const ParsedServe help = parse_serve({"--help"}, o, e);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(o.str().find("Interface to bind (default: all; prefer a VPN address)"),
            std::string::npos);
  EXPECT_NE(o.str().find("Port (default: 8765)"), std::string::npos);
}

}  // namespace
}  // namespace pilvar::cli

/*
 * Checks the helpers of classify.h, mostly with tables of inputs and expected answers run through
 * one loop whose failure message names the row. The tests build up from the extension of a name to
 * the category found from it and then to the extension sets themselves. Placeholder detection is
 * fed hand-built stat records, so no real cloud file is needed. Ignore patterns are tried through
 * should_ignore and through prepared IgnoreRules, where the system's fnmatch serves as the
 * reference answer.
 */
#include "pilvar/util/classify.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pilvar/util/placeholder_fs.h"

namespace pilvar {
namespace {

TEST(FileExtension, FollowsTheLastDotRule) {
  // The last dot decides, and it yields nothing when it is the first or the final character of the
  // name. So ".bashrc" has no extension but ".x.PDF" has ".pdf", and "a.b." gives an empty string
  // rather than falling back to ".b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Photo.JPG", ".jpg"},
      {"archive.tar.gz", ".gz"},
      {".bashrc", ""},
      {"notes.", ""},
      {"Makefile", ""},
      {"/a.dir/Makefile", ""},  // a dot in a parent folder is not the file's extension
      {"/x/y/IMG_0001.HEIC", ".heic"},
      {"..", ""},
      {"a.b.", ""},
      {".x.PDF", ".pdf"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(file_extension(path), ext) << path;
}

TEST(Classify, NamesTheCategoryOfTheExtension) {
  // Other covers three different situations: no extension at all ("Makefile", and "jpg" without
  // its dot), a leading dot only (".profile"), and a real extension that is in none of the sets
  // ("setup.exe").
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"IMG_0001.HEIC", CATEGORY_IMAGE},   {"song.FLAC", CATEGORY_AUDIO},
      {"backup.tar.gz", CATEGORY_ARCHIVE}, {"Makefile", CATEGORY_OTHER},
      {".profile", CATEGORY_OTHER},        {"clip.m2ts", CATEGORY_VIDEO},
      {"deck.Numbers", CATEGORY_DOCUMENT}, {"raw.cr3", CATEGORY_IMAGE},
      {"setup.exe", CATEGORY_OTHER},       {"disk.dmg", CATEGORY_ARCHIVE},
      {"/music/x.aiff", CATEGORY_AUDIO},   {"jpg", CATEGORY_OTHER},
  };
  for (const auto& [path, cat] : cases) EXPECT_EQ(classify(path), cat) << path;
}

TEST(Classify, ExtensionSetsAreDisjointAndLowerCase) {
  std::set<std::string_view> seen;
  // The set seen is shared by the five calls below, so an extension listed in two categories fails
  // at its second insert.
  auto add_all = [&](const auto& set, std::string_view cat) {
    for (std::string_view e : set) {
      EXPECT_TRUE(seen.insert(e).second) << e << " appears twice";
      EXPECT_EQ(e.front(), '.');
      std::string name = "x";
      name.append(e);
      // The round trip through a made-up name proves the form of the entry: ".JPG" would come back
      // as ".jpg" and ".tar.gz" as ".gz", and either could never be found by a lookup on
      // file_extension's result.
      EXPECT_EQ(file_extension(name), e);
      EXPECT_EQ(category_of_extension(e), cat) << e;
    }
  };
  add_all(IMAGE_EXTENSIONS, CATEGORY_IMAGE);
  add_all(VIDEO_EXTENSIONS, CATEGORY_VIDEO);
  add_all(AUDIO_EXTENSIONS, CATEGORY_AUDIO);
  add_all(DOCUMENT_EXTENSIONS, CATEGORY_DOCUMENT);
  add_all(ARCHIVE_EXTENSIONS, CATEGORY_ARCHIVE);
  // The sizes of the five sets in the order added, 60 in total. Adding or removing an extension
  // means changing its term here.
  EXPECT_EQ(seen.size(), 18u + 11 + 8 + 15 + 8);
}

TEST(IsMedia, ImageVideoAndAudioOnly) {
  EXPECT_TRUE(is_media("a.jpeg"));
  EXPECT_TRUE(is_media("a.MOV"));
  EXPECT_TRUE(is_media("a.mp3"));
  EXPECT_FALSE(is_media("a.pdf"));
  EXPECT_FALSE(is_media("a.zip"));
  EXPECT_FALSE(is_media("a"));
}

TEST(IsCloudPlaceholder, BlocksOrDatalessFlag) {
  struct Case {
    const char* what;
    StatusRecord st;
    bool expected;
  };
  // Each record is size, blocks, flags. A size above zero with zero blocks is enough, and so is
  // the dataless flag alone. An unreported block count is not the same as zero, so without the
  // flag it proves nothing.
  const std::vector<Case> cases = {
      {"5 MB with 0 blocks", {5'000'000, 0, 0}, true},
      {"empty with 0 blocks", {0, 0, 0}, false},
      {"blocks and dataless flag", {4096, 8, SF_DATALESS}, true},
      {"ordinary file", {4096, 8, 0}, false},
      {"blocks not reported", {4096, std::nullopt, 0}, false},
      {"blocks not reported, dataless", {4096, std::nullopt, SF_DATALESS}, true},
      {"other flags only", {4096, 8, 0x1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_cloud_placeholder(c.st), c.expected) << c.what;
    // Leaving out the file system argument must mean the same as possible, the reading that lets
    // missing blocks count.
    EXPECT_EQ(is_cloud_placeholder(c.st, PlaceholderFs::possible), c.expected) << c.what;
  }
}

// On a local file system a size without blocks is an ordinary sparse file (a disk image
// made with truncate); only the dataless flag still says "online-only".
TEST(IsCloudPlaceholder, OnALocalFileSystemOnlyTheDatalessFlagCounts) {
  struct Case {
    const char* what;
    StatusRecord st;
    bool expected;
  };
  // The first row has the shape that counts as a placeholder in the test above, a size with zero
  // blocks, and flips to false here. Its size also needs more than 32 bits.
  const std::vector<Case> cases = {
      {"10 GB sparse disk image", {10'000'000'000, 0, 0}, false},
      {"empty with 0 blocks", {0, 0, 0}, false},
      {"dataless flag, no blocks", {4096, 0, SF_DATALESS}, true},
      {"dataless flag, blocks", {4096, 8, SF_DATALESS}, true},
      {"ordinary file", {4096, 8, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_cloud_placeholder(c.st, PlaceholderFs::impossible), c.expected) << c.what;
  }
}

TEST(IsCloudPlaceholder, StatusRecordOfARealStat) {
  // Zero-initialised, so no flag can be set by chance and the final answer rests only on 10 bytes
  // with 0 blocks.
  struct stat st {};
  st.st_size = 10;
  st.st_blocks = 0;
  StatusRecord r = status_record(st);
  EXPECT_EQ(r.size, 10);
  ASSERT_TRUE(r.blocks.has_value());
  EXPECT_TRUE(is_cloud_placeholder(r));
}

TEST(HumanSize, UnitsAndRounding) {
  // Units step by 1024 and show one decimal, except plain bytes. 1048575 is below 1024 * 1024, so
  // it stays in KB although 1023.999 prints as 1024.0. PB is the last unit, so larger values just
  // grow in front of it.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {1000000000, "953.7 MB"},
      {std::int64_t{1} << 40, "1.0 TB"},
      {1503238553, "1.4 GB"},
      {-5, "-5 B"},
      {std::int64_t{1024} << 50, "1024.0 PB"},
      {std::int64_t{5000} << 50, "5000.0 PB"},
      {1075, "1.0 KB"},  // 1.0498..
      {1126, "1.1 KB"},  // 1.0996..
      // Exact ties (1.25, 1.75) round to the even neighbour, as printf does.
      {1280, "1.2 KB"},
      {1792, "1.8 KB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_size(n), text) << n;
}

TEST(ShouldIgnore, DefaultSettings) {
  const std::vector<std::string> defaults = {".DS_Store", "Thumbs.db",  ".Spotlight-V100",
                                             ".Trashes",  ".fseventsd", "@eaDir",
                                             "~$*",       "*.tmp"};
  struct Case {
    const char* name;
    bool hidden_flag;
    bool expected;
  };
  // With hidden_flag set, a leading dot is enough to be ignored, which is why ".git" changes its
  // answer with the flag while ".DS_Store" does not. "tmp" stays because "*.tmp" needs the dot.
  const std::vector<Case> cases = {
      {".DS_Store", true, true},
      {"Thumbs.db", true, true},
      {"@eaDir", true, true},
      {"~$Report.docx", true, true},
      {".~lock.Budget.ods#", true, true},
      {"cache.tmp", true, true},
      {"Report.docx", true, false},
      {".git", true, true},
      {".git", false, false},
      {".DS_Store", false, true},  // in the pattern list
      {"thumbs.db", true, false},  // exact names are case-sensitive
      {"cache.TMP", true, false},  // so are globs
      {"tmp", true, false},
      {"x.tmp.bak", true, false},  // a glob matches the whole name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_ignore(c.name, defaults, c.hidden_flag), c.expected)
        << c.name << " hidden=" << c.hidden_flag;
  }
}

// With no patterns and hidden names allowed, only the built-in rules are left. The two refused
// names are near misses: one lacks the closing "#", the other has "~$" at its end instead of its
// start.
TEST(ShouldIgnore, AlwaysIgnoredGlobsApplyWithAnEmptyList) {
  EXPECT_TRUE(should_ignore("~$x.docx", {}, false));
  EXPECT_TRUE(should_ignore(".~lock.Budget.ods#", {}, false));
  EXPECT_FALSE(should_ignore(".~lock.Budget.ods", {}, false));
  EXPECT_FALSE(should_ignore("x~$", {}, false));
}

TEST(ShouldIgnore, GlobRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool expected;
  };
  // The hidden flag is off, so ".hidden" can match only through "*", which therefore also covers a
  // leading dot. "a*b" against "ab" shows that a star may stand for nothing.
  const std::vector<Case> cases = {
      {"file?.log", "file1.log", true}, {"file?.log", "file12.log", false},
      {"[abc].txt", "b.txt", true},     {"[abc].txt", "d.txt", false},
      {"[!abc].txt", "d.txt", true},    {"[!abc].txt", "a.txt", false},
      {"*", ".hidden", true},           {"IMG_[0-9]*", "IMG_7x", true},
      {"IMG_[0-9]*", "IMG_x7", false},  {"a*b", "ab", true},
      {"plain", "plain", true},         {"plain", "plainer", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_ignore(c.name, {c.pattern}, false), c.expected)
        << c.pattern << " vs " << c.name;
  }
}

// The prepared rules skip fnmatch on a fixed head and tail of the glob; every pattern
// shape that could make that shortcut wrong (escapes, brackets, '*' inside brackets, a
// trailing '*') must still answer exactly as fnmatch does.
TEST(IgnoreRules, AgreesWithFnmatchOnEveryPatternShape) {
  // The doubled backslashes are one backslash in the pattern, so "ab\\*" matches only the literal
  // name "ab*". In "[]]*q" the first "]" is a member of the bracket, which makes "]q" and "]xq"
  // match.
  const std::vector<std::string> patterns = {
      "*.tmp", "~$*", "a*b*c", "ab\\*", "ab\\*cd", "*\\]", "[*]x", "x[*]",  "*[ab]c",
      "?*",    "*?",  "*",     "a?c",   "[!a]*z",  "*z]",  "a*",   "*a\\*", "[]]*q"};
  const std::vector<std::string> names = {
      "",      "x.tmp", ".tmp", "x.tmpx", "~$doc", "~x$", "abc", "axbxc", "ab*",
      "ab*cd", "abXcd", "x]",   "*x",     "xx",    "x*",  "ac",  "bc",    "aXc",
      "bz",    "az",    "z]",   "a",      "a*",    "ba*", "]q",  "]xq",   "qq"};
  for (const std::string& p : patterns) {
    // One pattern per object, so a disagreement points at that pattern, and the hidden flag is off
    // because it would ignore ".tmp" whatever the pattern says.
    const IgnoreRules rules({p}, false);
    for (const std::string& n : names) {
      // The built-in "~$" rule applies beside every pattern, so the reference has to allow for it:
      // "~$doc" is ignored even under "a*". A lock-file name added to the list above would need
      // the same allowance.
      EXPECT_EQ(rules.matches(n), ::fnmatch(p.c_str(), n.c_str(), 0) == 0 || n.starts_with("~$"))
          << p << " vs '" << n << "'";
    }
  }
  // A pattern without wildcards must equal the whole name, so one extra character is refused. The
  // hidden flag and the built-in lock-file rule work beside the list.
  const IgnoreRules hidden({"Thumbs.db"}, true);
  EXPECT_TRUE(hidden.matches(".x"));
  EXPECT_TRUE(hidden.matches("Thumbs.db"));
  EXPECT_FALSE(hidden.matches("Thumbs.db2"));
  EXPECT_TRUE(hidden.matches(".~lock.a.ods#"));
}

TEST(ShouldIgnore, FirstMatchingPatternIsEnoughInAnyPosition) {
  // The match sits in the middle of the list, so neither the first nor the last pattern may decide
  // alone.
  EXPECT_TRUE(should_ignore("b", {"a", "b", "c"}, false));
  EXPECT_FALSE(should_ignore("d", {"a", "b", "c"}, false));
}

}  // namespace
}  // namespace pilvar

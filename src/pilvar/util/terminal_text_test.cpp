/*
 * Runs terminal_safe over a table of inputs and exact outputs, covering text that must pass
 * unchanged, control characters, and malformed UTF-8.
 */
#include "pilvar/util/terminal_text.h"

#include <gtest/gtest.h>

namespace pilvar {
namespace {

TEST(TerminalSafe, EscapesControlsAndInvalidBytesAndKeepsPrintableText) {
  // A hex escape in a literal takes every hex digit that follows, so strings with 2J after \x9b
  // are split in two. The NUL case gives its length, or the string would end at the NUL.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/path name.txt", "plain/path name.txt"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7"},
      {"\x1b[2Jwiped", "\\x1b[2Jwiped"},
      {"\x1b]0;title\a.txt", "\\x1b]0;title\\x07.txt"},
      {"hidden\rshown", "hidden\\rshown"},
      {"a\tb\nc", "a\\tb\\nc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u009b2J"},
      {"lone \x9b"
       "2J",
       "lone \\x9b2J"},
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace pilvar

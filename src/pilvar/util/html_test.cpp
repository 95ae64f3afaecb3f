/*
 * Checks the escaping with a table of inputs and exact outputs, then the attribute variant once.
 */
#include "pilvar/util/html.h"

#include <gtest/gtest.h>

#include <string>

namespace pilvar {
namespace {

TEST(HtmlEscape, ReplacesTheFiveSpecialCharactersAndKeepsEverythingElse) {
  struct Case {
    std::string in, out;
  };
  // The row with a NUL passes its length, since a plain literal would end at the NUL and leave
  // only "a" to test.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},  // already-escaped text is escaped again, not trusted
      {"say \"hi\" it's", "say &quot;hi&quot; it&#x27;s"},
      {"Fotoğraf — ≈ ·", "Fotoğraf — ≈ ·"},  // UTF-8 untouched
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
  EXPECT_EQ(html_attr("x\"onclick='y'"), "x&quot;onclick=&#x27;y&#x27;");
}

}  // namespace
}  // namespace pilvar

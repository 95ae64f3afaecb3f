/*
 * Checks the artwork helpers on small hand-made inputs: base64 encoding, turning an SVG file into
 * a data URI, inlining SVG markup, and the built-in chip and mascot drawings. Expected texts are
 * written out in full where the output is short. Longer output is searched for fragments that must
 * survive or must be gone.
 */
#include "pilvar/reports/clutter_art.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pilvar/database/test_support.h"

namespace pilvar::reports {
namespace {

TEST(ClutterArt, Base64MatchesTheStandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // Bytes ff fe 00 split into the six-bit values 63, 63, 56 and 0, giving "//4A". The explicit
  // length 3 keeps the trailing NUL, at which a plain C string would end.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(ClutterArt, UnreadableAssetsAreAbsent) {
  db::test::TempDir dir;
  EXPECT_FALSE(svg_data_uri(dir.path() / "missing.svg"));
  EXPECT_FALSE(svg_data_uri(dir.path()));  // a folder is not an asset
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // next line reads them.
  std::ofstream(dir.path() / "a.svg") << "<svg/>";
  EXPECT_EQ(svg_data_uri(dir.path() / "a.svg"), "data:image/svg+xml;base64,PHN2Zy8+");
}

TEST(ClutterArt, InlinedSvgIsPrefixedAndStrippedOfActiveContent) {
  const std::string svg =
      "<?xml version=\"1.0\"?>\n<!-- made by hand -->\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\">"
      "<style>.fill{fill:url(#grad)} #grad{opacity:.5} rect.a{stroke:#fff}</style>"
      "<defs><linearGradient id=\"grad\"/></defs>"
      "<SCRIPT type=\"text/javascript\">alert(2)</SCRIPT>"
      "<rect class=\"fill a\" fill=\"url(#grad)\" onclick='x()'/>"
      "<use href=\"#grad\"/><use href=\"#other\"/></svg>";
  const std::string out = inline_svg(svg, "wl-", "toolbar-logo");
  EXPECT_EQ(out.rfind("<svg class=\"toolbar-logo\" xmlns=", 0), 0u) << out;
  for (const char* gone : {"<?xml", "made by hand", "onload", "onclick", "alert", "SCRIPT"}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  }
  // "#other" stays unprefixed because no element in the input has that id, and the colour "#fff"
  // must not be mistaken for an id selector.
  for (const char* kept : {"id=\"wl-grad\"", "class=\"wl-fill wl-a\"", "fill=\"url(#wl-grad)\"",
                           "href=\"#wl-grad\"", "href=\"#other\"", ".wl-fill{fill:url(#wl-grad)}",
                           "#wl-grad{opacity:.5}", "rect.wl-a{stroke:#fff}"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept << "\n" << out;
  }
  EXPECT_EQ(inline_svg("not svg at all", "wl-", "x"), "");
}

TEST(ClutterArt, ChipsAndMascotHaveTheirBoxesAndLabels) {
  for (Chip c : {Chip::kImage, Chip::kPdf, Chip::kSheet, Chip::kDocument, Chip::kFolder}) {
    const std::string s = chip_svg(c, "chip");
    EXPECT_EQ(s.rfind("<svg class=\"chip\" viewBox=\"0 0 52 64\"", 0), 0u);
  }
  EXPECT_NE(chip_svg(Chip::kPdf, "c").find(">PDF<"), std::string::npos);
  EXPECT_NE(fallback_mascot_svg("m").find("aria-label=\"Pilvar mascot\""), std::string::npos);
}

}  // namespace
}  // namespace pilvar::reports

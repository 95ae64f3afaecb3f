// The pure parts of the Clutter Report: grading, rounding, display forms, type bars, the
// scope label, and rendering of hand-made figures.
#include "pilvar/reports/clutter_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pilvar/database/test_support.h"

namespace pilvar::reports {
namespace {

// Checks the report's helper functions against fixed tables of inputs and results, then checks
// rendered pages by searching the HTML for exact fragments. The rendering tests start from
// `sample_figures()`, change the fields they are about and pass an empty folder for the assets.
// Because the fragments include markup, a change to the template's tags or attributes can fail a
// test even when the figures are right. This helper counts matches of a fragment and moves on by
// one character after each, so overlapping matches would count too.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(ClutterGrade, BandsByPercentage) {
  struct Case {
    std::int64_t pct;
    std::string grade;
  };
  // Each band is tested at its first and last percentage, so moving a limit by one fails a case:
  // 22 is still C and 23 is already D, 35 is still D and 36 is E.
  const Case cases[] = {{0, "A"},  {2, "A"},   {3, "A-"},  {4, "A-"},  {5, "B"},  {7, "B"},
                        {8, "B-"}, {10, "B-"}, {11, "C+"}, {15, "C+"}, {16, "C"}, {22, "C"},
                        {23, "D"}, {35, "D"},  {36, "E"},  {100, "E"}};
  // The percentage is streamed into the message because every case fails on this same line.
  for (const Case& c : cases) EXPECT_EQ(clutter_grade(c.pct).grade, c.grade) << c.pct;
  EXPECT_EQ(clutter_grade(0).verdict, "Impressively tidy — barely a byte wasted.");
  EXPECT_EQ(clutter_grade(30).verdict, "Lots to reclaim — the pilvo has work to do.");
  EXPECT_EQ(clutter_grade(36).verdict, "Serious clutter. A big cleanup awaits.");
}

TEST(ClutterPercent, RoundsHalfToEvenAndIsZeroForAnEmptyInventory) {
  struct Case {
    std::int64_t reclaimable, total, pct;
  };
  // The ties tell half-to-even from half-up: 250 of 10,000 is 2.5 % and must give 2, where half-up
  // gives 3, while 3.5 goes up to the even 4. 451 is just past a tie and rounds up normally. A
  // total of 0 must give 0 and not divide. In the last case, multiplying the reclaimable bytes by
  // 100 first would exceed a 64-bit integer.
  const Case cases[] = {
      {450, 10'000, 4},  // 4.5 -> 4
      {250, 10'000, 2},  // 2.5 -> 2
      {350, 10'000, 4},  // 3.5 -> 4
      {451, 10'000, 5},
      {0, 0, 0},
      {0, 10, 0},
      {10, 10, 100},
      {4'000'000'000'000'000'000, 8'000'000'000'000'000'000, 50},  // no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clutter_percent(c.reclaimable, c.total), c.pct) << c.reclaimable << "/" << c.total;
  }
}

TEST(ClutterDisplay, RingOffsetCountsAndGenerationTime) {
  // The offset is the part of the ring left undrawn: 389.6 * (1 - 50/100) = 194.8 at 50 %, and 0.0
  // draws the full circle. Without the cap, 250 % would give a negative offset.
  EXPECT_EQ(ring_dash_offset(0), "389.6");
  EXPECT_EQ(ring_dash_offset(50), "194.8");
  EXPECT_EQ(ring_dash_offset(100), "0.0");
  EXPECT_EQ(ring_dash_offset(250), "0.0");  // capped at 100 %

  // 999 and 1000 sit on either side of the first separator; 1234567 needs two.
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(999), "999");
  EXPECT_EQ(format_count(1000), "1,000");
  EXPECT_EQ(format_count(1234567), "1,234,567");

  // `std::tm` counts years from 1900 and months from 0, so 125 and 2 mean March 2025. The weekday
  // is left at zero, so the expected text cannot depend on it.
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 15;
  tm.tm_min = 7;
  EXPECT_EQ(format_generated(tm), "05 Mar 2025 · 3:07 PM");
  // The 12-hour clock has two special cases: hour 0 is shown as 12 AM and hour 12 as 12 PM, while
  // 15 becomes 3 PM.
  tm.tm_hour = 0;
  EXPECT_EQ(format_generated(tm), "05 Mar 2025 · 12:07 AM");
  tm.tm_hour = 12;
  tm.tm_mon = 11;
  EXPECT_EQ(format_generated(tm), "05 Dec 2025 · 12:07 PM");
}

TEST(ClutterScopeLabel, NamesUpToThreeLocationsThenCountsTheRest) {
  auto drive = [](std::string label, std::optional<std::string> mount = std::nullopt) {
    db::Drive d;
    d.label = std::move(label);
    d.mount_path = std::move(mount);
    return d;
  };
  EXPECT_EQ(clutter_scope_label({}), "your Mac");
  EXPECT_EQ(clutter_scope_label({drive("A")}), "A");
  // Shows the order of fallbacks for a name: the label, then the mount path when the label is
  // empty, then the word "folder" when there is neither.
  EXPECT_EQ(clutter_scope_label({drive("A"), drive("", "/Volumes/B"), drive("")}),
            "A, /Volumes/B, folder");
  // From four locations on, only the first two are named, so the rest is 4 - 2 = 2. Three
  // locations are still listed in full, as above.
  EXPECT_EQ(clutter_scope_label({drive("A"), drive("B"), drive("C"), drive("D")}), "A, B +2 more");
}

TEST(ClutterTypeBars, KeepsTheFourLargestLabelledAndAppendsOtherWhenNotZero) {
  // The category is taken as JSON so that a row can also carry null, as a file without a category
  // does.
  auto row = [](nlohmann::ordered_json cat, std::int64_t bytes) {
    return db::Row{{"category", cat}, {"n", 1}, {"bytes", bytes}};
  };
  // Five labelled categories: the smallest (audio) is dropped, not folded into Other.
  std::vector<TypeBar> bars = clutter_type_bars(
      {row("video", 500), row("image", 900), row("other", 40), row("document", 300),
       row(nullptr, 2), row("archive", 200), row("audio", 100)});
  // The bars come back by falling size although the rows went in unsorted. Other is added last and
  // sums the "other" row and the null row, 40 + 2 = 42; the 100 bytes of audio are not in it.
  const std::vector<TypeBar> expected = {{"Photos", "#2563EB", 900},
                                         {"Videos", "#0B6E7E", 500},
                                         {"Documents", "#E0533D", 300},
                                         {"Archives", "#6C8486", 200},
                                         {"Other", "#6C8486", 42}};
  EXPECT_EQ(bars, expected);

  // A labelled category of size 0 is no bar; no Other without an amount.
  bars = clutter_type_bars({row("audio", 7), row("video", 0)});
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(bars, (std::vector<TypeBar>{{"Audio", "#2FA36B", 7}}));
  EXPECT_TRUE(clutter_type_bars({}).empty());
}

// The grade, verdict and percentage are set by hand, not computed, so a rendering test does not
// depend on the grading functions. The two type sizes, 1000 and 1, are far apart on purpose: the
// smaller one needs the minimum bar width. Each call returns a new object that a test may change
// freely.
ClutterFigures sample_figures() {
  ClutterFigures f;
  f.generated = "05 Mar 2025 · 3:07 PM";
  f.scope = "Disk";
  f.version = "1.0.2";
  f.total_files = 1234;
  f.total_bytes = 10'000'000'000;
  f.reclaimable_bytes = 5'000'000'000;
  f.clutter_pct = 50;
  f.grade = "E";
  f.verdict = "Serious clutter. A big cleanup awaits.";
  f.cloud_year = cloud_cost_per_year(f.reclaimable_bytes);
  f.by_type = {{"Videos", "#0B6E7E", 1000}, {"Other", "#6C8486", 1}};
  return f;
}

TEST(ClutterRender, CloudLineRingAndBarWidths) {
  db::test::TempDir empty_assets;
  const std::string html = render_clutter_report_html(sample_figures(), empty_assets.path());
  // 5 decimal GB * 0.3 = 1.5 dollars: rounded half to even.
  EXPECT_NE(html.find(" · ≈ $2/yr in cloud storage <span class=\"est\">(est.)</span>"),
            std::string::npos);
  EXPECT_NE(html.find("stroke-dasharray=\"389.6\" stroke-dashoffset=\"194.8\""), std::string::npos);
  EXPECT_NE(html.find("<div class=\"ring-pct\">50%</div>"), std::string::npos);
  // The larger type fills the track. The other is 1 against 1000, about 0.1 %, and is raised to 3
  // % so that it stays visible.
  EXPECT_NE(html.find("width:100%;background:#0B6E7E"), std::string::npos);
  EXPECT_NE(html.find("width:3%;background:#6C8486"), std::string::npos);  // at least 3 %
  EXPECT_NE(html.find(">1,234</div><div class=\"cap\">files inventoried"), std::string::npos);
  EXPECT_NE(html.find("Your files aren't<br><span class=\"amber\">in a row</span> — yet."),
            std::string::npos);

  ClutterFigures tidy = sample_figures();
  // Only the reclaimable bytes and the yearly cost become 0; `clutter_pct` stays 50 and the grade
  // stays E. The "already" headline therefore cannot come from the percentage or the grade.
  tidy.reclaimable_bytes = 0;
  tidy.cloud_year = 0;
  const std::string tidy_html = render_clutter_report_html(tidy, empty_assets.path());
  EXPECT_EQ(tidy_html.find("in cloud storage"), std::string::npos);
  EXPECT_NE(tidy_html.find("Your files are<br><span class=\"amber\">in a row</span> — already."),
            std::string::npos);
}

TEST(ClutterRender, EveryUserValueIsEscaped) {
  // Holds all five characters that HTML escaping replaces: both angle brackets, the double quote,
  // the ampersand and the apostrophe. The escaped form below must match exactly, so a value
  // escaped twice or with another entity for the apostrophe would not be counted.
  const std::string evil = "<script>alert(\"x\")</script>&'";
  const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#x27;";
  ClutterFigures f = sample_figures();
  f.generated = evil;
  f.scope = evil;
  f.version = evil;
  f.grade = evil;
  f.verdict = evil;
  // The colour lands inside a style attribute, so it gets its own text that tries to close the
  // attribute and open a tag. It differs from `evil`, so it does not add to the count at the end;
  // the search for a script tag covers it.
  f.by_type = {{evil, "#fff\"><script>", 5}};
  f.top_groups = {{evil, 2, 10}};
  // One risk carries the text in its second field and the other in its first, so each field is
  // tested once and the two add two to the count.
  f.backup_risks = {{"t", evil}, {evil, ""}};
  db::test::TempDir empty_assets;
  const std::string html = render_clutter_report_html(f, empty_assets.path());
  std::string lower = html;
  // The page is lower-cased so that a script tag in any mix of cases is found. The cast to
  // unsigned char is required: the page has UTF-8 bytes above 127, and passing a negative char to
  // `tolower` is undefined.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("<script"), std::string::npos);
  // generated, scope (meta and tile), version, grade, verdict, bar label, group name, two risks.
  EXPECT_EQ(occurrences(html, escaped), 10);
}

}  // namespace
}  // namespace pilvar::reports

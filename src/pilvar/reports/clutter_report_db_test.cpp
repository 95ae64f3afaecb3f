// The Clutter Report over a real (temporary) inventory: figures collected through the
// repositories, the rendered document, missing artwork and the written file.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/database/test_support.h"
#include "pilvar/reports/clutter_art.h"
#include "pilvar/reports/clutter_report.h"

namespace pilvar::reports {
namespace {

bool has(const std::string& html, const std::string& needle) {
  return html.find(needle) != std::string::npos;
}

// Gives each test its own temporary folder, database and repositories, so no test sees another's
// rows. The helpers insert rows through the repositories, and fill() builds the inventory whose
// numbers the expectations below rely on.
class ClutterReportTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ has to be declared before db_, and db_
  // before repos_. Destruction runs in reverse, so the database is closed before its folder is
  // removed.
  ClutterReportTest() : db_(dir_.path() / "pilvar.db"), repos_(db_) {}

  // The identity hash and mount path are derived from the label, so different labels make
  // different drives.
  std::int64_t add_drive(const std::string& label) {
    db::Drive d;
    d.identity_hash = label + "-id";
    d.label = label;
    d.mount_path = "/Volumes/" + label;
    return *repos_.drives.upsert(d).id;
  }

  // Files on the drive as (name, category, size); returns their ids.
  std::vector<std::int64_t> add_files(
      std::int64_t drive,
      const std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t>>& files) {
    // A nullopt category is stored as it is, which lets a test create a file of unknown type.
    std::vector<db::FileRow> rows;
    for (const auto& [name, category, size] : files) {
      db::FileRow r;
      r.drive_id = drive;
      r.relative_path = "dir/" + name;
      r.name = name;
      r.category = category;
      r.size_bytes = size;
      rows.push_back(r);
    }
    repos_.files.bulk_insert(rows);
    std::vector<std::int64_t> ids;
    // Ids are looked up one by one in input order, so ids[i] belongs to files[i] and fill() can
    // build groups by index. The lookup uses the path without the drive, so names must be unique
    // within a test.
    for (const auto& [name, category, size] : files) {
      db::Statement st = db_.prepare("SELECT id FROM files WHERE relative_path = ?");
      st.bind(1, "dir/" + name);
      // EXPECT is used because the ASSERT macros of GoogleTest return without a value and do not
      // compile in a function that returns one.
      EXPECT_TRUE(st.step());
      ids.push_back(st.get_int(0));
    }
    return ids;
  }

  // The creation time is given by the caller, so the order of the recommendations does not depend
  // on the clock.
  void add_risk(const std::string& kind, const std::string& title, const std::string& detail,
                const std::string& created_at) {
    db::Recommendation rec;
    rec.kind = kind;
    rec.severity = "warning";
    rec.title = title;
    rec.detail = detail;
    rec.created_at = created_at;
    repos_.recommendations.upsert(rec);
  }

  // A small inventory: an exact group of three photos (the primary named first), an exact
  // pair of PDFs, a near-duplicate pair of photos, a video, a song and an unknown file.
  void fill(const std::string& photo_name = "beach.jpg") {
    const std::int64_t d = add_drive("Photos HD");
    // Sizes add up to 10,280 bytes: 3,000 and 780 for photos, 1,000 for documents, 5,000 for the
    // video, 300 for audio and 200 for the file without a category. The primary photo is
    // deliberately second in the list, so that a report naming the first inserted file would fail.
    const auto ids = add_files(d, {{"beach copy.jpg", "image", 1000},
                                   {photo_name, "image", 1000},
                                   {"beach 2.jpg", "image", 1000},
                                   {"tax.pdf", "document", 500},
                                   {"tax (1).pdf", "document", 500},
                                   {"sunset.jpg", "image", 400},
                                   {"sunset-small.jpg", "image", 380},
                                   {"trip.mov", "video", 5000},
                                   {"song.mp3", "audio", 300},
                                   {"blob.bin", std::nullopt, 200}});
    // Three equal copies of 1,000 bytes with one kept leave 2,000 reclaimable; the PDF pair below
    // leaves 500.
    repos_.duplicates.create_group("exact", "h1", {ids[0], ids[1], ids[2]}, {1000, 1000, 1000},
                                   ids[1]);
    repos_.duplicates.create_group("exact", "h2", {ids[3], ids[4]}, {500, 500}, ids[3]);
    // Near-duplicates have no common hash and differ in size. Keeping the primary of 400 bytes
    // leaves 380 reclaimable.
    repos_.duplicates.create_group("similar", std::nullopt, {ids[5], ids[6]}, {400, 380}, ids[5]);
    db_.commit();
    // Three backup risks are one more than the report shows, and the one with the oldest date is
    // expected to drop out. The large-file entry has the newest date, so it would be noticed if
    // the kind were not filtered.
    add_risk("missing_backup", "No backup of Photos HD", "Photos HD has no onsite copy.",
             "2025-01-03T00:00:00+00:00");
    add_risk("missing_backup", "No offsite copy", "", "2025-01-02T00:00:00+00:00");
    add_risk("missing_backup", "Third risk", "never shown", "2025-01-01T00:00:00+00:00");
    add_risk("large_file", "Big file", "not a backup risk", "2025-01-04T00:00:00+00:00");
  }

  db::test::TempDir dir_;
  // Stays empty, so rendering from it takes the fallback path for every picture and does not
  // depend on installed artwork.
  db::test::TempDir empty_assets_;
  db::Database db_;
  db::RepositoryBundle repos_;
};

TEST_F(ClutterReportTest, CollectsTheFiguresOfASmallInventory) {
  fill();
  // Version and generated text are passed in, so the result depends on neither the build nor the
  // clock.
  const ClutterFigures f = build_clutter_report(repos_, "Photos HD", "9.9", "now");
  EXPECT_EQ(f.generated, "now");
  EXPECT_EQ(f.version, "9.9");
  EXPECT_EQ(f.total_files, 10);
  EXPECT_EQ(f.total_bytes, 10'280);
  EXPECT_EQ(f.duplicate_groups, 3);
  EXPECT_EQ(f.duplicate_files, 7);
  // The summary covers near-duplicates as well as exact groups, so the 380 bytes counted in
  // similar_bytes are part of this sum.
  EXPECT_EQ(f.reclaimable_bytes, 2000 + 500 + 380);
  EXPECT_EQ(f.similar_bytes, 380);
  // 2,880 of 10,280 bytes is just over 28.0 %, which falls in the band ending at 35 and therefore
  // gets "D".
  EXPECT_EQ(f.clutter_pct, 28);
  EXPECT_EQ(f.grade, "D");
  EXPECT_EQ(f.keep_count, 3);
  EXPECT_EQ(f.move_count, 4);
  // The near-duplicate pair is absent because the top list is limited to exact groups.
  EXPECT_EQ(f.top_groups, (std::vector<TopGroup>{{"beach.jpg", 3, 2000}, {"tax.pdf", 2, 500}}));
  EXPECT_EQ(f.by_type, (std::vector<TypeBar>{{"Videos", "#0B6E7E", 5000},
                                             {"Photos", "#2563EB", 3780},
                                             {"Documents", "#E0533D", 1000},
                                             {"Audio", "#2FA36B", 300},
                                             {"Other", "#6C8486", 200}}));
  EXPECT_EQ(f.backup_risks,
            (std::vector<BackupRisk>{{"No backup of Photos HD", "Photos HD has no onsite copy."},
                                     {"No offsite copy", ""}}));
}

TEST_F(ClutterReportTest, RendersTheInventoryWithAllSections) {
  fill();
  const std::string html =
      render_clutter_report_html(build_clutter_report(repos_, "Photos HD"), empty_assets_.path());
  // The expected texts follow from fill(): 2,880 bytes divided by 1,024 is about 2.8 KB, the photo
  // bar is 3,780 / 5,000 or 76 % of the longest, and the yearly cost rounds to $0. The second risk
  // has no detail, so its title stands in for it. The version comes from the default argument.
  for (const char* text : {
           "<title>Digital Clutter Report — Pilvar</title>",
           ">Digital Clutter Report</div>",
           "Scope <b>Photos HD</b>",
           "<div class=\"ring-pct\">28%</div>",
           "Tidiness grade: <span class=\"amber\">D</span> — Lots to reclaim — the pilvo has work "
           "to do.",
           "<span class=\"pill\">2.8 KB reclaimable</span>",
           " · ≈ $0/yr in cloud storage",
           ">10</div><div class=\"cap\">files inventoried</div><div class=\"sub\">across Photos "
           "HD<",
           ">7</div><div class=\"cap\">duplicate files</div><div class=\"sub\">in 3 groups<",
           ">380 B</div><div class=\"cap\">look-alike files</div><div "
           "class=\"sub\">near-duplicates<",
           "What's taking up space, by type",
           "width:76%;background:#2563EB",
           "Your biggest duplicate groups",
           "<td class=\"fname\">beach.jpg</td><td><span class=\"badge\">×3</span></td><td "
           "class=\"rec\">2.0 KB</td>",
           "The transformation",
           "3 keepers chosen — by modified time, or photo capture date for media.",
           "Move 4 copies to the Trash",
           "Backup risk spotted</h3><p>Photos HD has no onsite copy.</p>",
           "Backup risk spotted</h3><p>No offsite copy</p>",
           "Open Pilvar → Dedupe → Clean up to reclaim 2.8 KB — nothing is deleted without your "
           "say-so.",
           "Pilvar v1.0.2",
       }) {
    EXPECT_TRUE(has(html, text)) << text;
  }
  EXPECT_FALSE(has(html, "never shown"));
  EXPECT_FALSE(has(html, "No backup gaps flagged"));
  EXPECT_FALSE(has(html, "<script"));
  EXPECT_FALSE(has(html, "http://fonts") || has(html, "https://"));  // nothing fetched
}

TEST_F(ClutterReportTest, EscapesAHostileFileNameAndScope) {
  // The markup goes into the primary's name because that is the one printed in the table of
  // biggest groups.
  fill("<script>alert(\"x\")&'y'</script>.jpg");
  const std::string html = render_clutter_report_html(build_clutter_report(repos_, "<script>&\"'"),
                                                      empty_assets_.path());
  // Lowercasing first makes the search catch a script tag in any letter case. The cast to unsigned
  // char is needed because the page holds UTF-8 bytes, and std::tolower is undefined for negative
  // values.
  std::string lower = html;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(has(lower, "<script"));
  EXPECT_TRUE(has(html, "&lt;script&gt;alert(&quot;x&quot;)&amp;&#x27;y&#x27;&lt;/script&gt;.jpg"));
  EXPECT_TRUE(has(html, "Scope <b>&lt;script&gt;&amp;&quot;&#x27;</b>"));
}

// With no drives the label helper falls back to "your Mac", and a total of zero gives 0 % rather
// than a division by zero. The sections must then show their hints instead of empty tables.
TEST_F(ClutterReportTest, EmptyInventoryRendersTheTidyReport) {
  const ClutterFigures f =
      build_clutter_report(repos_, clutter_scope_label(repos_.drives.list_all()));
  EXPECT_EQ(f.clutter_pct, 0);
  EXPECT_EQ(f.grade, "A");
  const std::string html = render_clutter_report_html(f, empty_assets_.path());
  for (const char* text : {
           "Scope <b>your Mac</b>",
           "<div class=\"ring-pct\">0%</div>",
           "stroke-dashoffset=\"389.6\"",
           "Tidiness grade: <span class=\"amber\">A</span> — Impressively tidy — barely a byte "
           "wasted.",
           "Your files are<br><span class=\"amber\">in a row</span> — already.",
           "Nothing inventoried yet — run a scan to see this.",
           "<h2>Duplicate groups</h2><p class=\"empty\">No exact duplicates detected yet. Run "
           "<b>Detect Dupes</b> in Dedupe to populate this.</p>",
           ">—</div><div class=\"cap\">look-alike files</div><div class=\"sub\">run Similar to "
           "find<",
           "No backup gaps flagged</h3><p>Every scanned folder has a copy on another drive, or "
           "backup "
           "coverage hasn't been assessed yet.</p>",
       }) {
    EXPECT_TRUE(has(html, text)) << text;
  }
  // The cost phrase is left out when nothing is reclaimable, and the heading of the filled table
  // must not appear above the hint.
  EXPECT_FALSE(has(html, "in cloud storage"));
  EXPECT_FALSE(has(html, "Your biggest duplicate groups"));
}

TEST_F(ClutterReportTest, ArtworkIsEmbeddedWhenPresentAndFallsBackWhenMissing) {
  // The figures of an empty inventory are enough here, since the choice of artwork does not depend
  // on them.
  const ClutterFigures f = build_clutter_report(repos_, "x");

  // Nothing readable: text wordmarks and the drawn mascot, twice.
  std::string html = render_clutter_report_html(f, empty_assets_.path());
  EXPECT_FALSE(has(html, "data:image/svg+xml"));
  // The space before the closing quote comes from the toolbar's wordmark having no extra class,
  // whereas the one in the call to action does.
  EXPECT_TRUE(has(html, "<span class=\"wordmark \">"));
  EXPECT_TRUE(has(html, "<span class=\"wordmark cta-logo\">"));
  size_t mascots = 0;
  // Counts occurrences by resuming one character after the last hit. Two are expected, one in the
  // middle panel and one in the last panel of the transformation.
  for (auto p = html.find("aria-label=\"Pilvar mascot\""); p != std::string::npos;
       p = html.find("aria-label=\"Pilvar mascot\"", p + 1)) {
    ++mascots;
  }
  EXPECT_EQ(mascots, 2u);

  // Every file present: each is a data URI of its own bytes.
  db::test::TempDir assets;
  const std::vector<std::string> names = {"PilvarLogo.svg", "Pilvar-Grayscale.svg",
                                          "PilvarWaddling.svg", "PilvarLead.svg"};
  for (const std::string& n : names) {
    // Each file contains its own name, so no two data URIs are equal and a picture loaded from the
    // wrong file would be missed in the page.
    std::ofstream(assets.path() / n) << "<svg id=\"" << n << "\"/>";
  }
  html = render_clutter_report_html(f, assets.path());
  for (const std::string& n : names) {
    EXPECT_TRUE(has(html, "data:image/svg+xml;base64," + base64_encode("<svg id=\"" + n + "\"/>")))
        << n;
  }
  // The search text stops before the class list ends, so it covers both forms of the wordmark.
  EXPECT_FALSE(has(html, "<span class=\"wordmark"));
  EXPECT_FALSE(has(html, "Pilvar mascot"));

  // Only the web logo: inlined as markup with prefixed names and the toolbar class.
  db::test::TempDir web_only;
  // With PilvarLogo.svg absent, the loader tries this file. It already has a class, so the toolbar
  // class must be merged into that attribute ahead of the prefixed "wl-logo", not added as a
  // second one.
  std::ofstream(web_only.path() / "PilvarWebLogo.svg")
      << "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" class=\"logo\">"
         "<defs><linearGradient id=\"g\"/></defs><rect fill=\"url(#g)\"/></svg>";
  html = render_clutter_report_html(f, web_only.path());
  EXPECT_TRUE(
      has(html, "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"toolbar-logo wl-logo\">"));
  EXPECT_TRUE(has(html, "id=\"wl-g\""));
  EXPECT_TRUE(has(html, "url(#wl-g)"));
  EXPECT_FALSE(has(html, "<?xml"));
}

TEST_F(ClutterReportTest, WritesTheReportIntoANewReportsFolder) {
  fill();
  // Neither "Assets" nor "Reports" exists yet, so the writer has to create both levels.
  const std::filesystem::path reports = dir_.path() / "Assets" / "Reports";
  const std::filesystem::path path = write_clutter_report(repos_, reports, "Photos HD");
  EXPECT_EQ(path.parent_path(), reports);
  const std::string name = path.filename().string();
  // A wrong length ends the test here, because the checks below index fixed positions in the name.
  ASSERT_EQ(name.size(), std::string("clutter-report-YYYYMMDD-HHMMSS.html").size()) << name;
  EXPECT_EQ(name.rfind("clutter-report-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), ".html");
  // The prefix is 15 characters long, so the date occupies 15 to 22, the dash 23 and the time 24
  // to 29. The first and last digits of both parts are tested, plus the second of the date.
  for (std::size_t i : {15u, 16u, 22u, 24u, 29u}) EXPECT_TRUE(std::isdigit(name[i])) << name;
  EXPECT_EQ(name[23], '-');
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str().rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(has(content.str(), "Scope <b>Photos HD</b>"));
  // Nothing but the report is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(reports),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace pilvar::reports

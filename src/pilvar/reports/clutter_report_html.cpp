// Rendering of the Clutter Report document from its figures. Every value that comes from
// user data is escaped here, at the point where it enters the markup.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "pilvar/reports/clutter_art.h"
#include "pilvar/reports/clutter_report.h"
#include "pilvar/reports/clutter_report_style.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/html.h"
#include "pilvar/util/resources.h"

namespace pilvar::reports {
namespace {

// Ready markup that is inserted without escaping. It is a std::string so that header() can join it
// to literals with +.
const std::string IN_A_ROW = R"(<span class="amber">in a row</span>)";

// The stroke uses currentColor, so the icon follows the text colour of its button. It is hidden
// from screen readers because the button carries a text label.
const char* PRINT_ICON =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M6 9V2h12v7"/><path d="M6 18H4a2 2 0 0 1-2-2v-5a2 2 0 0 1 2-2h16a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2h-2"/><rect x="6" y="14" width="12" height="8"/></svg>)";
const char* DOWNLOAD_ICON =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><path d="M7 10l5 5 5-5"/><path d="M12 15V3"/></svg>)";

// An empty member means that the artwork is not available and the section draws its fallback.
// web_logo holds markup that goes straight into the page, while the others hold data URIs for an
// image source, so the two kinds are not interchangeable.
struct Assets {
  std::optional<std::string> logo, web_logo, grayscale, waddling, lead;
};

Assets load_assets(const std::filesystem::path& dir) {
  Assets a;
  a.logo = svg_data_uri(dir / "PilvarLogo.svg");
  // The web logo is read only when the main logo is absent, so at most one of the two is set.
  if (!a.logo) {
    if (auto raw = read_asset(dir / "PilvarWebLogo.svg")) {
      // The "wl-" prefix keeps ids and class names inside the logo from colliding with those of
      // the page. Text that is not SVG comes back empty and leaves web_logo unset, so the toolbar
      // shows the wordmark.
      std::string inlined = inline_svg(*raw, "wl-", "toolbar-logo");
      if (!inlined.empty()) a.web_logo = std::move(inlined);
    }
  }
  a.grayscale = svg_data_uri(dir / "Pilvar-Grayscale.svg");
  a.waddling = svg_data_uri(dir / "PilvarWaddling.svg");
  a.lead = svg_data_uri(dir / "PilvarLead.svg");
  return a;
}

// extra_class is inserted unescaped, so callers must pass fixed class names and no user data.
std::string wordmark(const char* extra_class = "") {
  return fmt::format(R"(<span class="wordmark {}">Pil<span class="amber">var</span></span>)",
                     extra_class);
}

std::string mascot(const std::optional<std::string>& uri) {
  // The empty alt text marks the picture as decoration.
  if (uri) return fmt::format(R"(<img class="mascot" src="{}" alt="">)", html_attr(*uri));
  return fallback_mascot_svg("mascot");
}

// A chip placed absolutely in a stage; `dup` fades it and crosses it out.
std::string placed_chip(Chip kind, int left, int top, int rotate, bool dup) {
  const std::string style =
      fmt::format("left:{}px;top:{}px;transform:rotate({}deg)", left, top, rotate);
  // A duplicate gets a wrapper that carries the position and rotation, so that the crossing-out
  // moves and turns with the chip. A normal chip carries the same style on its own svg element.
  if (dup) {
    return fmt::format(R"(<span class="dupwrap" style="{}">{}</span>)", style,
                       chip_svg(kind, "chip"));
  }
  std::string svg = chip_svg(kind, "chip");
  // Offset 4 is right after "<svg", giving <svg style="…" class="chip" …>. This relies on chip_svg
  // starting with exactly those four characters.
  svg.insert(4, fmt::format(R"( style="{}")", style));
  return svg;
}

void toolbar(std::string& out, const Assets& a) {
  out += R"(<div class="toolbar">)";
  // Preference runs from the logo file through the inlined web logo to the text wordmark. The web
  // logo is appended as it is, since escaping would show its markup as text.
  if (a.logo) {
    out += fmt::format(R"(<img class="toolbar-logo" src="{}" alt="Pilvar">)", html_attr(*a.logo));
  } else if (a.web_logo) {
    out += *a.web_logo;
  } else {
    out += wordmark();
  }
  // The raw strings need the ~ delimiter because window.print()" contains the sequence that would
  // end a plain raw string. Both buttons open the print dialog, where saving as PDF is a choice of
  // the browser. The final closing tags end the button group and the toolbar.
  out += fmt::format(
      R"~(<div class="tb-buttons"><button class="btn" type="button" onclick="window.print()">{}Print</button>)~"
      R"~(<button class="btn primary" type="button" onclick="window.print()">{}Save as PDF</button></div></div>)~",
      PRINT_ICON, DOWNLOAD_ICON);
}

void header(std::string& out, const ClutterFigures& f) {
  // The headline contains a line break and a span, so it is inserted unescaped; it is built from
  // constants alone. The generated text and the scope are escaped.
  const std::string punch = f.reclaimable_bytes != 0
                                ? "Your files aren't<br>" + IN_A_ROW + " — yet."
                                : "Your files are<br>" + IN_A_ROW + " — already.";
  out += fmt::format(
      R"(<header class="head"><div><div class="kicker">Digital Clutter Report</div><h1>{}</h1></div>)"
      R"(<div class="meta">Generated <b>{}</b><br>Scope <b>{}</b><br>Engine <b>Pilvar</b><br>)"
      R"(<span class="local">Local scan · nothing uploaded</span></div></header>)",
      punch, html_escape(f.generated), html_escape(f.scope));
}

void score(std::string& out, const ClutterFigures& f) {
  const std::string reclaimable = human_size(f.reclaimable_bytes);
  std::string cloud;
  // The cost phrase stays empty when nothing is reclaimable, so the pill stands alone.
  if (f.reclaimable_bytes != 0) {
    cloud = fmt::format(
        R"( <span class="cloud"> · ≈ ${:.0f}/yr in cloud storage <span class="est">(est.)</span></span>)",
        std::nearbyint(f.cloud_year) + 0.0);
  }
  // The single dash is as long as the whole circle, and the offset hides the part that is not
  // reached: at 28 % the offset is 280.5, leaving 109.1 visible. The literal 389.6 must match
  // CLUTTER_RING_CIRCUMFERENCE, from which the offset is computed.
  out += fmt::format(
      R"(<section class="sec score"><div class="ring">)"
      R"(<svg viewBox="0 0 148 148" width="148" height="148" aria-hidden="true">)"
      R"(<circle cx="74" cy="74" r="62" fill="none" stroke="#DDE7E6" stroke-width="14"/>)"
      R"(<circle cx="74" cy="74" r="62" fill="none" stroke="#FFB020" stroke-width="14" stroke-linecap="round")"
      R"( stroke-dasharray="389.6" stroke-dashoffset="{}"/></svg>)"
      R"(<div class="ring-c"><div class="ring-pct">{}%</div><div class="ring-sub">of space is<br>duplicated</div></div></div>)"
      R"(<div><h2>Tidiness grade: <span class="amber">{}</span> — {}</h2>)"
      R"(<p>Pilvar can line these up and hand the space back — without touching a single original.</p>)"
      R"(<span class="pill">{} reclaimable</span>{}</div></section>)",
      ring_dash_offset(f.clutter_pct), f.clutter_pct, html_escape(f.grade), html_escape(f.verdict),
      reclaimable, cloud);
}

// Inserts its texts without escaping, so a caller has to escape user data first, as stats() does
// with the scope.
void tile(std::string& out, const std::string& num, const char* cap, const std::string& sub,
          bool highlighted = false) {
  out += fmt::format(
      R"(<div class="tile{}"><div class="num">{}</div><div class="cap">{}</div><div class="sub">{}</div></div>)",
      highlighted ? " hi" : "", num, cap, sub);
}

void stats(std::string& out, const ClutterFigures& f) {
  out += R"(<section class="sec"><div class="stats">)";
  tile(out, format_count(f.total_files), "files inventoried", "across " + html_escape(f.scope));
  tile(out, format_count(f.duplicate_files), "duplicate files",
       "in " + format_count(f.duplicate_groups) + " groups");
  tile(out, human_size(f.reclaimable_bytes), "reclaimable now", "exact, byte-identical", true);
  // Zero is shown as a dash with a hint to run the search, because the figure alone does not tell
  // whether a search was made.
  if (f.similar_bytes != 0) {
    tile(out, human_size(f.similar_bytes), "look-alike files", "near-duplicates");
  } else {
    tile(out, "—", "look-alike files", "run Similar to find");
  }
  out += "</div></section>";
}

void by_type(std::string& out, const ClutterFigures& f) {
  out += R"(<section class="sec"><h2>What's taking up space, by type</h2>)";
  if (f.by_type.empty()) {
    out += R"(<p class="empty">Nothing inventoried yet — run a scan to see this.</p>)";
  }
  // Bars are scaled to the largest entry, not to the total. The whole list is scanned because
  // "Other" comes last regardless of its size.
  std::int64_t largest = 0;
  for (const TypeBar& b : f.by_type) largest = std::max(largest, b.bytes);
  for (const TypeBar& b : f.by_type) {
    // The check avoids dividing by zero when no entry has a positive size.
    const double ratio =
        largest > 0 ? static_cast<double>(b.bytes) / static_cast<double>(largest) : 0;
    // The minimum of 3 % keeps a tiny category visible: 50 of 5,000 bytes would be 1 % and is
    // drawn as 3 %. Rounding is done by nearbyint, which sends ties to even; lround then merely
    // converts the whole number to an integer.
    const long width = std::max(3L, std::lround(std::nearbyint(ratio * 100.0)));
    const std::string color = html_attr(b.color);
    // The colour is used twice, for the swatch and the bar, hence the numbered placeholders.
    out += fmt::format(
        R"(<div class="bar-row"><span class="sw" style="background:{0}"></span><span class="bar-label">{1}</span>)"
        R"(<div class="track"><div class="bar" style="width:{2}%;background:{0}"></div></div><span class="size">{3}</span></div>)",
        color, html_escape(b.label), width, human_size(b.bytes));
  }
  out += "</section>";
}

void groups(std::string& out, const ClutterFigures& f) {
  // Returning early replaces the whole section, heading included, so no table without rows is
  // written.
  if (f.top_groups.empty()) {
    out +=
        R"(<section class="sec"><h2>Duplicate groups</h2><p class="empty">No exact duplicates detected yet. )"
        R"(Run <b>Detect Dupes</b> in Dedupe to populate this.</p></section>)";
    return;
  }
  out += R"(<section class="sec"><h2>Your biggest duplicate groups</h2><table><thead><tr>)"
         R"(<th>File</th><th>Copies</th><th class="r">Reclaimable</th></tr></thead><tbody>)";
  for (const TopGroup& g : f.top_groups) {
    out += fmt::format(
        R"(<tr><td class="fname">{}</td><td><span class="badge">×{}</span></td><td class="rec">{}</td></tr>)",
        html_escape(g.name), format_count(g.copies), human_size(g.reclaimable_bytes));
  }
  out += "</tbody></table></section>";
}

// A fixed illustration in three panels that takes nothing from the figures, so it looks the same
// for any inventory apart from the mascot artwork.
void transformation(std::string& out, const Assets& a) {
  out += R"(<section class="sec"><h2>The transformation</h2><div class="flow">)";
  out += R"(<div class="panel"><h3>Scattered</h3><div class="stage">)";
  // The numbers are left and top in pixels and the rotation in degrees; true marks a duplicate.
  // Three of the seven chips are crossed out, and chips written later are painted over earlier
  // ones where they overlap.
  out += placed_chip(Chip::kImage, 6, 8, -12, false);
  out += placed_chip(Chip::kImage, 40, 30, 9, true);
  out += placed_chip(Chip::kPdf, 92, 4, 14, false);
  out += placed_chip(Chip::kFolder, 136, 36, -6, false);
  out += placed_chip(Chip::kSheet, 18, 68, 7, false);
  out += placed_chip(Chip::kDocument, 74, 72, -16, true);
  out += placed_chip(Chip::kPdf, 120, 78, 20, true);
  out +=
      R"(</div><div class="waterline"></div></div><div class="arrow" aria-hidden="true">→</div>)";

  out += R"(<div class="panel"><h3>Waddling</h3><div class="stage">)";
  out += mascot(a.waddling);
  out += placed_chip(Chip::kFolder, 96, 14, -8, false);
  out += placed_chip(Chip::kSheet, 130, 48, 6, false);
  out += placed_chip(Chip::kDocument, 160, 26, -4, false);
  out +=
      R"(</div><div class="waterline"></div></div><div class="arrow" aria-hidden="true">→</div>)";

  out += R"(<div class="panel lead"><h3>In a row</h3><div class="stage">)";
  out += mascot(a.lead);
  out += R"(<div class="row-chips">)";
  // One chip of each kind is left, without a position or rotation of its own, so the row's layout
  // places them side by side.
  for (Chip c : {Chip::kImage, Chip::kFolder, Chip::kPdf, Chip::kSheet, Chip::kDocument}) {
    out += chip_svg(c, "chip");
  }
  out += R"(</div></div><div class="waterline"></div></div></div></section>)";
}

void plan(std::string& out, const ClutterFigures& f) {
  out += fmt::format(
      R"(<section class="sec"><h2>What Pilvar would do — with your say-so</h2><div class="cards">)"
      R"(<div class="card"><h3>Keep one copy of each</h3><p>{} keepers chosen — by modified time, or photo capture date for media.</p></div>)"
      R"(<div class="card"><h3>Move {} copies to the Trash</h3><p>Reversible by default. Every file re-hashed right before it's touched.</p></div>)"
      R"(<div class="card"><h3>Leave every original untouched</h3><p>Read-only by default — a group is never left without a copy.</p></div>)"
      R"(<div class="card"><h3>Write a full CSV audit trail</h3><p>Name, Location, Size, Modified, Type, and Keep / Moved / Deleted.</p></div></div>)",
      format_count(f.keep_count), format_count(f.move_count));
  // The detail is preferred because it says more; the title is used when there is none. The choice
  // is made before escaping, so whichever text is taken gets escaped.
  for (const BackupRisk& r : f.backup_risks) {
    out += fmt::format(R"(<div class="note risk"><h3>Backup risk spotted</h3><p>{}</p></div>)",
                       html_escape(r.detail.empty() ? r.title : r.detail));
  }
  // The reassuring note and the risk notes exclude each other.
  if (f.backup_risks.empty()) {
    out +=
        R"(<div class="note ok"><h3>No backup gaps flagged</h3><p>Every scanned folder has a copy on another )"
        R"(drive, or backup coverage hasn't been assessed yet.</p></div>)";
  }
  out += "</section>";
}

void call_to_action(std::string& out, const ClutterFigures& f, const Assets& a) {
  out += R"(<section class="sec cta">)";
  if (a.grayscale) {
    out += fmt::format(R"(<img class="cta-logo" src="{}" alt="Pilvar">)", html_attr(*a.grayscale));
  } else {
    out += wordmark("cta-logo");
  }
  // This text is written for an empty result too, with the size of zero bytes in it.
  out += fmt::format(
      R"(<div class="cta-main"><div class="cta-line">Get your files, <span class="amber">in a row.</span></div>)"
      R"(<p>Open Pilvar → Dedupe → Clean up to reclaim {} — nothing is deleted without your say-so.</p></div>)"
      R"(<div class="cta-side">Pilvar · the source of truth<br>for your digital life</div></section>)",
      human_size(f.reclaimable_bytes));
}

}  // namespace

// Uses the application's own assets folder; the other overload lets a caller or a test supply a
// different one.
std::string render_clutter_report_html(const ClutterFigures& f) {
  return render_clutter_report_html(f, resource_assets_dir());
}

std::string render_clutter_report_html(const ClutterFigures& f,
                                       const std::filesystem::path& assets_dir) {
  // Artwork is read once, before any markup is built, and shared by the toolbar, the
  // transformation and the call to action.
  const Assets assets = load_assets(assets_dir);
  std::string out;
  // Reserving up front only saves reallocations while the sections append; a longer page still
  // grows as needed.
  out.reserve(48 * 1024);
  out += R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">)"
         R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"
         R"(<title>Digital Clutter Report — Pilvar</title><style>)";
  // The style sheet is embedded, so the saved file keeps its look when it is moved or sent
  // elsewhere.
  out += clutter_report_css();
  out += "</style></head><body>";
  // The toolbar stays outside the main element, which opens on the next line and is closed
  // together with the body in the footer text. Sections append in reading order, so changing the
  // order of these calls changes the page.
  toolbar(out, assets);
  out += R"(<main class="sheet">)";
  header(out, f);
  score(out, f);
  stats(out, f);
  by_type(out, f);
  groups(out, f);
  transformation(out, assets);
  plan(out, f);
  call_to_action(out, f, assets);
  out += fmt::format(
      R"(<footer class="foot"><span>Generated locally · your file names never left this device</span>)"
      R"(<span>Pilvar v{}</span></footer></main></body></html>)",
      html_escape(f.version));
  out += "\n";
  return out;
}

}  // namespace pilvar::reports

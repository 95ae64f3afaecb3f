/*
 * Turns the inventory database into the figures of the clutter report and, on request, into an
 * HTML file. Collection reads totals, the duplicate summary, group lists, categories and
 * recommendations, then passes the raw numbers through small pure helpers for percentage, grade,
 * cost and bars. The percentage has to be known before the grade, and keep and move counts follow
 * from the duplicate summary. Writing collects and renders in memory first and touches the disk
 * last.
 */
#include "pilvar/reports/clutter_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <system_error>

#include "pilvar/util/atomic_file.h"
#include "pilvar/util/clock.h"
#include "pilvar/util/log.h"

namespace pilvar::reports {
namespace {

// A missing key, a null and a non-numeric value are read as 0, so an empty inventory yields zero
// figures instead of an exception.
std::int64_t int_or_zero(const db::Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}

// max_pct is an inclusive upper bound; the lower bound is implied by the band before it.
struct Band {
  std::int64_t max_pct;
  Grade grade;
};
// Bounds must stay in ascending order, because clutter_grade takes the first one that is not
// exceeded. 28 passes over 22 and stops at 35, which gives "D"; 36 exceeds the last bound and gets
// GRADE_E.
constexpr std::array<Band, 7> GRADE_BANDS = {{
    {2, {"A", "Impressively tidy — barely a byte wasted."}},
    {4, {"A-", "Very tidy. A little to reclaim, nothing urgent."}},
    {7, {"B", "In good shape, with some easy wins."}},
    {10, {"B-", "A bit of room to tidy up."}},
    {15, {"C+", "Room to tidy — a worthwhile cleanup."}},
    {22, {"C", "Worth a cleanup; real space to reclaim."}},
    {35, {"D", "Lots to reclaim — the pilvo has work to do."}},
}};
constexpr Grade GRADE_E = {"E", "Serious clutter. A big cleanup awaits."};

// Ties a category value as stored in the database to its display label and bar colour. A category
// without an entry here is counted under "Other".
struct CategoryStyle {
  std::string_view category, label, color;
};
constexpr std::array<CategoryStyle, 5> CATEGORY_STYLES = {{
    {"image", "Photos", "#2563EB"},
    {"video", "Videos", "#0B6E7E"},
    {"audio", "Audio", "#2FA36B"},
    {"document", "Documents", "#E0533D"},
    {"archive", "Archives", "#6C8486"},
}};
constexpr std::string_view OTHER_COLOR = "#6C8486";

constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Adds up at most CLUTTER_SIMILAR_GROUPS groups of one match level, so with more groups than that
// the sum is a lower bound.
std::int64_t sum_reclaimable(db::DuplicateRepository& dups, const std::string& level) {
  db::GroupFilter filter;
  filter.match_level = level;
  std::int64_t sum = 0;
  for (const db::Row& g : dups.list_groups(filter, CLUTTER_SIMILAR_GROUPS)) {
    sum += int_or_zero(g, "reclaimable_bytes");
  }
  return sum;
}

}  // namespace

std::string clutter_scope_label(const std::vector<db::Drive>& drives) {
  if (drives.empty()) return "your Mac";
  std::vector<std::string> names;
  names.reserve(drives.size());
  for (const db::Drive& d : drives) {
    // The optional mount path is tested for presence before it is dereferenced, and an empty path
    // counts as no path.
    if (!d.label.empty()) {
      names.push_back(d.label);
    } else if (d.mount_path && !d.mount_path->empty()) {
      names.push_back(*d.mount_path);
    } else {
      names.push_back("folder");
    }
  }
  if (names.size() <= 3) return fmt::format("{}", fmt::join(names, ", "));
  // Reached with four or more names, so the remainder is at least 2: four locations A to D read
  // "A, B +2 more".
  return fmt::format("{}, {} +{} more", names[0], names[1], names.size() - 2);
}

Grade clutter_grade(std::int64_t pct) {
  for (const Band& b : GRADE_BANDS) {
    if (pct <= b.max_pct) return b.grade;
  }
  return GRADE_E;
}

std::int64_t clutter_percent(std::int64_t reclaimable, std::int64_t total) {
  // This also rules out a division by zero below. The result has no upper limit, so a caller that
  // needs at most 100 must clamp it, as ring_dash_offset does.
  if (total <= 0 || reclaimable <= 0) return 0;
  // Exact integer arithmetic so that 4.5 % really is a tie (and rounds to 4).
  const __int128 num = static_cast<__int128>(reclaimable) * 100;
  // The remainder is doubled and compared with the total, which avoids fractions. 45 of 1000 gives
  // quotient 4 and remainder 500, an exact tie, and stays at 4 because 4 is even; 55 of 1000 ties
  // at 5 and goes up to 6. The 128-bit type keeps the multiplication by 100 from overflowing on
  // huge sizes.
  const __int128 q = num / total;
  const __int128 twice_rem = 2 * (num % total);
  __int128 pct = q;
  if (twice_rem > total || (twice_rem == total && (q % 2) != 0)) pct = q + 1;
  return static_cast<std::int64_t>(pct);
}

double cloud_cost_per_year(std::int64_t reclaimable_bytes) {
  return static_cast<double>(reclaimable_bytes) / 1'000'000'000.0 * 0.3;
}

std::string ring_dash_offset(std::int64_t pct) {
  // Clamping keeps the offset between zero and the full circumference whatever percentage comes
  // in.
  const double p = static_cast<double>(std::clamp<std::int64_t>(pct, 0, 100));
  const double offset = CLUTTER_RING_CIRCUMFERENCE * (1.0 - p / 100.0);
  // Rounds to tenths before formatting: 28 % gives 389.6 × 0.72 = 280.512, shown as "280.5".
  // Adding 0.0 turns a negative zero into a plain one, so "-0.0" cannot appear.
  return fmt::format("{:.1f}", std::nearbyint(offset * 10.0) / 10.0 + 0.0);
}

std::vector<TypeBar> clutter_type_bars(const std::vector<db::Row>& breakdown) {
  std::vector<TypeBar> bars;
  std::int64_t other = 0;
  for (const db::Row& row : breakdown) {
    const std::int64_t bytes = int_or_zero(row, "bytes");
    const auto cat = row.find("category");
    const CategoryStyle* style = nullptr;
    if (cat != row.end() && cat->is_string()) {
      const std::string name = cat->get<std::string>();
      for (const CategoryStyle& s : CATEGORY_STYLES) {
        if (s.category == name) style = &s;
      }
    }
    // Null, non-text and unknown categories are pooled here, while a known category of size zero
    // gets no bar.
    if (!style) {
      other += bytes;
    } else if (bytes != 0) {
      bars.push_back({std::string(style->label), std::string(style->color), bytes});
    }
  }
  // Stable sorting keeps equal sizes in the order of the breakdown, so the same data gives the
  // same page.
  std::stable_sort(bars.begin(), bars.end(),
                   [](const TypeBar& a, const TypeBar& b) { return a.bytes > b.bytes; });
  // The cut comes before "Other" is appended, so that bar can be a fifth one and stands last even
  // when it is the largest. Labelled categories that are cut off are not added to it.
  if (bars.size() > CLUTTER_TYPE_BARS) bars.resize(CLUTTER_TYPE_BARS);
  if (other != 0) bars.push_back({"Other", std::string(OTHER_COLOR), other});
  return bars;
}

std::string format_generated(const std::tm& local) {
  // Hours 0 and 12 both show as 12, and 15 shows as 3; AM or PM is decided from the 24-hour value.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{:02} {} {:04} · {}:{:02} {}", local.tm_mday,
                     MONTHS[static_cast<std::size_t>(std::clamp(local.tm_mon, 0, 11))],
                     local.tm_year + 1900, hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

std::string format_generated_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // localtime_r fills the caller's own struct, unlike localtime with its shared buffer, so
  // concurrent calls do not disturb each other.
  localtime_r(&now, &tm);
  return format_generated(tm);
}

std::string format_count(std::int64_t n) {
  // Negation is done in unsigned arithmetic because the smallest 64-bit value has no positive
  // signed counterpart.
  const std::uint64_t magnitude =
      n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the number of digits left, itself included, is a multiple
    // of three. For "1234567" that is at index 1 (six left) and index 4 (three left).
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

ClutterFigures build_clutter_report(db::RepositoryBundle& repos, const std::string& scope_label,
                                    std::string_view version,
                                    std::optional<std::string> generated) {
  ClutterFigures f;
  f.generated = generated ? std::move(*generated) : format_generated_now();
  f.scope = scope_label;
  f.version = std::string(version);

  const db::Row totals = repos.files.totals();
  f.total_files = int_or_zero(totals, "files");
  f.total_bytes = int_or_zero(totals, "bytes");

  const db::Row summary = repos.duplicates.summary();
  f.duplicate_files = int_or_zero(summary, "files");
  f.duplicate_groups = int_or_zero(summary, "groups");
  f.reclaimable_bytes = int_or_zero(summary, "reclaimable");
  f.similar_bytes = sum_reclaimable(repos.duplicates, "similar") +
                    sum_reclaimable(repos.duplicates, "similar_asset");

  f.clutter_pct = clutter_percent(f.reclaimable_bytes, f.total_bytes);
  const Grade g = clutter_grade(f.clutter_pct);
  f.grade = std::string(g.grade);
  f.verdict = std::string(g.verdict);
  f.cloud_year = cloud_cost_per_year(f.reclaimable_bytes);

  f.by_type = clutter_type_bars(repos.files.category_breakdown());

  db::GroupFilter exact;
  exact.match_level = "exact";
  for (const db::Row& g_row : repos.duplicates.list_groups(exact, CLUTTER_TOP_GROUPS)) {
    const std::int64_t id = int_or_zero(g_row, "id");
    const std::vector<db::Row> members = repos.duplicates.members(id);
    std::string name;
    // The first member supplies the name. A group with no members, or whose first member has no
    // usable name, is shown by its id.
    if (!members.empty() && members.front().contains("name") &&
        members.front()["name"].is_string()) {
      name = members.front()["name"].get<std::string>();
    }
    if (name.empty()) name = fmt::format("group #{}", id);
    f.top_groups.push_back(
        {name, int_or_zero(g_row, "file_count"), int_or_zero(g_row, "reclaimable_bytes")});
  }

  f.keep_count = f.duplicate_groups;
  // One copy per group stays and the rest move: 7 files in 3 groups leave 4 to move. The lower
  // limit of 0 keeps an inconsistent summary from producing a negative count.
  f.move_count = std::max<std::int64_t>(0, f.duplicate_files - f.duplicate_groups);

  // Every open recommendation is read so that a backup risk is not cut off by a long list
  // of other kinds ahead of it; the list is small.
  for (const db::Recommendation& rec : repos.recommendations.list_open(1'000'000)) {
    if (rec.kind != "missing_backup") continue;
    f.backup_risks.push_back({rec.title, rec.detail.value_or("")});
    if (f.backup_risks.size() == CLUTTER_BACKUP_RISKS) break;
  }
  return f;
}

std::filesystem::path write_clutter_report(db::RepositoryBundle& repos,
                                           const std::filesystem::path& reports_dir,
                                           const std::string& scope_label,
                                           std::string_view version) {
  // Everything is collected and rendered before the folder is created, so a database error leaves
  // nothing behind on disk.
  const std::string html =
      render_clutter_report_html(build_clutter_report(repos, scope_label, version));
  std::error_code ec;
  // With an error code, an already existing folder is not a failure; a real one is rethrown with
  // the folder in its message.
  std::filesystem::create_directories(reports_dir, ec);
  if (ec) throw std::system_error(ec, "cannot create the reports folder " + reports_dir.string());
  const std::filesystem::path path =
      reports_dir / fmt::format("clutter-report-{}.html", local_stamp_now());
  write_file_atomically(path, html);
  get_logger("services.app").info("clutter report written", {{"path", path.string()}});
  return path;
}

}  // namespace pilvar::reports

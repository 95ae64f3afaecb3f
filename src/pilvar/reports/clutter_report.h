// The Digital Clutter Report: a standalone, shareable HTML page summarising the inventory
// (duplication, reclaimable space, the biggest duplicate groups, space by type, what a
// clean-up would do and open backup risks).
//
// Collecting reads the database through a RepositoryBundle and writes nothing; rendering is
// pure text work over the collected figures plus reading the artwork files. The document
// is self-contained: inline CSS and SVG, pictures as data URIs, system font stacks, no
// script elements and nothing fetched when it is opened.
//
// Failures: database errors while collecting and I/O errors while writing propagate (as
// DatabaseError / std::system_error); a missing or unreadable asset is never an error.
// Thread-safety: collecting uses the bundle's connection (one thread at a time, like the
// bundle); rendering and the pure helpers may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilvar/config/constants.h"
#include "pilvar/database/models.h"
#include "pilvar/database/repositories/bundle.h"

namespace pilvar::reports {

// Exact-tier groups listed in "Your biggest duplicate groups".
inline constexpr std::int64_t CLUTTER_TOP_GROUPS = 6;
// Groups per near-duplicate tier summed into similar_bytes.
inline constexpr std::int64_t CLUTTER_SIMILAR_GROUPS = 500;
// Open `missing_backup` recommendations shown.
inline constexpr std::size_t CLUTTER_BACKUP_RISKS = 2;
// Labelled type bars kept (an "Other" bar may follow).
inline constexpr std::size_t CLUTTER_TYPE_BARS = 4;
// Circumference of the score ring (radius 62).
inline constexpr double CLUTTER_RING_CIRCUMFERENCE = 389.6;

struct TypeBar {
  std::string label;  // "Photos", ..., "Other"
  std::string color;  // "#2563EB"
  std::int64_t bytes = 0;
  bool operator==(const TypeBar&) const = default;
};

struct TopGroup {
  std::string name;  // first present member (primary first), else "group #{id}"
  std::int64_t copies = 0;
  std::int64_t reclaimable_bytes = 0;
  bool operator==(const TopGroup&) const = default;
};

struct BackupRisk {
  std::string title;
  std::string detail;  // empty when the recommendation has none
  bool operator==(const BackupRisk&) const = default;
};

// The figures the renderer reads; every value is fixed when collected.
struct ClutterFigures {
  std::string generated;  // display text, e.g. "05 Mar 2025 · 3:07 PM"
  std::string scope;      // scope label, see clutter_scope_label
  std::string version;    // application version
  std::int64_t total_files = 0;
  std::int64_t total_bytes = 0;
  std::int64_t duplicate_files = 0;  // present members of live groups of every tier
  std::int64_t duplicate_groups = 0;
  std::int64_t reclaimable_bytes = 0;
  std::int64_t similar_bytes = 0;
  std::int64_t clutter_pct = 0;
  std::string grade;
  std::string verdict;
  double cloud_year = 0.0;  // dollars per year, unrounded
  std::vector<TypeBar> by_type;
  std::vector<TopGroup> top_groups;
  std::int64_t keep_count = 0;
  std::int64_t move_count = 0;
  std::vector<BackupRisk> backup_risks;
};

// Collects the figures from the inventory. `generated` defaults to the current local time
// in the display form. Reads only.
ClutterFigures build_clutter_report(db::RepositoryBundle& repos, const std::string& scope_label,
                                    std::string_view version = APP_VERSION,
                                    std::optional<std::string> generated = std::nullopt);

// The HTML document for the figures, with the artwork read from `assets_dir` (the
// application's assets folder by default). Missing artwork falls back to inline drawings or
// text wordmarks.
std::string render_clutter_report_html(const ClutterFigures& figures);
std::string render_clutter_report_html(const ClutterFigures& figures,
                                       const std::filesystem::path& assets_dir);

// Collects, renders and writes "clutter-report-{YYYYMMDD-HHMMSS}.html" (local time) into
// `reports_dir`, creating the folder when missing. The file is written as UTF-8 to a
// temporary name and renamed into place. Logs "clutter report written" with the path and
// returns the path.
std::filesystem::path write_clutter_report(db::RepositoryBundle& repos,
                                           const std::filesystem::path& reports_dir,
                                           const std::string& scope_label,
                                           std::string_view version = APP_VERSION);

// --- pure helpers (also used by the tests) -------------------------------------------------

// What the report covers, from all locations ordered by label: "your Mac" for none; each
// location is named by its label, else its mount path, else "folder"; one or up to three
// names joined by ", "; more: "{first}, {second} +{n} more".
std::string clutter_scope_label(const std::vector<db::Drive>& drives);

struct Grade {
  std::string_view grade;
  std::string_view verdict;
};
// Grade and verdict for a clutter percentage (first matching band).
Grade clutter_grade(std::int64_t pct);

// reclaimable / total as a whole percentage, rounded half to even; 0 when total <= 0.
std::int64_t clutter_percent(std::int64_t reclaimable, std::int64_t total);

// Estimated cloud cost in dollars per year: decimal gigabytes times 0.3.
double cloud_cost_per_year(std::int64_t reclaimable_bytes);

// The score ring's dash offset, one decimal: "389.6" at 0 %, "0.0" at 100 %.
std::string ring_dash_offset(std::int64_t pct);

// Bars from a category breakdown ({category (may be null), bytes} rows): labelled
// categories with a size, largest first, at most four, then "Other" when it is not zero.
std::vector<TypeBar> clutter_type_bars(const std::vector<db::Row>& breakdown);

// "05 Mar 2025 · 3:07 PM" for a broken-down local time.
std::string format_generated(const std::tm& local);
std::string format_generated_now();

// Thousands separated by commas: 1234567 -> "1,234,567".
std::string format_count(std::int64_t n);

}  // namespace pilvar::reports

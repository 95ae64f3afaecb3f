// `report`: the inventory summary.
#include <fmt/format.h>

#include <ostream>

#include "pilvar/config/constants.h"
#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::commands {

namespace {

// Limits only the printed list: with 12 recommendations the first 10 appear, while the count in
// the summary comes from the dashboard and is not cut.
constexpr std::size_t MAX_RECOMMENDATIONS = 10;

// A missing key, a null or a text value counts as 0, so an incomplete dashboard still prints a
// whole report. A fractional number loses its fraction.
std::int64_t int_field(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace

int cmd_report(PilvarService& service, const cli::ReportArgs&, cli::CliIo& io) {
  const nlohmann::ordered_json d = service.dashboard();
  std::ostream& out = io.out;
  out << "\n" << APP_NAME << " report\n";
  out << "  Drives .............. " << int_field(d, "drive_count") << "\n";
  out << "  Files ............... " << services::group_digits(int_field(d, "total_files")) << "\n";
  out << "  Total size .......... " << human_size(int_field(d, "total_bytes")) << "\n";
  out << "  Media files ......... " << services::group_digits(int_field(d, "media_files")) << "\n";
  out << "  Duplicate groups .... " << services::group_digits(int_field(d, "duplicate_groups"))
      << "\n";
  out << "  Reclaimable ......... " << human_size(int_field(d, "reclaimable_bytes")) << "\n";
  out << "  Open recommendations  " << int_field(d, "open_recommendations") << "\n";
  out << "\n  By category:\n";
  const auto breakdown = d.find("category_breakdown");
  // Without a breakdown array the heading stands alone and the report goes on.
  if (breakdown != d.end() && breakdown->is_array()) {
    for (const auto& row : *breakdown) {
      const auto cat = row.find("category");
      // Files without a category arrive as null, missing or empty text; each of these is shown as
      // "other".
      const std::string name =
          cat != row.end() && cat->is_string() && !cat->get<std::string>().empty()
              ? cat->get<std::string>()
              : std::string("other");
      // The name is escaped before it is padded, so the width counts the characters really
      // printed. Widths are minimums: a name longer than 12 characters is not cut but pushes its
      // row's columns to the right.
      out << fmt::format("    {:<12} {:>8}  {:>10}\n", terminal_safe(name),
                         services::group_digits(int_field(row, "n")),
                         human_size(int_field(row, "bytes")));
    }
  }
  const std::vector<db::Recommendation> recs = service.recommendations();
  // The heading is left out when there is nothing to list.
  if (!recs.empty()) {
    out << "\n  Recommendations:\n";
    for (std::size_t i = 0; i < recs.size() && i < MAX_RECOMMENDATIONS; ++i) {
      out << "    [" << terminal_safe(recs[i].severity) << "] " << terminal_safe(recs[i].title)
          << "\n";
    }
  }
  out.flush();
  return 0;
}

}  // namespace pilvar::commands

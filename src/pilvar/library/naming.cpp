/*
 * Works out where an item's copy belongs in a library and what it may be called, using only
 * strings, paths and times. target_folder turns a strategy code into a folder, taking the month
 * from best_date and passing labels and parent folders through safe_component. name_parts cleans
 * the file name, and candidate_name turns the result into a numbered series of names that a caller
 * tries in order. The series depends only on its arguments, so a caller can rebuild it later to
 * look for a copy it filed before.
 */
#include "pilvar/library/naming.h"

#include <ctime>
#include <fmt/format.h>

#include "pilvar/util/classify.h"

namespace pilvar::library {

namespace fs = std::filesystem;

namespace {

struct StrategyName {
  Strategy strategy;
  std::string_view code;
};

// Both to_string and parse_strategy read this table, so a new enumerator needs a row here as well
// as a case in target_folder. If a code were renamed, parse_strategy would no longer know the old
// one and target_folder would file by year and month.
constexpr StrategyName STRATEGIES[] = {
    {Strategy::by_type, "by_type"},
    {Strategy::by_year_month, "by_year_month"},
    {Strategy::type_year_month, "type_year_month"},
    {Strategy::year_month_type, "year_month_type"},
    {Strategy::flat, "flat"},
    {Strategy::preserve, "preserve"},
    {Strategy::smart, "smart"},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Parses `text` entirely against one of the capture-time forms.
std::optional<YearMonth> parse_capture(const std::string& text) {
  static constexpr const char* FORMS[] = {"%Y:%m:%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
                                          "%Y-%m-%d %H:%M:%S"};
  for (const char* form : FORMS) {
    // Starts zeroed for each form, so fields filled in by a failed attempt do not carry over.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    // strptime stops where the form is used up, so the end must also be the end of the text:
    // "2019:08:01 10:00:00.25" leaves ".25" and is rejected. tm_year counts from 1900 and tm_mon
    // from 0.
    if (end != nullptr && *end == '\0') return YearMonth{tm.tm_year + 1900, tm.tm_mon + 1};
  }
  return std::nullopt;
}

YearMonth local_year_month(std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1};
}

void add_date(fs::path& p, const ItemFacts& item, std::int64_t now) {
  const YearMonth ym = best_date(item, now);
  p /= fmt::format("{:04d}", ym.year);
  // Padding to two digits, as in "08", makes the folders sort by name in date order.
  p /= fmt::format("{:02d}", ym.month);
}

std::string label_dir(const ItemFacts& item) {
  return safe_component(item.drive_label.empty() ? std::string("Drive") : item.drive_label, "Drive");
}

// The source file's own parent folders, one level each.
void add_parents(fs::path& p, const ItemFacts& item) {
  const std::string& rel = item.relative_path;
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return;
  std::size_t start = 0;
  // Walks the parts up to the last slash, so the file name itself is not added: "DCIM/100/a.jpg"
  // gives "DCIM" and "100".
  while (start <= slash) {
    std::size_t next = rel.find('/', start);
    if (next == std::string::npos || next > slash) next = slash;
    const std::string_view part(rel.data() + start, next - start);
    // Empty parts and "." add no level. A ".." becomes "_", so "../../etc/x" yields "_/_/etc"
    // instead of climbing.
    if (!part.empty() && part != ".") p /= safe_component(part, "_");
    start = next + 1;
  }
}

}  // namespace

std::string_view to_string(Strategy s) {
  for (const auto& e : STRATEGIES) {
    if (e.strategy == s) return e.code;
  }
  // Reached only for a value that has no row in the table.
  return "smart";
}

std::optional<Strategy> parse_strategy(std::string_view code) {
  for (const auto& e : STRATEGIES) {
    if (e.code == code) return e.strategy;
  }
  return std::nullopt;
}

const std::vector<Strategy>& offered_strategies() {
  // smart is not offered, but parse_strategy still accepts it, so a library that carries the code
  // keeps its layout.
  static const std::vector<Strategy> list = {Strategy::by_type,         Strategy::by_year_month,
                                             Strategy::type_year_month, Strategy::year_month_type,
                                             Strategy::flat,            Strategy::preserve};
  return list;
}

std::string safe_name(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : text) {
    if (c == '/' || c == '\\' || c == ':') {
      if (!in_run) out.push_back('_');
      in_run = true;
    } else if (c == '\0') {
      // A NUL would end the path early in C calls. Unlike separators, NULs do not merge: two in a
      // row give "__".
      out.push_back('_');
      in_run = false;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return trim(out);
}

std::string safe_component(std::string_view text, std::string_view fallback) {
  std::string s = safe_name(text);
  if (s.empty()) s = safe_name(fallback);
  // Tested last because the fallback may itself be empty, "." or "..".
  if (s.empty() || s == "." || s == "..") s = "_";
  return s;
}

std::string_view category_dir(std::string_view category) {
  if (category == "image") return "Images";
  if (category == "video") return "Videos";
  if (category == "audio") return "Audio";
  if (category == "document") return "Documents";
  if (category == "archive") return "Archives";
  return "Other";
}

YearMonth best_date(const ItemFacts& item, std::int64_t now_epoch) {
  if (item.taken_at) {
    // A capture time that matches no form is not an error; the modification time is tried next.
    if (auto ym = parse_capture(trim(*item.taken_at))) return *ym;
  }
  if (item.mtime && *item.mtime != 0) {
    return local_year_month(static_cast<std::int64_t>(*item.mtime));
  }
  return local_year_month(now_epoch);
}

fs::path target_folder(const fs::path& root, std::string_view strategy, const ItemFacts& item,
                       std::int64_t now) {
  const std::string_view category = item.category.empty() ? "other" : std::string_view(item.category);
  const fs::path type_dir(std::string(category_dir(category)));
  fs::path p = root;
  const std::optional<Strategy> s = parse_strategy(strategy);
  if (!s) {
    add_date(p, item, now);
    return p;
  }
  switch (*s) {
    case Strategy::by_type:
      return p / type_dir;
    case Strategy::by_year_month:
      add_date(p, item, now);
      return p;
    case Strategy::type_year_month:
      p /= type_dir;
      add_date(p, item, now);
      return p;
    case Strategy::year_month_type:
      add_date(p, item, now);
      return p / type_dir;
    case Strategy::flat:
      return p;
    case Strategy::preserve:
      // Appending an absolute path with /= would replace p, root included. safe_component leaves
      // no slash, so a label adds exactly one level: "/x" becomes "_x".
      p /= label_dir(item);
      add_parents(p, item);
      return p;
    case Strategy::smart:
      // Tests the category rather than type_dir. An empty category was turned into "other" above
      // and so goes under Assets.
      if (category == "image" || category == "video" || category == "audio") {
        p /= "Media";
        add_date(p, item, now);
        return p;
      }
      p /= "Assets";
      p /= label_dir(item);
      add_parents(p, item);
      return p;
  }
  return p;
}

NameParts name_parts(const ItemFacts& item) {
  const std::string own_ext = file_extension(item.name);
  // Only the length of own_ext matters here, so "IMG_0001.JPG" loses four characters and the
  // item's ".jpg" can take their place.
  std::string stem = item.name.substr(0, item.name.size() - own_ext.size());
  const std::string ext = item.extension.empty() ? own_ext : item.extension;
  NameParts parts{safe_name(stem), safe_name(ext)};
  if (parts.stem.empty() && parts.extension.empty()) parts.stem = "_";
  const std::string whole = parts.stem + parts.extension;
  // Checked on the joined name, since a stem "." and an extension "." are each a single dot but
  // together make "..".
  if (whole == "." || whole == "..") parts = {"_", ""};
  return parts;
}

std::string candidate_name(const NameParts& parts, std::string_view hash, int n) {
  if (n <= 0) return parts.stem + parts.extension;
  std::string stem = parts.stem + "__" + std::string(hash.substr(0, 8));
  // Numbering starts at 2 because n = 1 is the hashed name without a number.
  if (n >= 2) stem += fmt::format(" ({})", n);
  return stem + parts.extension;
}

std::string numbered_name(std::string_view file_name, int n) {
  const std::string ext = file_extension(file_name);
  // With no extension the split falls at the end, so "README" and 3 give "README (3)".
  const std::size_t dot = ext.empty() ? file_name.size() : file_name.size() - ext.size();
  return fmt::format("{} ({}){}", file_name.substr(0, dot), n, file_name.substr(dot));
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = inner.lexically_normal(), b = outer.lexically_normal();
  if (b.empty()) return false;
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    // A trailing slash on outer leaves an empty last component, which inner need not have.
    // Stopping here keeps "/a/b" inside "/a/b/".
    if (bi->empty() && std::next(bi) == b.end()) break;
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace pilvar::library

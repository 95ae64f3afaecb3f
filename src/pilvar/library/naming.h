// Where a copy goes inside a Master Library: the folder strategies, the folder below the
// library root for an item, and the candidate file names in the order they are tried.
// Pure functions of their inputs; nothing here touches the disk.
//
// Every folder and file name built from labels, relative paths and file names is made safe
// for the tree: separators become "_", and a component can never be empty, "." or "..",
// so a target always lies inside the library root.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pilvar::library {

enum class Strategy { by_type, by_year_month, type_year_month, year_month_type, flat, preserve, smart };

std::string_view to_string(Strategy s);
// The strategy of a code; nullopt for an unknown code (such a library files by year/month).
std::optional<Strategy> parse_strategy(std::string_view code);
// The codes offered for new libraries, in the order the screen lists them.
const std::vector<Strategy>& offered_strategies();
inline constexpr std::string_view DEFAULT_STRATEGY = "type_year_month";

// What the naming rule reads of a candidate file or a library item.
struct ItemFacts {
  std::string name{};                      // source file name (or the copy's own name)
  std::string extension{};                 // lower-cased with its dot, may be empty
  std::string category{};                  // file category, may be empty
  std::optional<std::string> taken_at{};   // media capture time as stored
  std::optional<double> mtime{};           // source modification time
  std::string relative_path{};             // source path relative to its location
  std::string drive_label{};               // source location's label
  std::int64_t size_bytes = 0;
};

// Every run of "/", "\" and ":" becomes one "_", then white space is trimmed at both ends.
std::string safe_name(std::string_view text);
// safe_name, then `fallback` when empty, and "_" when that is "." or "..".
std::string safe_component(std::string_view text, std::string_view fallback);

// The category folder ("Images", ... "Other") of a category.
std::string_view category_dir(std::string_view category);

// Year and month of the item: its capture time in one of the EXIF / ISO forms, else the
// modification time (local time) when present and not 0, else `now` (local time).
struct YearMonth {
  int year = 0;
  int month = 0;
};
YearMonth best_date(const ItemFacts& item, std::int64_t now_epoch);

// The folder below `root` for the item under the strategy code (unknown codes: year/month).
std::filesystem::path target_folder(const std::filesystem::path& root, std::string_view strategy,
                                    const ItemFacts& item, std::int64_t now_epoch);

// Stem and extension of the copy's file name: the name without its last extension, and the
// item's extension (else the name's own), both made safe.
struct NameParts {
  std::string stem;
  std::string extension;
};
NameParts name_parts(const ItemFacts& item);

// The n-th candidate name in a folder, n from 0: the plain name; then stem + "__" + the first
// 8 hex digits of the hash; then that with " (2)", " (3)", ... before the extension.
std::string candidate_name(const NameParts& parts, std::string_view hash, int n);

// "photo.jpg" -> "photo (n).jpg" (the extension is the last one of the name).
std::string numbered_name(std::string_view file_name, int n);

// True when `inner` is `outer` or lies below it, comparing normalised paths component by
// component ("/a/bc" is not inside "/a/b").
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace pilvar::library

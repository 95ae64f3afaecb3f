// The CSV report of a clean-up run: one line per kept copy ("Keep") and per victim outcome,
// written into the reports folder as duplicate-cleanup-YYYYMMDD-HHMMSS.csv (or
// temp-cleanup-... for the files-browser clean-up). UTF-8, fields quoted only when needed,
// CR LF line ends.
//
// Failure: write_cleanup_report returns nullopt when the file cannot be written.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/util/clock.h"

namespace pilvar::duplicates {

struct ReportLine {
  std::optional<std::int64_t> group_id;  // empty column for a flat clean-up
  std::string name;
  std::string abs_path;  // its parent is the "Location" column
  std::string drive_label;
  std::int64_t size_bytes = 0;
  std::optional<double> mtime;
  std::string extension;
  std::string category;
  std::string action;       // "Keep", "Moved to Trash", "Skipped (changed)", "Failed: ..."
  std::string destination;  // empty when none
  std::string hash;         // the group's hash value, else the file's full hash, else empty
};

// The header record and one data record, each ending in CR LF.
std::string report_header();
std::string report_record(const ReportLine& line);

// The "Modified" column: local time "%Y-%m-%d %H:%M:%S"; empty for a null or zero time.
std::string report_time(const std::optional<double>& mtime);

// Writes header and lines into `dir` (created when missing) under the name
// "{prefix}-{local time of `now`}.csv"; an existing report of that name is never replaced
// (" (1)" and so on is appended instead). Returns the path, or nullopt on failure.
std::optional<std::filesystem::path> write_cleanup_report(const std::filesystem::path& dir,
                                                          const std::string& prefix,
                                                          const std::vector<ReportLine>& lines,
                                                          SystemTime now);

}  // namespace pilvar::duplicates

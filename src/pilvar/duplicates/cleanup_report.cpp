/*
 * Turns the outcome lines of a clean-up into CSV text and stores it as a new file. The whole
 * report is built in memory first, then candidate names are tried until one can be created
 * exclusively. The error code left by the last failed step decides whether another name is tried
 * and is what gets logged.
 */
#include "pilvar/duplicates/cleanup_report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <ctime>

#include "pilvar/util/classify.h"
#include "pilvar/util/csv.h"
#include "pilvar/util/log.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

// Leading dots are dropped, so "..jpg" gives "JPG"; an extension that is empty or only dots falls
// back to the category.
std::string type_column(const ReportLine& line) {
  const auto start = line.extension.find_first_not_of('.');
  if (start == std::string::npos) return line.category;
  std::string ext = line.extension.substr(start);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

// Writes the whole content into a file created exclusively; false on any failure (the
// partial file is then removed).
bool write_new_file(const fs::path& path, const std::string& content, std::error_code& ec) {
  // O_EXCL makes the existence test and the creation one step, so two runs cannot both claim a
  // name; the caller sees file_exists and moves on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    ec = {errno, std::generic_category()};
    return false;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  // close runs here only after a complete write, since it can still report a write error; the
  // branch below closes the descriptor in the other case, so it is closed once either way.
  const bool ok = done == content.size() && ::close(fd) == 0;
  if (!ok) {
    ec = {errno ? errno : EIO, std::generic_category()};
    if (done != content.size()) ::close(fd);
    ::unlink(path.c_str());
  }
  return ok;
}

}  // namespace

std::string report_header() {
  return csv_record({"Group", "Name", "Location", "Drive", "Size", "Size (bytes)", "Modified",
                     "Type", "Action", "Destination", "SHA-256"});
}

std::string report_time(const std::optional<double>& mtime) {
  if (!mtime || *mtime == 0.0 || !std::isfinite(*mtime)) return {};
  // floor rounds times before 1970 down as well: -0.5 becomes -1, where a plain cast would give 0.
  const std::time_t t = static_cast<std::time_t>(std::floor(*mtime));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string report_record(const ReportLine& line) {
  return csv_record({
      line.group_id ? std::to_string(*line.group_id) : std::string(),
      line.name,
      fs::path(line.abs_path).parent_path().string(),
      line.drive_label,
      human_size(line.size_bytes),
      std::to_string(line.size_bytes),
      report_time(line.mtime),
      type_column(line),
      line.action,
      line.destination,
      line.hash,
  });
}

std::optional<fs::path> write_cleanup_report(const fs::path& dir, const std::string& prefix,
                                             const std::vector<ReportLine>& lines, SystemTime now) {
  std::string content = report_header();
  for (const auto& line : lines) content += report_record(line);

  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string base = prefix + "-" + local_stamp(now);
  if (!ec) {
    for (int n = 0; n < 1000; ++n) {
      fs::path path = dir / (n ? fmt::format("{} ({}).csv", base, n) : base + ".csv");
      if (write_new_file(path, content, ec)) return path;
      // Another name helps only against a name already taken; a full disk or a missing permission
      // would fail again.
      if (ec != std::errc::file_exists) break;
    }
  }
  get_logger("duplicates.actions").error("cleanup report not written",
                              {{"dir", dir.string()}, {"error", ec.message()}});
  return std::nullopt;
}

}  // namespace pilvar::duplicates

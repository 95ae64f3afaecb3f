// `pilvar verify [PATH...]`: re-reads the files of the registered locations, compares them
// with their stored hashes, and prints what is on record as corrupted or unreadable.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <ostream>

#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::commands {

namespace fs = std::filesystem;
using services::group_digits;

namespace {

// Issues listed by name before the rest is only counted.
constexpr std::size_t MAX_LISTED_ISSUES = 10;

// A missing, null or non-text value gives an empty string, so such a row can be filtered and
// printed without throwing.
std::string text_at(const db::Row& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t int_at(const db::Row& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// The issues of one kind on the checked locations (every location when `mounts` is empty).
std::vector<db::Row> issues_of(const PilvarService& service, const std::string& kind,
                               const std::vector<std::string>& mounts) {
  // The limit is as high as possible because the filtering comes afterwards: a smaller one could
  // be used up by other locations' rows and hide those asked for.
  std::vector<db::Row> rows =
      service.integrity_issues(kind, std::numeric_limits<std::int64_t>::max());
  if (mounts.empty()) return rows;
  // Paths are compared as exact text, so mounts must hold the registered spelling and not what the
  // user typed.
  std::erase_if(rows, [&mounts](const db::Row& r) {
    return std::find(mounts.begin(), mounts.end(), text_at(r, "mount_path")) == mounts.end();
  });
  return rows;
}

}  // namespace

// Returns EXIT_USAGE for an unknown path, the job's own status when that is not EXIT_OK, and
// EXIT_PROBLEMS when any matching issue is on record.
int cmd_verify(PilvarService& service, const cli::VerifyArgs& args, cli::CliIo& io) {
  std::vector<std::int64_t> ids;
  std::vector<std::string> mounts;
  for (const std::string& path : args.paths) {
    const std::optional<db::Drive> drive = find_location(service, path, io);
    // All paths are looked up before the job starts, so one unknown path means nothing is
    // verified.
    if (!drive) return EXIT_USAGE;
    // Two spellings of one location give the same id and are taken once. Both lists grow together,
    // so they are also empty together, which stands for every location.
    if (std::find(ids.begin(), ids.end(), *drive->id) != ids.end()) continue;
    ids.push_back(*drive->id);
    mounts.push_back(drive->mount_path.value_or(""));
  }
  if (ids.empty()) {
    io.out << "Verifying integrity of every location\u2026" << std::endl;
  } else {
    io.out << "Verifying integrity of " << ids.size() << " location(s)\u2026" << std::endl;
  }
  const int status = job_exit_status(
      _run_and_wait(service.start_verify_integrity(ids), service, io.out, progress_for(io)));
  if (status != EXIT_OK) return status;

  const std::vector<db::Row> drift = issues_of(service, "drift", mounts);
  const std::vector<db::Row> unreadable = issues_of(service, "unreadable", mounts);
  io.out << fmt::format("  Corrupted ..... {}\n",
                        group_digits(static_cast<std::int64_t>(drift.size())))
         << fmt::format("  Unreadable .... {}\n",
                        group_digits(static_cast<std::int64_t>(unreadable.size())));
  std::size_t listed = 0;
  // The limit is shared by both kinds, corrupted files first. With 8 corrupted and 5 unreadable,
  // all 8 and then 2 are listed, followed by "and 3 more". The break leaves the inner loop only,
  // but the next kind then stops at once.
  for (const auto& [rows, tag] : {std::pair{&drift, "corrupted "}, std::pair{&unreadable, "unreadable"}}) {
    for (const db::Row& r : *rows) {
      if (listed == MAX_LISTED_ISSUES) break;
      io.out << "  ! " << tag << "  " << terminal_safe(text_at(r, "abs_path"));
      // An unreadable file's event carries no size.
      if (rows == &drift) io.out << "  (" << human_size(int_at(r, "size_bytes")) << ")";
      io.out << "\n";
      ++listed;
    }
  }
  const std::size_t total = drift.size() + unreadable.size();
  if (total > listed) {
    io.out << "  \u2026 and " << group_digits(static_cast<std::int64_t>(total - listed))
           << " more\n";
  }
  io.out.flush();
  return total > 0 ? EXIT_PROBLEMS : EXIT_OK;
}

}  // namespace pilvar::commands

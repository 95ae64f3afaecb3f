// `coverage`, `role` and `sync`: the backup plan from the command line.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::commands {

using services::group_digits;

namespace {

// Gaps listed by name before the rest is only counted.
constexpr std::size_t MAX_LISTED_GAPS = 10;

// The command line's role words: "onsite" is the onsite backup.
std::optional<backup::LocationRole> role_of_word(std::string_view word) {
  // Handled before the general parser because the stored name of this role is onsite_backup, which
  // is longer than the word users type. Other words go to the parser, and an unknown one comes
  // back empty.
  if (word == "onsite") return backup::LocationRole::onsite_backup;
  return backup::parse_location_role(word);
}

// The inverse of role_of_word, so a role that is printed can be typed back as an argument.
std::string_view word_of_role(backup::LocationRole role) {
  return role == backup::LocationRole::onsite_backup ? "onsite" : backup::to_string(role);
}

// One decimal place: 1 of 3 gives 33.3%. A whole of zero gives a dash, which avoids the division
// and does not pass off an empty inventory as 0%.
std::string percent_of(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? fmt::format("{:.1f}%", static_cast<double>(part) * 100.0 /
                                                static_cast<double>(whole))
                   : std::string("\u2014");
}

// Dereferences the id, so a caller must pass a location that has one. The role is padded to eight
// columns to line the paths up, and it is asked from the service on each call, so a role set just
// before is the one shown.
std::string location_line(const PilvarService& service, const db::Drive& d) {
  return fmt::format("  {:<8} {}  ({})", word_of_role(service.location_role(*d.id)),
                     terminal_safe(d.mount_path.value_or("?")), terminal_safe(d.label));
}

bool has_role(PilvarService& service, backup::LocationRole role) {
  for (const db::Drive& d : service.list_drives()) {
    if (d.id && service.location_role(*d.id) == role) return true;
  }
  return false;
}

// Counts and bytes come from gap_file_ids, while the names come from the records in gaps. The two
// lengths are kept apart so that the closing "more" line is right even when they differ.
void print_coverage(PilvarService& service, const backup::CoverageReport& r, std::ostream& out) {
  const std::int64_t gaps = static_cast<std::int64_t>(r.gap_file_ids.size());
  // Without gaps the service is not asked at all, and a summary lacking total_bytes counts as
  // zero.
  const std::int64_t gap_bytes =
      gaps > 0 ? service.files_cleanup_summary(r.gap_file_ids).value("total_bytes", std::int64_t{0})
               : 0;
  out << fmt::format("  Master files ....... {}\n", group_digits(r.master_files))
      << fmt::format("  Backed up onsite ... {}  ({})\n", group_digits(r.backed_up),
                     percent_of(r.backed_up, r.master_files));
  if (r.offsite_tracked) {
    out << fmt::format("  Offsite ............ {}  ({})\n", group_digits(r.offsite),
                       percent_of(r.offsite, r.master_files))
        << fmt::format("  Fully protected .... {}  ({})\n", group_digits(r.fully_protected),
                       percent_of(r.fully_protected, r.master_files));
  } else {
    out << "  Offsite ............ not tracked (no offsite manifest)\n";
  }
  out << fmt::format("  Gaps ............... {} file(s) \u00b7 {}", group_digits(gaps),
                     human_size(gap_bytes));
  if (r.offsite_tracked) {
    out << fmt::format("  ({} not onsite, {} not offsite)", group_digits(r.not_backed_up()),
                       group_digits(r.master_files - r.offsite));
  }
  out << "\n";
  if (r.offsite_malformed > 0) {
    out << "  ! " << group_digits(r.offsite_malformed)
        << " offsite manifest entries were malformed and skipped\n";
  }
  for (const std::string& w : r.warnings) out << "  ! " << terminal_safe(w) << "\n";
  // At most one hint is printed. With no master files, the missing onsite role is not mentioned,
  // since there would be nothing to back up yet.
  if (r.master_files == 0) {
    out << "  ! No master files: scan a location and leave its role master.\n";
  } else if (!has_role(service, backup::LocationRole::onsite_backup)) {
    out << "  ! No location is an onsite backup; set one with: pilvar role PATH onsite\n";
  }
  if (!r.gaps.empty()) {
    out << "  Not protected:\n";
    for (std::size_t i = 0; i < r.gaps.size() && i < MAX_LISTED_GAPS; ++i) {
      const backup::GapRecord& g = r.gaps[i];
      out << "    " << terminal_safe(g.drive_label) << ": " << terminal_safe(g.relative_path)
          << "  (" << human_size(g.size_bytes) << "; onsite " << (g.onsite ? "yes" : "no");
      if (r.offsite_tracked) out << ", offsite " << (g.offsite ? "yes" : "no");
      out << ")\n";
    }
    // Subtracts what was really printed: 25 gaps with 10 listed end in "15 more", and 2 gaps with
    // 2 listed add no line.
    const std::int64_t listed = static_cast<std::int64_t>(std::min(r.gaps.size(), MAX_LISTED_GAPS));
    if (gaps > listed) out << "    \u2026 and " << group_digits(gaps - listed) << " more\n";
  }
  out.flush();
}

}  // namespace

int cmd_coverage(PilvarService& service, const cli::CoverageArgs&, cli::CliIo& io) {
  io.out << "Checking backup coverage\u2026" << std::endl;
  // Waits for the job to end before asking for the report; a job that failed or never started
  // returns here, so an older result is not printed as if it were new.
  const int status = job_exit_status(
      _run_and_wait(service.start_backup_coverage(), service, io.out, progress_for(io)));
  if (status != EXIT_OK) return status;
  const std::shared_ptr<const backup::CoverageReport> report = service.last_coverage();
  if (!report) {
    io.err << "The coverage check left no report." << std::endl;
    return EXIT_FAILED;
  }
  print_coverage(service, *report, io.out);
  return EXIT_OK;
}

// Without a path it lists the locations, with a path it shows that one, and with a role as well it
// stores the role first. Showing and setting end in the same line of output.
int cmd_role(PilvarService& service, const cli::RoleArgs& args, cli::CliIo& io) {
  if (!args.path) {
    const std::vector<db::Drive> drives = service.list_drives();
    if (drives.empty()) io.out << "  No location is registered yet; add one with: pilvar scan PATH\n";
    for (const db::Drive& d : drives) {
      if (d.id) io.out << location_line(service, d) << "\n";
    }
    io.out.flush();
    return EXIT_OK;
  }
  const std::optional<db::Drive> drive = find_location(service, *args.path, io);
  if (!drive) return EXIT_USAGE;
  if (args.role) {
    const std::optional<backup::LocationRole> role = role_of_word(*args.role);
    if (!role) {
      io.err << "Unknown role '" << terminal_safe(*args.role)
             << "'; use master, onsite or offsite." << std::endl;
      return EXIT_USAGE;
    }
    // Stores the canonical name, not the typed word: "onsite" is saved as onsite_backup.
    if (!service.set_location_role(*drive->id, std::string(backup::to_string(*role)))) {
      io.err << "The role could not be stored." << std::endl;
      return EXIT_FAILED;
    }
  }
  io.out << location_line(service, *drive) << std::endl;
  return EXIT_OK;
}

int cmd_sync(PilvarService& service, const cli::SyncArgs& args, cli::CliIo& io) {
  // The plan is printed before any decision, so a dry run, a refusal and a real run all show what
  // was planned.
  const backup::SyncPlan plan = service.sync_plan();
  io.out << "Backup synchronisation plan:\n";
  for (const backup::RsyncPair& p : plan.onsite) {
    io.out << "  mirror " << terminal_safe(p.label) << ": " << terminal_safe(p.src) << "/ \u2192 "
           << terminal_safe(p.dest) << "/\n";
  }
  if (plan.offsite_script) {
    io.out << "  offsite script: " << terminal_safe(*plan.offsite_script) << "\n";
  } else {
    io.out << "  offsite script: none\n";
  }
  // The warnings name every refused mirror and why.
  for (const std::string& w : plan.warnings) io.out << "  ! " << terminal_safe(w) << "\n";
  // Tested before --yes, so --yes without --apply is still a dry run and ends with success.
  if (!args.apply) {
    io.out << "  (dry run \u2014 add: --apply --yes  to synchronise)" << std::endl;
    return EXIT_OK;
  }
  // Comes before the --yes test: a plan without work needs no confirmation. Refused mirrors turn
  // the result into a failure, because something that should be protected is not.
  if (!plan.actionable()) {
    if (!plan.refused.empty()) {
      io.out << "  Nothing can run: every mirror was refused." << std::endl;
      return EXIT_FAILED;
    }
    io.out << "  Nothing to do." << std::endl;
    return EXIT_OK;
  }
  if (!args.yes) {
    io.out << "  Refusing to write to backup locations without --yes." << std::endl;
    return EXIT_USAGE;
  }
  io.out << "Synchronising\u2026" << std::endl;
  return job_exit_status(
      _run_and_wait(service.start_synchronize(false), service, io.out, progress_for(io)));
}

}  // namespace pilvar::commands

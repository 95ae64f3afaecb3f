// `pilvar compare A B [--mode M] [--apply]`: registers and rescans both folders, compares
// them by content, prints the four buckets and either the dry-run plan or the
// reconciliation's outcome.
#include <fmt/format.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::commands {

namespace fs = std::filesystem;
using services::group_digits;


// Each stage needs the one before it: both paths must exist, both must register as different
// locations, both scans must end, and only then is the comparison made. A rejected path returns
// EXIT_USAGE; a scan or reconciliation that yields no end result returns EXIT_FAILED.
int cmd_compare(PilvarService& service, const cli::CompareArgs& args, cli::CliIo& io) {
  // A first: a missing A is reported and B is never looked at.
  const fs::path a_path = resolve_user_path(args.a);
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as missing instead of
  // throwing.
  if (!fs::exists(a_path, ec)) {
    io.err << "Path not found: " << terminal_safe(a_path.string()) << std::endl;
    return EXIT_USAGE;
  }
  const fs::path b_path = resolve_user_path(args.b);
  if (!fs::exists(b_path, ec)) {
    io.err << "Path not found: " << terminal_safe(b_path.string()) << std::endl;
    return EXIT_USAGE;
  }
  const std::optional<std::int64_t> a_id = service.register_path(a_path.string());
  // B is registered only once A has an id, so a refused A leaves B untouched. The empty optionals
  // then pass down to the single check below.
  const std::optional<std::int64_t> b_id = a_id ? service.register_path(b_path.string()) : std::nullopt;
  const std::optional<db::Drive> a = a_id ? service.get_drive(*a_id) : std::nullopt;
  const std::optional<db::Drive> b = b_id ? service.get_drive(*b_id) : std::nullopt;
  if (!a || !b) {
    io.err << "Could not register those paths." << std::endl;
    return EXIT_USAGE;
  }
  // Ids are compared, not the typed text, and before any scan starts.
  if (*a_id == *b_id) {
    io.err << "A and B are the same folder; pick two different folders." << std::endl;
    return EXIT_USAGE;
  }
  // The pairs hold pointers, so neither Drive is copied. The scans run one after the other, and if
  // A's scan gives no result B's is never started.
  for (const auto& [drive, path] : {std::pair{&*a, &a_path}, std::pair{&*b, &b_path}}) {
    io.out << "Scanning " << terminal_safe(drive->label) << " (" << terminal_safe(path->string())
           << ")\u2026" << std::endl;
    const auto end = _run_and_wait(service.start_scan(*drive->id, path->string(), drive->label),
                                   service, io.out, progress_for(io));
    if (!end) return EXIT_FAILED;
  }

  io.out << "Comparing A ~ B (hashing where needed)\u2026" << std::endl;
  const compare::ABResult r = service.compare_ab({*a_id}, {*b_id});
  io.out << "\n"
         << fmt::format("  A = {} ({} files)\n", terminal_safe(r.a_label), group_digits(r.a_total))
         << fmt::format("  B = {} ({} files)\n", terminal_safe(r.b_label), group_digits(r.b_total))
         << fmt::format("  Matched ...... {}\n", group_digits(r.matched_count))
         << fmt::format("  In A only .... {}  ({})\n", group_digits(static_cast<std::int64_t>(r.a_only.size())),
                        human_size(r.a_only_bytes()))
         << fmt::format("  In B only .... {}  ({})\n", group_digits(static_cast<std::int64_t>(r.b_only.size())),
                        human_size(r.b_only_bytes()))
         << fmt::format("  Conflicts .... {}  (same path, different content)\n",
                        group_digits(static_cast<std::int64_t>(r.conflicts.size())));
  const std::size_t unreadable = r.a_unreadable.size() + r.b_unreadable.size();
  if (unreadable > 0) {
    io.out << fmt::format("  Unreadable ... {}  (could not be read; never copied)\n",
                          group_digits(static_cast<std::int64_t>(unreadable)));
  }
  // The lines above end in a plain newline, so this flush shows the buckets before the
  // reconciliation or the planning begins.
  io.out.flush();

  if (args.apply) {
    io.out << "\nReconciling (" << args.mode << ") \u2014 copying, keeping both on conflicts\u2026"
           << std::endl;
    // The job works from the result r that was just printed; the files are not compared again
    // here.
    const auto end =
        _run_and_wait(service.start_reconcile(r, args.mode), service, io.out, progress_for(io));
    if (!end) return EXIT_FAILED;
    io.out << "  Done. Re-scan A and B to see the merged result." << std::endl;
    return job_exit_status(end);
  }
  // The dry run gives the planner the same result and mode that --apply gives the job, but returns
  // without starting one.
  const compare::ReconcilePlan plan = service.plan_reconcile(r, args.mode);
  io.out << "\n"
         << fmt::format(
                "  Dry run ({}): would copy {} file(s) ({}), {} kept-both. Add --apply to "
                "perform it.",
                args.mode, group_digits(plan.total()), human_size(plan.total_bytes()),
                plan.conflict_ops())
         << std::endl;
  return EXIT_OK;
}

}  // namespace pilvar::commands

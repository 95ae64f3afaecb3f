// `dedupe`, `media`, `dupes` and `clutter`.
#include <ostream>

#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::commands {

namespace {

// Warnings a plan may list before the rest is left out.
constexpr std::size_t MAX_PLAN_WARNINGS = 10;

// A missing key or a value that is not a number reads as 0, so an incomplete row or plan still
// prints.
std::int64_t int_of(const nlohmann::ordered_json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace

int cmd_dedupe(PilvarService& service, const cli::DedupeArgs&, cli::CliIo& io) {
  io.out << "Detecting duplicates\u2026" << std::endl;
  const int status = job_exit_status(
      _run_and_wait(service.start_duplicate_detection(), service, io.out, progress_for(io)));
  // The summary is read after the wait, so it includes what the job stored. It is printed whatever
  // the job's status, which is returned unchanged.
  const db::Row summary =
      service.with_repos([](db::RepositoryBundle& repos) { return repos.duplicates.summary(); });
  io.out << "  " << int_of(summary, "groups") << " groups \u00b7 "
         << human_size(int_of(summary, "reclaimable")) << " reclaimable" << std::endl;
  return status;
}

int cmd_media(PilvarService& service, const cli::MediaArgs&, cli::CliIo& io) {
  io.out << "Extracting media metadata\u2026" << std::endl;
  return job_exit_status(
      _run_and_wait(service.start_media_extraction(), service, io.out, progress_for(io)));
}

// The plan is printed first in every case. The checks then run in this order: refused destination,
// dry run, empty plan, missing --yes, missing --dest. A dry run of a move without --dest therefore
// still returns 0.
int cmd_dupes(PilvarService& service, const cli::DupesArgs& args, cli::CliIo& io) {
  // This object serves the printout and the empty check; the action is started from the same keep
  // and basis, not from the plan itself.
  const nlohmann::ordered_json plan = service.plan_duplicate_action(args.keep, args.basis);
  const std::int64_t victims = int_of(plan, "total_victims");
  io.out << "Cleanup plan \u2014 keep " << args.keep << " (age by " << args.basis << "):\n"
         << "  " << services::group_digits(victims) << " copies across "
         << services::group_digits(int_of(plan, "group_count")) << " groups \u00b7 "
         << human_size(int_of(plan, "total_bytes")) << " reclaimable\n";
  // Unlike the counts, this key is required: at() throws when it is absent.
  const auto& warnings = plan.at("warnings");
  for (std::size_t i = 0; i < warnings.size() && i < MAX_PLAN_WARNINGS; ++i) {
    io.out << "  ! " << terminal_safe(warnings[i].get<std::string>()) << "\n";
  }
  // A destination the copies must not go to is refused before anything, in a dry run too.
  if (args.mode == "move" && args.dest) {
    if (const auto problem = service.duplicate_move_problem(args.keep, args.basis, *args.dest)) {
      // Standard output is flushed first so that the plan appears above the refusal when both
      // streams share a terminal.
      io.out.flush();
      io.err << "  Refused: " << terminal_safe(*problem) << std::endl;
      return EXIT_USAGE;
    }
  }
  if (!args.apply) {
    io.out << "  (dry run \u2014 add: --apply --mode trash --yes  to act)" << std::endl;
    return 0;
  }
  // An empty plan is fine without confirmation: nothing would change.
  if (victims == 0) {
    io.out << "  Nothing to do." << std::endl;
    return 0;
  }
  if (!args.yes) {
    io.out << "  Refusing to modify files without --yes." << std::endl;
    return EXIT_USAGE;
  }
  // A destination that was given has already passed the check above, so only its absence is left
  // to catch.
  if (args.mode == "move" && !args.dest) {
    io.out.flush();
    io.err << "  --mode move requires --dest PATH" << std::endl;
    return EXIT_USAGE;
  }
  io.out << "Applying (" << terminal_safe(args.mode) << ")\u2026" << std::endl;
  return job_exit_status(_run_and_wait(
      service.start_duplicate_action(args.keep, args.basis, args.mode, std::nullopt, args.dest),
      service, io.out, progress_for(io)));
}

// The report is made by a direct call with no job to wait for, so 0 is the one status returned.
int cmd_clutter(PilvarService& service, const cli::ClutterArgs&, cli::CliIo& io) {
  const std::filesystem::path path = service.generate_clutter_report();
  io.out << "Clutter Report written to:\n  " << terminal_safe(path.string()) << std::endl;
  return 0;
}

}  // namespace pilvar::commands

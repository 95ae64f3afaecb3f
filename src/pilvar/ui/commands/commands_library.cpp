// `pilvar library list|create|build|merge`: the master libraries from the command line.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <stdexcept>

#include "pilvar/library/builder.h"
#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::commands {

using services::group_digits;
using services::LibraryInfo;
using Action = cli::LibraryArgs::Action;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the cast to unsigned char. The work is done
  // byte by byte, so accented letters in UTF-8 are not folded.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name is already made terminal-safe here, so callers print the result as it is, for example
// "#3 Photos".
std::string describe(const LibraryInfo& l) {
  return fmt::format("#{} {}", l.id, terminal_safe(l.name));
}

// The library a user named by id ("3", "#3") or by name (exact, else ignoring case). Says on
// io.err why none fits (unknown, or a name several libraries share).
std::optional<LibraryInfo> find_library(const std::vector<LibraryInfo>& all, std::string_view text,
                                        cli::CliIo& io) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  // At most 17 digits always fit in 64 bits, so stoll cannot overflow. Longer numbers are treated
  // as names.
  if (!digits.empty() && digits.size() < 18 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const std::int64_t id = std::stoll(std::string(digits));
    // An id wins over a name: "3" means library 3 if there is one, and otherwise a library that is
    // called "3".
    for (const LibraryInfo& l : all) {
      if (l.id == id) return l;
    }
  }
  // Exact names are tried first. With "Photos" and "photos" present, "photos" finds its own
  // library, while "PHOTOS" matches both in the second round and is reported as ambiguous.
  for (const bool exact : {true, false}) {
    std::vector<const LibraryInfo*> hits;
    for (const LibraryInfo& l : all) {
      if (exact ? l.name == text : lower(l.name) == lower(text)) hits.push_back(&l);
    }
    if (hits.size() == 1) return *hits.front();
    if (hits.size() > 1) {
      io.out.flush();
      io.err << "Several libraries are named '" << terminal_safe(text) << "':";
      for (const LibraryInfo* l : hits) io.err << " " << describe(*l);
      io.err << "; name one by its id." << std::endl;
      return std::nullopt;
    }
  }
  io.out.flush();
  io.err << "No library '" << terminal_safe(text) << "'.";
  if (all.empty()) {
    io.err << " None exists yet; create one with: pilvar library create NAME --location DIR";
  } else {
    io.err << " Libraries:";
    for (const LibraryInfo& l : all) io.err << " " << describe(l);
  }
  io.err << std::endl;
  return std::nullopt;
}

int list(PilvarService& service, cli::CliIo& io) {
  const std::vector<LibraryInfo> all = service.list_libraries();
  if (all.empty()) {
    io.out << "  No libraries yet. Create one with: pilvar library create NAME --location DIR"
           << std::endl;
    return EXIT_OK;
  }
  for (const LibraryInfo& l : all) {
    // The mark and the number are joined before formatting, so the five columns cover both: "#3"
    // is followed by three spaces of padding.
    io.out << fmt::format("  {:<5} {}  \u00b7 {} files \u00b7 {} \u00b7 {}{} \u00b7 {}{}\n",
                          "#" + std::to_string(l.id), terminal_safe(l.name),
                          group_digits(l.items), human_size(l.bytes), l.strategy,
                          l.dedupe ? "" : " (keeps duplicates)", terminal_safe(l.path),
                          l.online ? "" : "  [offline]");
  }
  io.out.flush();
  return EXIT_OK;
}

int create(PilvarService& service, const cli::LibraryArgs& args, cli::CliIo& io) {
  std::string name = args.name;
  // A name of blanks alone is erased completely here. The next line then finds nothing, npos + 1
  // becomes 0, and erasing from 0 is harmless on the empty string.
  name.erase(0, name.find_first_not_of(" \t"));
  name.erase(name.find_last_not_of(" \t") + 1);
  if (name.empty()) {
    io.err << "A library needs a name." << std::endl;
    return EXIT_USAGE;
  }
  for (const LibraryInfo& l : service.list_libraries()) {
    // Names that differ only in case are refused, since a user who types a name in another case
    // could not tell the two libraries apart.
    if (lower(l.name) == lower(name)) {
      io.err << "A library named '" << terminal_safe(l.name) << "' already exists (#" << l.id
             << ")." << std::endl;
      return EXIT_USAGE;
    }
  }
  std::int64_t id = 0;
  // Both exception types turn into a message and EXIT_USAGE; any other type passes to the caller.
  try {
    id = service.create_library(name, resolve_user_path(args.location).string(), args.strategy,
                                args.dedupe);
  } catch (const std::invalid_argument& e) {
    io.err << terminal_safe(e.what()) << std::endl;
    return EXIT_USAGE;
  } catch (const library::LibraryError& e) {
    io.err << terminal_safe(e.what()) << std::endl;
    return EXIT_USAGE;
  }
  // The setting is written only when the option was given, and after the library was created, so a
  // refused creation leaves it alone. The call takes no library id.
  if (args.sidecars) service.set_library_sidecars(*args.sidecars);
  // The library is read back so that the message shows its stored values, not the arguments.
  const std::optional<LibraryInfo> lib = service.get_library(id);
  io.out << "Created library " << describe(*lib) << " at " << terminal_safe(lib->path) << " ("
         << lib->strategy << (lib->dedupe ? "" : ", keeps duplicates") << ")" << std::endl;
  return EXIT_OK;
}

int build(PilvarService& service, const cli::LibraryArgs& args, cli::CliIo& io) {
  const std::optional<LibraryInfo> lib = find_library(service.list_libraries(), args.name, io);
  if (!lib) return EXIT_USAGE;
  // The estimate returns before the online check, so being offline does not stop it here.
  if (args.estimate) {
    const library::LibraryPlan plan = service.library_estimate(lib->id);
    io.out << "Build estimate for " << describe(*lib) << " (" << plan.strategy << "):\n"
           << fmt::format("  {} new file(s) to copy ({}) \u00b7 {} already in the library \u00b7 "
                          "{} candidate(s)",
                          group_digits(plan.to_copy), human_size(plan.bytes_to_copy),
                          group_digits(plan.already_present), group_digits(plan.total_candidates))
           << std::endl;
    return EXIT_OK;
  }
  if (!lib->online) {
    io.err << library::offline_message(terminal_safe(lib->name)) << std::endl;
    return EXIT_FAILED;
  }
  io.out << "Building library " << describe(*lib) << "\u2026" << std::endl;
  const int status = job_exit_status(
      _run_and_wait(service.start_build_library(lib->id), service, io.out, progress_for(io)));
  // The figures are read after the job ends and printed whatever its status, so a failed build
  // still shows what the library holds.
  const services::LibraryStats stats = service.library_stats(lib->id);
  io.out << "  " << group_digits(stats.items) << " file(s) \u00b7 " << human_size(stats.bytes)
         << " in " << terminal_safe(stats.path) << std::endl;
  return status;
}

// Checks everything that can be refused before a job starts: the names, then the preflight, then
// --yes.
int merge(PilvarService& service, const cli::LibraryArgs& args, cli::CliIo& io) {
  // The target and all sources are looked up in this one list, so the lookups agree with each
  // other.
  const std::vector<LibraryInfo> all = service.list_libraries();
  const std::optional<LibraryInfo> target = find_library(all, args.name, io);
  if (!target) return EXIT_USAGE;
  std::vector<LibraryInfo> sources;
  for (const std::string& text : args.sources) {
    const std::optional<LibraryInfo> s = find_library(all, text, io);
    if (!s) return EXIT_USAGE;
    // Ids are compared, so naming the target once as "#3" and once by its name is still caught.
    if (s->id == target->id) {
      io.err << "A library cannot be merged into itself: " << describe(*s) << std::endl;
      return EXIT_USAGE;
    }
    // A source named twice is taken once; otherwise its copies would be counted twice in the plan
    // and its id passed twice to the job.
    const bool seen = std::any_of(sources.begin(), sources.end(),
                                  [&s](const LibraryInfo& x) { return x.id == s->id; });
    if (!seen) sources.push_back(*s);
  }
  std::vector<std::int64_t> ids;
  std::int64_t items = 0, bytes = 0;
  std::string names;
  for (const LibraryInfo& s : sources) {
    ids.push_back(s.id);
    // These totals cover all copies in the sources, including those a merge with dedupe would
    // drop, so they can exceed what the target gains.
    items += s.items;
    bytes += s.bytes;
    names += (names.empty() ? "" : ", ") + describe(s);
  }
  io.out << "Merge plan: move " << group_digits(items) << " copies (" << human_size(bytes)
         << ") from " << names << " into " << describe(*target)
         << (args.dedupe ? "; copies already in the target are dropped" : "; duplicates kept")
         << std::endl;
  // The preflight runs before the --yes check, so a merge that cannot work says so, with
  // EXIT_FAILED, even without confirmation.
  if (const std::optional<std::string> problem = service.merge_preflight(target->id, ids)) {
    io.err << terminal_safe(*problem) << std::endl;
    return EXIT_FAILED;
  }
  if (!args.yes) {
    io.out << "  Refusing to move library copies without --yes." << std::endl;
    return EXIT_USAGE;
  }
  io.out << "Merging\u2026" << std::endl;
  const int status = job_exit_status(_run_and_wait(
      service.start_merge_libraries(target->id, ids, args.dedupe), service, io.out,
      progress_for(io)));
  // Read after the merge, so the line describes the target with whatever was moved into it, even
  // if the job failed.
  const services::LibraryStats stats = service.library_stats(target->id);
  io.out << "  " << group_digits(stats.items) << " file(s) \u00b7 " << human_size(stats.bytes)
         << " in " << terminal_safe(stats.path) << std::endl;
  return status;
}

}  // namespace

int cmd_library(PilvarService& service, const cli::LibraryArgs& args, cli::CliIo& io) {
  // There is no default case, so a compiler that checks enum switches can point out a new action
  // that is not handled. The return below covers a value outside the listed ones.
  switch (args.action) {
    case Action::list:
      return list(service, io);
    case Action::create:
      return create(service, args, io);
    case Action::build:
      return build(service, args, io);
    case Action::merge:
      return merge(service, args, io);
  }
  return EXIT_USAGE;
}

}  // namespace pilvar::commands

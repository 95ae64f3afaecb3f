/*
 * Builds a CLI11 grammar on each call, runs it over the arguments and turns the outcome into plain
 * records. Options are bound to local variables that run_parse fills; afterwards parse_cli asks
 * which sub-command was parsed and puts that record into the result. Where the caller must tell
 * "not given" from a value, the option writes to a plain local and its count decides whether the
 * optional is set. parse_serve shares run_parse, so help, version and usage errors behave alike in
 * both grammars.
 */
#include "pilvar/ui/cli/parser.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>

#include "pilvar/config/constants.h"

namespace pilvar::cli {
namespace {

// "pilvar scan" for the scan sub-command: the names from the top application down.
std::string full_name(const CLI::App* app) {
  // Puts each parent in front while walking up: "create" becomes "library create", then "pilvar
  // library create".
  std::string name = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    name = p->get_name() + " " + name;
  }
  return name;
}

// The innermost sub-command that the parse selected, or `app` itself.
const CLI::App* selected(const CLI::App* app) {
  // Without arguments, get_subcommands gives the sub-commands met during the parse, not the
  // declared ones. For `library create N` without --location the walk goes from the top to library
  // to create, so the error is reported for create.
  for (;;) {
    const std::vector<CLI::App*> subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Runs the parse and maps CLI11's outcomes to exit statuses. Returns nullopt when the
// caller should go on with the parsed values.
std::optional<int> run_parse(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  // For example, {"scan", "/x"} is handed over as {"/x", "scan"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them reversed
  try {
    app.parse(reversed);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    // The help and version outcomes derive from ParseError, so their handlers must stay above the
    // general one, or a help request would end as a usage error with status 2. help() passes on to
    // the selected sub-command, so `scan --help` describes scan.
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    // The version text travels as the exception's message; the line break is added here.
    out << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* where = selected(&app);
    const std::string name = full_name(where);
    // Prints only the usage line of the command that failed, under its full name, and not the
    // whole help. Both lines go to the error stream, so standard output stays empty for a caller
    // that reads it.
    err << CLI::Formatter().make_usage(where, name);
    err << name << ": error: " << e.what() << '\n';
    return 2;
  }
}

void add_choice(CLI::App* sub, const std::string& name, std::string& value,
                const std::vector<std::string>& choices, const std::string& help = "") {
  // `value` must already hold its default, because capture_default_str takes the text shown in the
  // help from it at this moment. A word outside `choices` makes the parse fail, so `--keep
  // largest` ends with status 2.
  sub->add_option(name, value, help)
      ->check(CLI::IsMember(choices))  // shows the choices in the help
      ->capture_default_str();
}

// One value per --folder occurrence, so a following positional path is not swallowed.
void add_repeatable(CLI::App* sub, const std::string& name, std::vector<std::string>& values,
                    const std::string& help, const std::string& type_name) {
  // A vector option would otherwise go on taking the words after it. With exactly one value per
  // occurrence, `--folder /d/A /d` leaves "/d" for the path, and TakeAll gathers the repeated
  // occurrences in the order given.
  sub->add_option(name, values, help)
      ->type_name(type_name)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

// The list is a function-local static, so the returned reference stays valid for as long as the
// program runs. The default in LibraryArgs::strategy has to be one of these words.
const std::vector<std::string>& library_strategy_choices() {
  static const std::vector<std::string> choices = {"by_type",         "by_year_month",
                                                   "type_year_month", "year_month_type",
                                                   "flat",            "preserve"};
  return choices;
}

ParsedCli parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The name is fixed and does not follow argv[0]; full_name starts from it, so usage and error
  // lines read the same however the program was called.
  CLI::App app(fmt::format("{} CLI", APP_NAME), "pilvar");
  app.set_version_flag("--version", fmt::format("{} {}", APP_NAME, APP_VERSION),
                       "show program's version number and exit");
  // Accepts no sub-command as well as one; with none, the parse succeeds and the last branch below
  // prints the help.
  app.require_subcommand(0, 1);

  // The options keep references to these locals, so they must live until run_parse is done and may
  // be moved from only afterwards. An option that is not given leaves its variable alone, so the
  // member initialisers act as the defaults.
  ScanArgs scan;
  DupesArgs dupes;
  CompareArgs compare;
  // Filled in place of the optional in DupesArgs; dest_opt tells later whether it was given.
  std::string dest;

  CLI::App* discover_cmd = app.add_subcommand("discover", "List mounted drives");

  CLI::App* scan_cmd = app.add_subcommand("scan", "Scan a folder/drive into the inventory");
  // A name without dashes declares a positional argument.
  scan_cmd->add_option("path", scan.path, "Absolute path to scan")->required();
  scan_cmd->add_flag("--full", scan.full, "Full rescan (not incremental)");
  add_repeatable(scan_cmd, "--folder", scan.folders,
                 "Scan only this subfolder (absolute path under the drive); repeatable", "SUBPATH");

  CLI::App* dedupe_cmd = app.add_subcommand("dedupe", "Run duplicate detection");
  CLI::App* media_cmd = app.add_subcommand("media", "Extract media metadata");

  CLI::App* dupes_cmd =
      app.add_subcommand("dupes", "Preview or apply duplicate cleanup (exact groups)");
  add_choice(dupes_cmd, "--keep", dupes.keep, {"newest", "oldest", "shortest_path"});
  add_choice(dupes_cmd, "--basis", dupes.basis, {"modified", "capture"});
  dupes_cmd->add_flag("--apply", dupes.apply, "Actually perform the action");
  add_choice(dupes_cmd, "--mode", dupes.mode, {"trash", "move", "delete"});
  CLI::Option* dest_opt =
      dupes_cmd->add_option("--dest", dest, "Destination folder for --mode move");
  dupes_cmd->add_flag("--yes", dupes.yes, "Confirm modifying files");

  CLI::App* report_cmd = app.add_subcommand("report", "Print an inventory report");
  CLI::App* clutter_cmd = app.add_subcommand(
      "clutter", "Generate a shareable Clutter Report (HTML) into the Reports folder");

  CLI::App* compare_cmd = app.add_subcommand(
      "compare", "Compare two folders A ~ B and optionally reconcile by copying");
  compare_cmd->add_option("a", compare.a, "Path to folder A")->required();
  compare_cmd->add_option("b", compare.b, "Path to folder B")->required();
  add_choice(compare_cmd, "--mode", compare.mode, {"fill_a", "fill_b", "both"},
             "fill_a = A\u2287B, fill_b = B\u2287A, both = A=B (default)");
  compare_cmd->add_flag("--apply", compare.apply, "Perform the copy (default is a dry run)");

  VerifyArgs verify;
  CLI::App* verify_cmd = app.add_subcommand(
      "verify",
      "Re-read files and compare them with their stored hashes to find silent corruption. "
      "Exit status 0: nothing corrupted or unreadable; 4: corrupted or unreadable files "
      "found; 1: the check could not run");
  // Takes any number of paths, none included; an empty list is how the handler learns that all
  // locations are meant.
  verify_cmd->add_option("paths", verify.paths, "Registered locations to check (default: all)")
      ->type_name("PATH");

  CLI::App* coverage_cmd = app.add_subcommand(
      "coverage",
      "Check that every master file has a copy on an onsite backup (and in the offsite "
      "manifest); print the percentages and the gaps");

  RoleArgs role;
  std::string role_path, role_code;
  CLI::App* role_cmd = app.add_subcommand(
      "role", "Show the backup role of registered locations, or set one (master, onsite, offsite)");
  // Positionals are filled in the order they are added, so a single word is the path, and a role
  // can be given only after one.
  CLI::Option* role_path_opt =
      role_cmd->add_option("path", role_path, "A registered location (default: list all)")
          ->type_name("PATH");
  CLI::Option* role_code_opt =
      role_cmd->add_option("role", role_code, "New role of the location")
          ->check(CLI::IsMember(std::vector<std::string>{"master", "onsite", "offsite"}));

  SyncArgs sync;
  CLI::App* sync_cmd = app.add_subcommand(
      "sync",
      "Show the backup synchronisation plan, or run it (rsync mirrors, offsite script). Exit "
      "status 1 when a mirror was refused or failed");
  sync_cmd->add_flag("--apply", sync.apply, "Run the plan (default is a dry run)");
  sync_cmd->add_flag("--yes", sync.yes, "Confirm writing to the backup locations");

  LibraryArgs lib;
  // The flags say "no" while LibraryArgs stores the positive form, so they land in locals that are
  // inverted after the parse.
  bool no_dedupe = false;
  CLI::App* library_cmd = app.add_subcommand("library", "List, create, build or merge libraries");
  // Exactly one action is required, so a bare `library` is a usage error, unlike a bare `pilvar`.
  library_cmd->require_subcommand(1);
  CLI::App* lib_list = library_cmd->add_subcommand("list", "List the libraries");
  CLI::App* lib_create =
      library_cmd->add_subcommand("create", "Register a library and create its folder");
  // create, build and merge all bind lib.name. They cannot clash, because only one of them can be
  // selected in a run.
  lib_create->add_option("name", lib.name, "Library name")->required();
  lib_create
      ->add_option("--location", lib.location, "Existing folder the library's folder goes into")
      ->type_name("DIR")
      ->required();
  add_choice(lib_create, "--strategy", lib.strategy, library_strategy_choices(),
             "Folder layout of the copies");
  lib_create->add_flag("--no-dedupe", no_dedupe, "Keep copies with the same content");
  bool sidecars = true;
  // The leading "!" makes --no-sidecars write false into the same variable. The starting value is
  // not read unless one of the two flags was given.
  CLI::Option* sidecars_opt = lib_create->add_flag(
      "--sidecars,!--no-sidecars", sidecars,
      "Copy .xmp/.aae sidecars along (a setting shared by every library)");
  CLI::App* lib_build = library_cmd->add_subcommand(
      "build", "Copy the inventory's new files into a library");
  lib_build->add_option("library", lib.name, "Library name or id")->required();
  lib_build->add_flag("--estimate", lib.estimate, "Only say what a build would copy");
  CLI::App* lib_merge = library_cmd->add_subcommand(
      "merge", "Move the copies of source libraries into the target library");
  // The first word goes to the target and the rest to the sources: `merge T A B` gives name "T"
  // and sources {"A", "B"}, while `merge T` fails because at least one source is required.
  lib_merge->add_option("target", lib.name, "Target library name or id")->required();
  lib_merge->add_option("sources", lib.sources, "Source library names or ids")->required();
  bool merge_no_dedupe = false;
  lib_merge->add_flag("--no-dedupe", merge_no_dedupe, "Keep copies whose content is already in the target");
  lib_merge->add_flag("--yes", lib.yes, "Confirm moving the copies");

  // A settled status ends here with no command set; the code below relies on a completed parse.
  if (std::optional<int> status = run_parse(app, args, out, err)) return ParsedCli{{}, *status};

  ParsedCli result;
  // At most one top-level sub-command can have been parsed, so the order of these branches does
  // not matter.
  if (discover_cmd->parsed()) {
    result.command = DiscoverArgs{};
  } else if (scan_cmd->parsed()) {
    result.command = std::move(scan);
  } else if (dedupe_cmd->parsed()) {
    result.command = DedupeArgs{};
  } else if (media_cmd->parsed()) {
    result.command = MediaArgs{};
  } else if (dupes_cmd->parsed()) {
    // Without --dest the optional stays empty, so the handler can tell a missing destination from
    // a given one.
    if (dest_opt->count() > 0) dupes.dest = dest;
    result.command = std::move(dupes);
  } else if (report_cmd->parsed()) {
    result.command = ReportArgs{};
  } else if (clutter_cmd->parsed()) {
    result.command = ClutterArgs{};
  } else if (compare_cmd->parsed()) {
    result.command = std::move(compare);
  } else if (verify_cmd->parsed()) {
    result.command = std::move(verify);
  } else if (coverage_cmd->parsed()) {
    result.command = CoverageArgs{};
  } else if (role_cmd->parsed()) {
    if (role_path_opt->count() > 0) role.path = role_path;
    if (role_code_opt->count() > 0) role.role = role_code;
    result.command = std::move(role);
  } else if (sync_cmd->parsed()) {
    result.command = sync;
  } else if (library_cmd->parsed()) {
    if (lib_create->parsed()) {
      lib.action = LibraryArgs::Action::create;
      lib.dedupe = !no_dedupe;
      // Stays empty when neither flag was given, so the handler can tell "no choice made" from an
      // explicit false.
      if (sidecars_opt->count() > 0) lib.sidecars = sidecars;
    } else if (lib_build->parsed()) {
      lib.action = LibraryArgs::Action::build;
    } else if (lib_merge->parsed()) {
      lib.action = LibraryArgs::Action::merge;
      lib.dedupe = !merge_no_dedupe;
    } else {
      (void)lib_list;
      lib.action = LibraryArgs::Action::list;
    }
    result.command = std::move(lib);
  } else {
    // No sub-command was given: the help is printed, `command` stays empty and the status keeps
    // its default of 0.
    out << app.help();
  }
  return result;
}

ParsedServe parse_serve(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  // The caller has already removed the word `serve`, so this is a separate top-level application
  // whose name carries both words for the usage line.
  CLI::App app("", "pilvar serve");
  ServeArgs serve;
  app.add_option("--host", serve.host, "Interface to bind (default: all; prefer a VPN address)")
      ->capture_default_str();
  // The bound variable is an int, so text such as "abc" fails to convert and ends as a usage
  // error.
  app.add_option("--port", serve.port, "Port (default: 8765)")->capture_default_str();
  CLI::Option* cert =
      app.add_option("--cert", serve.cert, "Serve over TLS with this PEM certificate");
  CLI::Option* key = app.add_option("--key", serve.key, "The certificate's PEM private key");
  // Each option requires the other, so the result holds both or neither; one alone gives status 2.
  cert->needs(key);
  key->needs(cert);
  if (std::optional<int> status = run_parse(app, args, out, err)) return ParsedServe{{}, *status};
  return ParsedServe{serve, 0};
}

}  // namespace pilvar::cli

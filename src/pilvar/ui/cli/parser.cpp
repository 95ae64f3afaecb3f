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
  std::string name = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    name = p->get_name() + " " + name;
  }
  return name;
}

// The innermost sub-command that the parse selected, or `app` itself.
const CLI::App* selected(const CLI::App* app) {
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
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them reversed
  try {
    app.parse(reversed);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* where = selected(&app);
    const std::string name = full_name(where);
    err << CLI::Formatter().make_usage(where, name);
    err << name << ": error: " << e.what() << '\n';
    return 2;
  }
}

void add_choice(CLI::App* sub, const std::string& name, std::string& value,
                const std::vector<std::string>& choices, const std::string& help = "") {
  sub->add_option(name, value, help)
      ->check(CLI::IsMember(choices))  // shows the choices in the help
      ->capture_default_str();
}

// One value per --folder occurrence, so a following positional path is not swallowed.
void add_repeatable(CLI::App* sub, const std::string& name, std::vector<std::string>& values,
                    const std::string& help, const std::string& type_name) {
  sub->add_option(name, values, help)
      ->type_name(type_name)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

ParsedCli parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app(fmt::format("{} CLI", APP_NAME), "pilvar");
  app.set_version_flag("--version", fmt::format("{} {}", APP_NAME, APP_VERSION),
                       "show program's version number and exit");
  app.require_subcommand(0, 1);

  ScanArgs scan;
  DupesArgs dupes;
  CompareArgs compare;
  std::string dest;

  CLI::App* discover_cmd = app.add_subcommand("discover", "List mounted drives");

  CLI::App* scan_cmd = app.add_subcommand("scan", "Scan a folder/drive into the inventory");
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

  if (std::optional<int> status = run_parse(app, args, out, err)) return ParsedCli{{}, *status};

  ParsedCli result;
  if (discover_cmd->parsed()) {
    result.command = DiscoverArgs{};
  } else if (scan_cmd->parsed()) {
    result.command = std::move(scan);
  } else if (dedupe_cmd->parsed()) {
    result.command = DedupeArgs{};
  } else if (media_cmd->parsed()) {
    result.command = MediaArgs{};
  } else if (dupes_cmd->parsed()) {
    if (dest_opt->count() > 0) dupes.dest = dest;
    result.command = std::move(dupes);
  } else if (report_cmd->parsed()) {
    result.command = ReportArgs{};
  } else if (clutter_cmd->parsed()) {
    result.command = ClutterArgs{};
  } else if (compare_cmd->parsed()) {
    result.command = std::move(compare);
  } else {
    out << app.help();
  }
  return result;
}

ParsedServe parse_serve(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  CLI::App app("", "pilvar serve");
  ServeArgs serve;
  app.add_option("--host", serve.host, "Interface to bind (default: all; prefer a VPN address)")
      ->capture_default_str();
  app.add_option("--port", serve.port, "Port (default: 8765)")->capture_default_str();
  CLI::Option* cert =
      app.add_option("--cert", serve.cert, "Serve over TLS with this PEM certificate");
  CLI::Option* key = app.add_option("--key", serve.key, "The certificate's PEM private key");
  cert->needs(key);
  key->needs(cert);
  if (std::optional<int> status = run_parse(app, args, out, err)) return ParsedServe{{}, *status};
  return ParsedServe{serve, 0};
}

}  // namespace pilvar::cli

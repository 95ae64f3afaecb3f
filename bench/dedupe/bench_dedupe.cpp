// Duplicate-detection benchmark driver: scans a folder into an inventory database and runs
// the detection engine, timing each phase, so run.sh can set Pilvar beside jdupes, rmlint
// and rdfind on the same tree.
//
//   bench_dedupe scan-detect DB ROOT GROUPS_TSV   fresh inventory: register, scan, detect
//   bench_dedupe rescan-detect DB ROOT GROUPS_TSV incremental rescan, then detect again
//   bench_dedupe detect DB ROOT GROUPS_TSV        detect again without a rescan (profiling)
//
// Prints one JSON object: phase wall times, the CPU time of the detection phase (CPU/wall
// above 1 means the reads ran in parallel) and the report's counters. GROUPS_TSV receives
// one line per member of every exact group: group id, TAB, relative path.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_clock.h"
#include "pilvar/config/settings.h"
#include "pilvar/database/database.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/duplicates/engine.h"
#include "pilvar/inventory/discovery.h"
#include "pilvar/inventory/scanner.h"
#include "pilvar/util/allocator.h"

namespace {

using pilvar::bench::Clock;
using pilvar::bench::cpu_seconds;
using pilvar::bench::seconds_since;

void write_groups(pilvar::db::Database& db, const std::string& out) {
  std::ofstream f(out);
  pilvar::db::Statement st = db.prepare(
      "SELECT m.group_id, f.relative_path FROM duplicate_members m"
      " JOIN duplicate_groups g ON g.id = m.group_id JOIN files f ON f.id = m.file_id"
      " WHERE g.match_level = 'exact' ORDER BY m.group_id, m.id");
  while (st.step()) f << st.get_int(0) << '\t' << st.get_text(1) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  pilvar::tune_allocator();  // as the pilvar command does
  if (argc != 5) {
    std::cerr << "usage: bench_dedupe scan-detect|rescan-detect|detect DB ROOT GROUPS_TSV\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path db_path = argv[2];
  const std::string root = argv[3];
  const bool fresh = mode == "scan-detect";
  const bool scan = mode != "detect";
  if (!fresh && scan && mode != "rescan-detect") {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  if (fresh) {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(db_path.string() + suffix);
  }

  pilvar::Settings settings(db_path.parent_path() / "config.json");
  pilvar::db::Database db(db_path);
  pilvar::db::RepositoryBundle repos(db);

  auto described = pilvar::inventory::describe_path(root);
  if (!described) {
    std::cerr << "cannot describe " << root << "\n";
    return 1;
  }
  const pilvar::db::Drive drive = repos.drives.upsert(described->to_model());

  const auto t_scan = Clock::now();
  const double scan_cpu0 = cpu_seconds();
  pilvar::inventory::Scanner scanner(repos, settings);
  pilvar::inventory::ScanOptions options;
  options.incremental = true;
  pilvar::inventory::ScanProgress progress;
  progress.status = "completed";
  if (scan) progress = scanner.scan(*drive.mount_path, *drive.id, drive.label, options);
  const double scan_s = seconds_since(t_scan);
  const double scan_cpu = cpu_seconds() - scan_cpu0;
  if (progress.status != "completed") {
    std::cerr << "scan ended " << progress.status << "\n";
    return 1;
  }

  const auto t_detect = Clock::now();
  const double cpu0 = cpu_seconds();
  pilvar::duplicates::DuplicateEngine engine(repos, settings.snapshot());
  const auto report = engine.detect({*drive.id});
  const double detect_s = seconds_since(t_detect);
  const double detect_cpu = cpu_seconds() - cpu0;

  write_groups(db, argv[4]);
  nlohmann::ordered_json out = {
      {"mode", mode},
      {"files", progress.files_seen},
      {"scan_s", scan_s},
      {"scan_cpu_s", scan_cpu},
      {"detect_s", detect_s},
      {"detect_cpu_s", detect_cpu},
      {"exact_groups", report.exact_groups},
      {"similar_asset_groups", report.similar_asset_groups},
      {"files_hashed", report.files_hashed},
      {"reclaimable_bytes", report.reclaimable_bytes},
  };
  std::cout << out.dump() << std::endl;
  return 0;
}

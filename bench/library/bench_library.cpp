// Library benchmark driver: scans a folder into an inventory database, then builds a
// library of it, timing the build, so run.sh can set Pilvar beside rsync copying the same
// unique files.
//
//   bench_library scan DB ROOT          fresh inventory: register and scan ROOT
//   bench_library build DB LIBDIR       build (or top up) library 1 in LIBDIR, dedupe on
//
// Prints one JSON object with the phase's wall time and the build's counters.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_clock.h"
#include "pilvar/config/settings.h"
#include "pilvar/database/database.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/inventory/discovery.h"
#include "pilvar/inventory/scanner.h"
#include "pilvar/library/builder.h"
#include "pilvar/util/allocator.h"

using pilvar::bench::Clock;
using pilvar::bench::seconds_since;

int main(int argc, char** argv) {
  pilvar::tune_allocator();
  if (argc != 4) {
    std::cerr << "usage: bench_library scan DB ROOT | build DB LIBDIR\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path db_path = argv[2];
  if (mode == "scan") {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path.string() + suffix);
  }
  pilvar::Settings settings(db_path.parent_path() / "config.json");
  pilvar::db::Database db(db_path);
  pilvar::db::RepositoryBundle repos(db);
  nlohmann::ordered_json out = {{"mode", mode}};
  const auto t0 = Clock::now();
  if (mode == "scan") {
    auto described = pilvar::inventory::describe_path(argv[3]);
    if (!described) return 1;
    const pilvar::db::Drive drive = repos.drives.upsert(described->to_model());
    pilvar::inventory::Scanner scanner(repos, settings);
    pilvar::inventory::ScanOptions options;
    const auto p = scanner.scan(*drive.mount_path, *drive.id, drive.label, options);
    out["files"] = p.files_seen;
  } else if (mode == "build") {
    const std::filesystem::path lib = argv[3];
    if (!repos.libraries.get(1)) {
      std::filesystem::create_directories(lib);
      repos.libraries.create("Bench", lib.string(), "type_year_month", true, 1);
    }
    const pilvar::SettingsData s = settings.snapshot();
    pilvar::library::LibraryIo io(s.io_timeout_seconds, static_cast<std::size_t>(s.hash_read_size));
    pilvar::library::MasterLibraryBuilder builder(repos, s, lib, 1, "type_year_month", true, io);
    const auto r = builder.build();
    out["copied"] = r.copied;
    out["skipped"] = r.skipped;
    out["failed"] = r.failed;
    out["bytes_copied"] = r.bytes_copied;
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  out["wall_s"] = seconds_since(t0);
  std::cout << out.dump() << std::endl;
  return 0;
}

// Scans a folder into the inventory held in a PILVAR_HOME-like folder, the way a scan job
// does (folder registered as a drive, default settings, incremental scan), and prints one
// line of counters and timings. Run it twice on the same folders for an unchanged rescan.
//
// Usage: bench_scan HOME_DIR TREE [--full]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/database/database.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/inventory/discovery.h"
#include "pilvar/inventory/scanner.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peak_rss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOME_DIR TREE [--full]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path home = argv[1];
  const bool full = argc > 3 && std::strcmp(argv[3], "--full") == 0;
  try {
    const auto t0 = std::chrono::steady_clock::now();
    pilvar::db::Database db(home / "pilvar.db");
    pilvar::db::RepositoryBundle repos(db);
    // Default settings, never written back: the bench must not depend on a config file.
    pilvar::Settings settings(home / "config.json");

    auto described = pilvar::inventory::describe_path(argv[2]);
    if (!described) {
      std::fprintf(stderr, "cannot describe %s\n", argv[2]);
      return 1;
    }
    const pilvar::db::Drive drive = repos.drives.upsert(described->to_model());

    // Time of the first report of each phase and finishing step: where the time goes.
    std::vector<std::pair<std::string, double>> marks;
    pilvar::inventory::ScanOptions options;
    options.incremental = !full;
    options.progress = [&](const pilvar::inventory::ScanProgress& p) {
      const std::string key = p.phase == "finalizing" ? p.current_path : p.phase;
      if (marks.empty() || marks.back().first != key) marks.emplace_back(key, seconds_since(t0));
    };
    pilvar::inventory::Scanner scanner(repos, settings);
    const auto p = scanner.scan(*drive.mount_path, *drive.id, drive.label, options);
    db.close();
    const double total = seconds_since(t0);
    std::printf(
        "status=%s files=%lld unchanged=%lld folders=%lld bytes=%lld total=%.3fs "
        "peak_rss=%ldKiB\n",
        p.status.c_str(), static_cast<long long>(p.files_seen),
        static_cast<long long>(p.skipped_unchanged), static_cast<long long>(p.folders_seen),
        static_cast<long long>(p.bytes_seen), total, peak_rss_kib());
    std::printf("  phases:");
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const double end = i + 1 < marks.size() ? marks[i + 1].second : total;
      std::printf(" [%s %.3fs]", marks[i].first.c_str(), end - marks[i].second);
    }
    std::printf("\n");
    return p.status == "completed" ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scan: %s\n", e.what());
    return 1;
  }
}

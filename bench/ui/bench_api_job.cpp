// Server-side cost of the API routes the shell polls: GET /api/job (every 0.5 s, must stay
// well under 1 ms), GET /api/drives, GET /api/dashboard and the Activity screen's reads
// (a full render under 300 ms), dispatched through the real
// router over a service on a temporary PILVAR_HOME whose inventory holds one scanned
// folder of --files generated files, or on a prepared PILVAR_HOME (--home, e.g. a million-file
// inventory written by bench_ui_inventory), which is used as it is.
//
//   bench_api_job [--files N | --home DIR] [--rounds N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pilvar/services/app_service.h"
#include "pilvar/ui/api/api_routes.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void make_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    // Appended, not "d" + std::to_string(…): GCC 12 at -O3 warns falsely on that (-Wrestrict).
    const fs::path dir = root / std::string("d").append(std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir / std::string("f").append(std::to_string(i)).append(".txt"))
        << "file " << i << "\n";
  }
}

void report(const char* name, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("%-22s n=%-6zu mean=%8.1f us  p50=%8.1f us  p99=%8.1f us  max=%8.1f us\n", name,
              us.size(), sum / us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

std::vector<double> time_route(const pilvar::ui::ApiRouter& router, const std::string& path,
                               int rounds) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    const pilvar::ui::ApiResponse r = router.dispatch("GET", path, "", "", {});
    const std::string text = r.body.dump();  // the server sends it as text
    const auto t1 = Clock::now();
    if (r.status != 200 || text.empty()) {
      std::fprintf(stderr, "%s answered %d\n", path.c_str(), r.status);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return us;
}

// GET /api/files pages of the Files browser (query + count + JSON), each under 100 ms.
void time_pages(const pilvar::ui::ApiRouter& router, std::int64_t drive_id) {
  using Query = std::multimap<std::string, std::string>;
  const std::string drive = std::to_string(drive_id);
  const std::vector<std::pair<const char*, Query>> cases = {
      {"size", {{"sort", "size"}}},
      {"modified", {{"sort", "modified"}}},
      {"size, page 100", {{"sort", "size"}, {"page", "99"}}},
      {"image, size", {{"sort", "size"}, {"category", "image"}}},
      {"video, modified", {{"sort", "modified"}, {"category", "video"}}},
      {"audio, size", {{"sort", "size"}, {"category", "audio"}}},
      {"document, modified", {{"sort", "modified"}, {"category", "document"}}},
      {"archive, size", {{"sort", "size"}, {"category", "archive"}}},
      {"other, modified", {{"sort", "modified"}, {"category", "other"}}},
      {"one drive, size", {{"sort", "size"}, {"drive_ids", drive}}},
      {"one drive, modified", {{"sort", "modified"}, {"drive_ids", drive}}},
      {"search 'holiday'", {{"sort", "size"}, {"search", "holiday"}}},
      {"search 'img_2019', modified", {{"sort", "modified"}, {"search", "img_2019"}}},
      {"search 'zzzz'", {{"sort", "size"}, {"search", "zzzz"}}},
  };
  for (const auto& [what, query] : cases) {
    Query q = query;
    q.emplace("page_size", "100");
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      const pilvar::ui::ApiResponse r = router.dispatch("GET", "/api/files", "", "", q);
      const std::string text = r.body.dump();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.status != 200) {
        std::fprintf(stderr, "/api/files (%s) answered %d\n", what, r.status);
        std::exit(1);
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("GET /api/files %-28s p50=%7.1f ms  max=%7.1f ms  %s\n", what, ms[ms.size() / 2],
                ms.back(), ms[ms.size() / 2] < 100 ? "ok" : "MISS (target 100 ms)");
  }
}

// A full render of the Activity screen: every read it makes when it is shown, dispatched one
// after the other (the page sends them at once, so this is an upper bound), under 300 ms. The
// database statistics are measured once per render and kept while a job runs, so the live
// re-render of a running job costs the same reads without them.
void time_activity(const pilvar::ui::ApiRouter& router) {
  using Query = std::multimap<std::string, std::string>;
  const std::vector<std::pair<const char*, Query>> reads = {
      {"/api/activity/settings", {}},  {"/api/recommendations", {}},
      {"/api/quarantine/batches", {}}, {"/api/reports", {}},
      {"/api/scans/recent", {{"limit", "5"}}}, {"/api/drives", {}},
      {"/api/file_actions", {{"limit", "10"}}}, {"/api/database/stats", {}},
  };
  std::vector<double> full, live;
  for (int round = 0; round < 5; ++round) {
    double total = 0, stats = 0;
    for (const auto& [path, query] : reads) {
      const auto t0 = Clock::now();
      const pilvar::ui::ApiResponse r = router.dispatch("GET", path, "", "", query);
      const std::string text = r.body.dump();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (r.status != 200) {
        std::fprintf(stderr, "%s answered %d\n", path, r.status);
        std::exit(1);
      }
      if (round == 0) std::printf("  %-26s %7.1f ms\n", path, ms);
      total += ms;
      if (std::strcmp(path, "/api/database/stats") == 0) stats = ms;
    }
    full.push_back(total);
    live.push_back(total - stats);
  }
  std::sort(full.begin(), full.end());
  std::sort(live.begin(), live.end());
  std::printf("Activity full render   p50=%7.1f ms  max=%7.1f ms  %s\n", full[full.size() / 2],
              full.back(), full[full.size() / 2] < 300 ? "ok" : "MISS (target 300 ms)");
  std::printf("Activity live re-render p50=%7.1f ms  max=%7.1f ms  (statistics kept)\n",
              live[live.size() / 2], live.back());
}

// The Dedupe screen: the tier figures and a page of ten groups with thumbnails, first and
// middle pages, under 150 ms of server time each. (Generated inventories hold no image files,
// so the thumbnail lookups find nothing to draw; a cached thumbnail is one file test.)
void time_dedupe(const pilvar::ui::ApiRouter& router) {
  using Query = std::multimap<std::string, std::string>;
  const pilvar::ui::ApiResponse first =
      router.dispatch("GET", "/api/dupes/page", "", "", {{"tier", "exact"}, {"per_page", "10"}});
  const std::int64_t pages = first.body.value("pages", std::int64_t{1});
  const std::vector<std::pair<const char*, Query>> reads = {
      {"summary", {}},
      {"page 1, thumbnails", {{"tier", "exact"}, {"per_page", "10"}, {"thumbs", "1"}}},
      {"middle page, thumbnails",
       {{"tier", "exact"}, {"per_page", "10"}, {"thumbs", "1"}, {"page", std::to_string(pages / 2)}}},
      {"similar tier", {{"tier", "similar"}, {"per_page", "10"}, {"thumbs", "1"}}},
  };
  std::printf("Dedupe screen (%lld groups):\n", static_cast<long long>(first.body.value("total", 0)));
  for (const auto& [what, query] : reads) {
    const char* path = std::strcmp(what, "summary") == 0 ? "/api/dupes/summary" : "/api/dupes/page";
    std::vector<double> ms;
    for (int round = 0; round < 5; ++round) {
      const auto t0 = Clock::now();
      const pilvar::ui::ApiResponse r = router.dispatch("GET", path, "", "", query);
      const std::string text = r.body.dump();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.status != 200) {
        std::fprintf(stderr, "%s answered %d\n", path, r.status);
        std::exit(1);
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-26s p50=%7.1f ms  max=%7.1f ms  %s\n", what, ms[ms.size() / 2], ms.back(),
                ms[ms.size() / 2] < 150 ? "ok" : "MISS (target 150 ms)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000, rounds = 20000;
  std::string home;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--home") == 0) home = argv[i + 1];
  }
  std::string tmpl = (fs::temp_directory_path() / "pilvar-bench-ui-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root(tmpl);
  ::setenv("PILVAR_HOME", home.empty() ? (root / "support").c_str() : home.c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  {
    const auto t0 = Clock::now();
    pilvar::services::PilvarService service;
    const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (home.empty()) {
      make_tree(root / "data", files);
      const auto id = service.register_path((root / "data").string());
      if (!id || !service.start_scan(*id, (root / "data").string(), "data")) return 1;
      while (service.jobs().is_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    pilvar::ui::ApiRouter router;
    pilvar::ui::register_api_routes(router, service);
    const pilvar::ui::ApiResponse stats = router.dispatch("GET", "/api/database/stats", "", "", {});
    std::printf("inventory: %s (service opened in %.1f ms)\n", stats.body.dump().c_str(), open_ms);
    std::vector<double> job = time_route(router, "/api/job", rounds);
    report("GET /api/job", job);
    std::vector<double> drives = time_route(router, "/api/drives", std::max(1, rounds / 10));
    report("GET /api/drives", drives);
    std::vector<double> devices = time_route(router, "/api/devices", 20);
    report("GET /api/devices", devices);
    std::vector<double> dash = time_route(router, "/api/dashboard", 5);
    report("GET /api/dashboard", dash);
    std::vector<double> stats_us = time_route(router, "/api/database/stats", 5);
    report("GET /api/database/stats", stats_us);
    const std::vector<pilvar::db::Drive> drives_list = service.list_drives();
    if (!drives_list.empty()) time_pages(router, *drives_list.back().id);
    std::printf("Activity screen reads (first round):\n");
    time_activity(router);
    time_dedupe(router);
    service.close();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

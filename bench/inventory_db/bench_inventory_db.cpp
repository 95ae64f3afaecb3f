// Inventory database benchmark: fills a fresh database with a generated inventory (default
// 1,000,000 files over two drives, realistic paths and category mix) through the
// repositories, then prints the median time of the operations the scanner, the engines and
// the browsing screens run against it. Statements that miss their target are shown with
// their query plan.
//
//   bench_inventory_db [--rows N] [--dir DIR] [--reps R] [--keep] [--no-delete] [--reuse]
//
// The database is written to DIR (default: a new folder under the temporary directory),
// removed afterwards unless --keep is given; --no-delete skips the drive removal so a kept
// database still holds the whole inventory; --reuse measures a kept database again
// without filling it (DIR must then be given).
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inventory_gen.h"
#include "pilvar/database/database.h"
#include "pilvar/database/repositories/drives_repository.h"
#include "pilvar/database/repositories/duplicates_repository.h"
#include "pilvar/database/repositories/files_repository.h"

namespace fs = std::filesystem;
using namespace pilvar::db;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of this thread in ms: on a busy machine the wall clock mostly measures waiting
// for a core, so both are printed and targets are judged on the one named in the header.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU time of one measured span.
struct Span {
  Clock::time_point w0 = Clock::now();
  double c0 = cpu_ms();
  double wall() const { return ms_since(w0); }
  double cpu() const { return cpu_ms() - c0; }
};

bool g_judge_cpu = false;  // judge targets on CPU time (set when the machine is overloaded)
double judged(double wall, double cpu) {
  return g_judge_cpu ? cpu : wall;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The expanded SQL of the last statement the connection ran, for EXPLAIN QUERY PLAN.
// Captured only while a missed target is being explained: expanding every statement's SQL
// costs more than many of the statements measured here.
std::string g_last_sql;
bool g_capture = false;
int trace_cb(unsigned, void*, void* stmt, void*) {
  if (!g_capture) return 0;
  char* s = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  if (s) {
    std::string text = s;
    if (text.rfind("SELECT", 0) == 0) g_last_sql = text;
    sqlite3_free(s);
  }
  return 0;
}

void print_plan(Database& db, const std::string& sql) {
  if (sql.empty()) return;
  std::printf("      plan of: %.300s%s\n", sql.c_str(), sql.size() > 300 ? "..." : "");
  Statement st = db.prepare("EXPLAIN QUERY PLAN " + sql);
  while (st.step()) std::printf("        %s\n", st.get_text(3).c_str());
}

// Runs fn with SQL capture on and prints the plan of the last SELECT it ran.
template <class Fn>
void explain(Database& db, Fn&& fn) {
  g_last_sql.clear();
  g_capture = true;
  fn();
  g_capture = false;
  print_plan(db, g_last_sql);
}

struct Reporter {
  Database& db;
  int reps;
  int misses = 0;

  // Runs fn reps times and prints the median; when a target is given and missed, runs it
  // once more to capture its last SELECT and prints that statement's plan.
  template <class Fn>
  double run(const std::string& what, Fn&& fn, double target_ms = 0, const std::string& note = "") {
    std::vector<double> walls, cpus;
    for (int i = 0; i < reps; ++i) {
      Span t;
      fn();
      walls.push_back(t.wall());
      cpus.push_back(t.cpu());
    }
    const double w = median(walls), c = median(cpus), m = judged(w, c);
    const bool miss = target_ms > 0 && m >= target_ms;
    std::printf("  %-52s %9.1f ms %9.1f ms%s %s\n", what.c_str(), w, c,
                target_ms > 0 ? (miss ? "  MISS" : "  ok  ") : "      ", note.c_str());
    if (miss) {
      ++misses;
      explain(db, fn);
    }
    return m;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rows = 1000000;
  int reps = 5;
  bool keep = false, remove_drive = true, reuse = false;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      rows = std::atoll(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--no-delete") {
      remove_drive = false;
    } else if (a == "--reuse") {
      reuse = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_inventory_db [--rows N] [--dir DIR] [--reps R] [--keep] "
                   "[--no-delete] [--reuse]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when redirected to a file
  if (dir.empty()) {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "pilvar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  const fs::path db_path = dir / "pilvar.db";
  if (!reuse) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix, ec);
  }
  std::printf("inventory database benchmark: %lld files, 2 drives, %d repetitions, %s\n",
              static_cast<long long>(rows), reps, db_path.c_str());
  const double load = load_average();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  g_judge_cpu = load > cores;
  std::printf("load average %.1f on %u cores: targets judged on %s time\n", load, cores,
              g_judge_cpu ? "CPU (the machine is overloaded)" : "wall-clock");
  std::printf("  %-52s %12s %12s\n", "", "wall median", "cpu median");

  int misses = 0;
  {
    Database db(db_path);
    sqlite3_trace_v2(db.connection(), SQLITE_TRACE_STMT, trace_cb, nullptr);
    FileRepository files(db);
    Reporter rep{db, reps};

    // ---- fill ------------------------------------------------------------------------
    if (!reuse) {
      bench::InventoryGenerator gen(db, 2, rows);
      std::printf("\n[fill] bulk_insert in batches of %zu, one commit per batch\n", gen.BATCH);
      std::vector<double> batch_ms, batch_cpu;
      double insert_wall = 0, insert_cpu = 0, commit_wall = 0, commit_cpu = 0;
      std::vector<FileRow> batch;
      const auto fill_start = Clock::now();
      while (gen.next_batch(batch)) {
        Span t;
        files.bulk_insert(batch);
        Span tc;
        db.commit();
        commit_wall += tc.wall();
        commit_cpu += tc.cpu();
        batch_ms.push_back(t.wall());
        batch_cpu.push_back(t.cpu());
        insert_wall += batch_ms.back();
        insert_cpu += batch_cpu.back();
      }
      const std::size_t tenth = std::max<std::size_t>(1, batch_ms.size() / 10);
      auto rate = [&](const std::vector<double>& v, std::size_t from, std::size_t n) {
        double t = 0;
        for (std::size_t i = from; i < from + n && i < v.size(); ++i) t += v[i];
        return t > 0 ? static_cast<double>(n * gen.BATCH) / (t / 1000) : 0;
      };
      const double per_s_wall = static_cast<double>(rows) / (insert_wall / 1000);
      const double per_s_cpu = static_cast<double>(rows) / (insert_cpu / 1000);
      const double per_s = judged(per_s_wall, per_s_cpu);
      std::printf("  %-52s %9.0f /s %9.0f /s  %s\n",
                  "bulk_insert rows per second (insert + commit)", per_s_wall, per_s_cpu,
                  per_s >= 150000 ? "ok" : "MISS (target 150,000)");
      if (per_s < 150000) ++misses;
      std::printf("  %-52s %9.1f ms %9.1f ms\n", "median batch of 2000", median(batch_ms),
                  median(batch_cpu));
      std::printf("  %-52s %9.0f %%  %9.0f %%\n", "share of the commits in that time",
                  100 * commit_wall / insert_wall, 100 * commit_cpu / insert_cpu);
      std::printf("  %-52s %9.0f /s %9.0f /s\n", "first tenth of the batches",
                  rate(batch_ms, 0, tenth), rate(batch_cpu, 0, tenth));
      std::printf("  %-52s %9.0f /s %9.0f /s\n", "last tenth of the batches",
                  rate(batch_ms, batch_ms.size() - tenth, tenth),
                  rate(batch_cpu, batch_ms.size() - tenth, tenth));
      std::printf("  (whole fill incl. generating rows and folders: %.1f s)\n",
                  ms_since(fill_start) / 1000);

      // A full rescan re-upserts unchanged rows (the conflict path).
      {
        std::vector<FileRow> again = gen.sample_existing(2000);
        rep.run("bulk_insert of 2000 existing rows (rescan path)", [&] {
          files.bulk_insert(again);
          db.commit();
        });
      }
    }
    std::vector<std::int64_t> drive_ids;
    {
      Statement st = db.prepare("SELECT id FROM drives ORDER BY id");
      while (st.step()) drive_ids.push_back(st.get_int(0));
    }
    if (drive_ids.size() < 2) {
      std::fprintf(stderr, "the database holds fewer than two drives\n");
      return 1;
    }

    // ---- scanner ---------------------------------------------------------------------
    std::printf("\n[scanner] existing_signatures of a %lld-row drive\n",
                static_cast<long long>(rows / 2));
    {
      const long before = rss_kib();
      Span t;
      SignatureMap m = files.existing_signatures(drive_ids[0]);
      const double w = t.wall(), c = t.cpu(), first = judged(w, c);
      const long grown = rss_kib() - before;
      std::printf("  %-52s %9.1f ms %9.1f ms  %s\n", "first call", w, c,
                  first < 1000 ? "ok" : "MISS");
      std::printf("  %-52s %9.1f MiB  %s (map holds %.1f MiB, %zu paths)\n",
                  "resident memory increase", grown / 1024.0, grown < 200 * 1024 ? "ok" : "MISS",
                  m.memory_bytes() / 1048576.0, m.size());
      if (first >= 1000 || grown >= 200 * 1024) ++misses;
    }
    rep.run(
        "existing_signatures (repeated)",
        [&] { (void)files.existing_signatures(drive_ids[0]).size(); }, 1000);

    // ---- browsing --------------------------------------------------------------------
    std::printf("\n[browse] query (page of 100) + count, target < 100 ms together\n");
    struct Page {
      const char* what;
      FileFilters f;
      const char* sort;
      std::int64_t offset;
    };
    const std::vector<Page> pages = {
        {"all, by size", {}, "size", 0},
        {"all, by size, page 100", {}, "size", 9900},
        {"all, by modified", {}, "modified", 0},
        {"category image, by size", {.category = "image"}, "size", 0},
        {"category document, by modified", {.category = "document"}, "modified", 0},
        {"media, by size", {.category = "media"}, "size", 0},
        {"assets, by size", {.category = "assets"}, "size", 0},
        {"one drive, by size", {.drive_id = drive_ids[1]}, "size", 0},
        {"search 'holiday', by size", {.search = "holiday"}, "size", 0},
        {"search 'img_2019', category image",
         {.category = "image", .search = "img_2019"},
         "size",
         0},
        {"search 'zzzz' (no match)", {.search = "zzzz"}, "size", 0},
    };
    for (const Page& p : pages) {
      std::int64_t n = 0;
      const double q = rep.run(fmt::format("{}: query", p.what),
                               [&] { (void)files.query(p.f, p.sort, 100, p.offset); });
      const double c = rep.run(fmt::format("{}: count", p.what), [&] { n = files.count(p.f); });
      const bool miss = q + c >= 100;
      std::printf("  %-52s %9.1f ms (judged)  %s (%lld rows)\n", "  = page", q + c,
                  miss ? "MISS" : "ok", static_cast<long long>(n));
      if (miss) {
        ++misses;
        explain(db, [&] { (void)files.query(p.f, p.sort, 100, p.offset); });
        explain(db, [&] { (void)files.count(p.f); });
      }
    }

    // ---- engines and statistics --------------------------------------------------------
    std::printf("\n[engines and statistics]\n");
    std::int64_t sizes = 0;
    rep.run(
        "iter_candidates_by_size (all drives, whole stream)",
        [&] {
          sizes = 0;
          files.iter_candidates_by_size(1, {}, [&](const SizeCount&) { return ++sizes > 0; });
        },
        0, "");
    std::printf("  %-52s %10lld sizes\n", "  shared sizes", static_cast<long long>(sizes));
    rep.run("top_files (15)", [&] { (void)files.top_files(); });
    rep.run("top_files (15) of one drive", [&] { (void)files.top_files(drive_ids[0]); });
    rep.run("category_breakdown", [&] { (void)files.category_breakdown(); });
    rep.run("category_breakdown of one drive",
            [&] { (void)files.category_breakdown(drive_ids[0]); });
    rep.run("totals", [&] { (void)files.totals(); });

    // ---- duplicate groups --------------------------------------------------------------
    std::printf("\n[duplicates] 50,000 groups of 2 present files\n");
    {
      DuplicateRepository dups(db);
      Span t;
      if (dups.count_groups() == 0) bench::make_groups(db, dups, drive_ids[0], 50000);
      std::printf("  %-52s %9.1f ms %9.1f ms\n", "create 50,000 groups (one commit)", t.wall(),
                  t.cpu());
      rep.run(
          "list_groups (first page of 200)", [&] { (void)dups.list_groups(); }, 100);
      rep.run(
          "list_groups (page 100 of 200)", [&] { (void)dups.list_groups({}, 200, 19800); }, 100);
      rep.run(
          "count_groups", [&] { (void)dups.count_groups(); }, 100);
      GroupFilter media;
      media.media = true;
      rep.run(
          "list_groups media only", [&] { (void)dups.list_groups(media); }, 100);
    }

    // ---- drive removal -----------------------------------------------------------------
    if (remove_drive) {
      std::printf("\n[remove] delete_batched of a %lld-row drive (chunks of 5000)\n",
                  static_cast<long long>(rows / 2));
      {
        DriveRepository drives(db);
        std::vector<double> chunk_ms;
        auto last = Clock::now();
        bool first = true;
        Span t;
        const bool done = drives.delete_batched(drive_ids[1], [&] {
          if (!first) chunk_ms.push_back(ms_since(last));
          first = false;
          last = Clock::now();
          return false;
        });
        std::printf("  %-52s %9.1f ms %9.1f ms\n", "delete_batched", t.wall(), t.cpu());
        std::printf("  %-52s (%s, %zu chunks, median chunk %.1f ms, max %.1f ms wall)\n", "",
                    done ? "removed" : "stopped", chunk_ms.size(), median(chunk_ms),
                    chunk_ms.empty() ? 0 : *std::max_element(chunk_ms.begin(), chunk_ms.end()));
      }
    }
    misses += rep.misses;
  }
  std::printf("\n%d target(s) missed\n", misses);
  if (!keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}

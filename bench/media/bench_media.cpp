// Media benchmark driver: makes the photo corpus and runs Pilvar's media work on it, so
// run.sh can set it beside findimagedupes and vipsthumbnail on the same files.
//
//   bench_media generate ROOT SCENES SEED   the corpus (see photo_corpus.h), on every core
//   bench_media extract DB ROOT [WORKERS]   fresh inventory: register, scan, extract media
//   bench_media similar DB ROOT GROUPS_TSV  duplicate detection over that inventory
//   bench_media thumbs ROOT CACHE [THREADS] a thumbnail of every JPEG under ROOT, made by
//                                           THREADS callers at once (default: every core)
//
// Each mode prints one JSON object of phase times and counters; CPU time above wall time
// means the work ran on more than one core. GROUPS_TSV gets one line per member of every
// `similar` group: group id, TAB, relative path.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "photo_corpus.h"
#include "pilvar/config/settings.h"
#include "pilvar/database/database.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/duplicates/engine.h"
#include "pilvar/inventory/discovery.h"
#include "pilvar/inventory/scanner.h"
#include "pilvar/media/decoder.h"
#include "pilvar/media/extractor.h"
#include "pilvar/media/thumbnails.h"

#include "bench_clock.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using pilvar::bench::Clock;
using pilvar::bench::cpu_seconds;
using pilvar::bench::seconds_since;

unsigned cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs fn(i) for i in [0, n) on `threads` threads, each taking the next index.
template <class Fn>
void parallel_for(std::size_t n, unsigned threads, Fn fn) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

// CPU time of each thread of this process over one phase, sampled from /proc every 100 ms
// (a thread's figures vanish when it ends, so its last sample stands for it). Shows whether
// the work ran on several threads even when a busy machine hides it in the process's
// CPU / wall ratio.
class ThreadCpu {
 public:
  ThreadCpu() : base_(read_all()), sampler_([this] { run(); }) {}
  ~ThreadCpu() { finish(); }

  // CPU seconds per thread over the phase, largest first.
  std::vector<double> finish() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
      take_sample();
    }
    std::vector<double> out;
    for (const auto& [tid, ticks] : seen_) out.push_back(static_cast<double>(ticks) / hz_);
    std::sort(out.rbegin(), out.rend());
    return out;
  }

 private:
  static std::map<int, long> read_all() {
    std::map<int, long> ticks;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
      std::ifstream f(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(f)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
      if (fields.size() < 13) continue;  // fields[11], [12]: utime, stime
      ticks[std::stoi(e.path().filename())] = std::stol(fields[11]) + std::stol(fields[12]);
    }
    return ticks;
  }
  void take_sample() {
    for (const auto& [tid, t] : read_all()) {
      const auto b = base_.find(tid);
      seen_[tid] = t - (b == base_.end() ? 0 : b->second);
    }
  }
  void run() {
    while (!stop_) {
      take_sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const long hz_ = ::sysconf(_SC_CLK_TCK);
  std::map<int, long> base_;
  std::map<int, long> seen_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

int generate(const fs::path& root, int scenes, std::uint64_t seed) {
  if (!pilvar::media::decoder_available()) throw std::runtime_error("libvips unavailable");
  fs::create_directories(root / "originals");
  fs::create_directories(root / "resized");
  const auto t = Clock::now();
  std::atomic<int> failed{0};
  parallel_for(static_cast<std::size_t>(scenes), cores(), [&](std::size_t i) {
    try {
      bench_media::make_scene(root, static_cast<int>(i), seed);
    } catch (const std::exception& e) {
      std::cerr << "scene " << i << ": " << e.what() << "\n";
      ++failed;
    }
  });
  std::cout
      << json{{"scenes", scenes}, {"seconds", seconds_since(t)}, {"failed", failed.load()}}.dump()
      << std::endl;
  return failed ? 1 : 0;
}

struct Inventory {
  explicit Inventory(const fs::path& db_path)
      : settings(db_path.parent_path() / "config.json"), db(db_path), repos(db) {}
  pilvar::Settings settings;
  pilvar::db::Database db;
  pilvar::db::RepositoryBundle repos;
};

int extract(const fs::path& db_path, const std::string& root, unsigned workers) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
  Inventory inv(db_path);
  auto described = pilvar::inventory::describe_path(root);
  if (!described) throw std::runtime_error("cannot describe " + root);
  const pilvar::db::Drive drive = inv.repos.drives.upsert(described->to_model());

  const auto t_scan = Clock::now();
  pilvar::inventory::Scanner scanner(inv.repos, inv.settings);
  const auto progress = scanner.scan(*drive.mount_path, *drive.id, drive.label);
  const double scan_s = seconds_since(t_scan);
  if (progress.status != "completed") throw std::runtime_error("scan " + progress.status);

  const auto t = Clock::now();
  const double cpu0 = cpu_seconds();
  ThreadCpu threads;
  pilvar::media::MediaEngine engine(inv.repos, workers);
  const auto report = engine.extract_all();
  const double extract_s = seconds_since(t);
  std::vector<double> per_thread = threads.finish();
  per_thread.resize(std::min<std::size_t>(per_thread.size(), 4));
  std::cout << json{{"mode", "extract"},
                    {"files", progress.files_seen},
                    {"workers", workers},
                    {"scan_s", scan_s},
                    {"extract_s", extract_s},
                    {"extract_cpu_s", cpu_seconds() - cpu0},
                    {"thread_cpu_s", per_thread},
                    {"processed", report.processed},
                    {"perceptual_hashed", report.perceptual_hashed},
                    {"errors", report.errors},
                    {"skipped", report.skipped}}
                   .dump()
            << std::endl;
  return report.errors == 0 ? 0 : 1;
}

int similar(const fs::path& db_path, const std::string& root, const std::string& out) {
  Inventory inv(db_path);
  auto described = pilvar::inventory::describe_path(root);
  if (!described) throw std::runtime_error("cannot describe " + root);
  const pilvar::db::Drive drive = inv.repos.drives.upsert(described->to_model());
  const auto t = Clock::now();
  pilvar::duplicates::DuplicateEngine engine(inv.repos, inv.settings.snapshot());
  const auto report = engine.detect({*drive.id});
  const double detect_s = seconds_since(t);

  std::ofstream f(out);
  pilvar::db::Statement st = inv.db.prepare(
      "SELECT m.group_id, f.relative_path FROM duplicate_members m"
      " JOIN duplicate_groups g ON g.id = m.group_id JOIN files f ON f.id = m.file_id"
      " WHERE g.match_level = 'similar' ORDER BY m.group_id, m.id");
  while (st.step()) f << st.get_int(0) << '\t' << st.get_text(1) << '\n';
  std::cout << json{{"mode", "similar"},
                    {"detect_s", detect_s},
                    {"similar_groups", report.similar_groups},
                    {"exact_groups", report.exact_groups}}
                   .dump()
            << std::endl;
  return 0;
}

int thumbs(const fs::path& root, const fs::path& cache, unsigned threads) {
  struct Source {
    std::string path;
    double mtime;
    std::int64_t size;
  };
  std::vector<Source> sources;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".jpg") continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    sources.push_back({e.path().string(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9,
                       static_cast<std::int64_t>(st.st_size)});
  }
  std::sort(sources.begin(), sources.end(),
            [](const Source& a, const Source& b) { return a.path < b.path; });
  fs::remove_all(cache);

  const auto t = Clock::now();
  const double cpu0 = cpu_seconds();
  std::atomic<int> made{0};
  parallel_for(sources.size(), threads, [&](std::size_t i) {
    if (pilvar::media::ensure_thumbnail(sources[i].path, cache, sources[i].mtime, sources[i].size))
      ++made;
  });
  std::cout << json{{"mode", "thumbs"},
                    {"files", sources.size()},
                    {"threads", threads},
                    {"thumbs_s", seconds_since(t)},
                    {"thumbs_cpu_s", cpu_seconds() - cpu0},
                    {"made", made.load()}}
                   .dump()
            << std::endl;
  return made == static_cast<int>(sources.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 4 && a[0] == "generate")
      return generate(a[1], std::stoi(a[2]), std::stoull(a[3]));
    if ((a.size() == 3 || a.size() == 4) && a[0] == "extract")
      return extract(a[1], a[2],
                     a.size() == 4 ? static_cast<unsigned>(std::stoul(a[3]))
                                   : pilvar::media::default_decode_workers());
    if (a.size() == 4 && a[0] == "similar") return similar(a[1], a[2], a[3]);
    if ((a.size() == 3 || a.size() == 4) && a[0] == "thumbs")
      return thumbs(a[1], a[2], a.size() == 4 ? static_cast<unsigned>(std::stoul(a[3])) : cores());
  } catch (const std::exception& e) {
    std::cerr << "bench_media: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: bench_media generate ROOT SCENES SEED | extract DB ROOT [WORKERS] |"
               " similar DB ROOT GROUPS_TSV | thumbs ROOT CACHE [THREADS]\n";
  return 2;
}

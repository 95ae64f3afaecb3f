// Writes a generated inventory straight into the database of a PILVAR_HOME folder, so the UI
// benchmarks can serve a million-file inventory without creating and scanning a million
// files: drives with a completed scan session each, folders with their statistics, file
// rows (bench/inventory_db/inventory_gen.h) and a few duplicate groups. The folder's
// database must not exist yet.
//
//   bench_ui_inventory --home DIR [--files 1000000] [--drives 2] [--groups 2000]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../inventory_db/inventory_gen.h"
#include "pilvar/database/database.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/util/clock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  fs::path home;
  std::int64_t files = 1000000, groups = 2000;
  int drives = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--home") {
      home = argv[i + 1];
    } else if (a == "--files") {
      files = std::atoll(argv[i + 1]);
    } else if (a == "--drives") {
      drives = std::atoi(argv[i + 1]);
    } else if (a == "--groups") {
      groups = std::atoll(argv[i + 1]);
    } else {
      home.clear();
      break;
    }
  }
  if (home.empty() || files < 0 || drives < 1) {
    std::fprintf(stderr,
                 "usage: bench_ui_inventory --home DIR [--files N] [--drives N] [--groups N]\n");
    return 2;
  }
  std::error_code ec;
  fs::create_directories(home, ec);
  const fs::path db_path = home / "pilvar.db";
  if (fs::exists(db_path, ec)) {
    std::fprintf(stderr, "%s already exists\n", db_path.c_str());
    return 1;
  }

  const auto t0 = Clock::now();
  pilvar::db::Database db(db_path);
  pilvar::db::RepositoryBundle repos(db);
  // A throw-away database: no need to survive a crash, and the secondary indexes of `files`
  // are built once at the end (sorting beats a million random B-tree inserts).
  db.execute("PRAGMA synchronous=OFF");
  db.execute("PRAGMA cache_size=-1048576");
  std::vector<std::pair<std::string, std::string>> indexes;
  {
    pilvar::db::Statement st = db.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files'"
        " AND sql IS NOT NULL");
    while (st.step()) indexes.emplace_back(st.get_text(0), st.get_text(1));
  }
  for (const auto& [name, sql] : indexes) db.execute("DROP INDEX " + name);
  db.commit();
  auto phase = [t = Clock::now()](const char* what) mutable {
    std::printf("  %-28s %6.1f s\n", what, std::chrono::duration<double>(Clock::now() - t).count());
    t = Clock::now();
  };
  bench::InventoryGenerator gen(db, drives, files);
  std::vector<pilvar::db::FileRow> batch;
  while (gen.next_batch(batch)) {
    repos.files.bulk_insert(batch);
    db.commit();
  }
  phase("file rows");
  for (const auto& [name, sql] : indexes) db.execute(sql);
  db.commit();
  phase("file indexes");

  const std::string now = pilvar::utc_now_iso();
  // What a finished scan leaves: folder statistics, a completed session with its counts,
  // and the drive pointing at it.
  for (const std::int64_t drive : gen.drive_ids()) {
    repos.folders.recompute_stats(drive);
    pilvar::db::Statement st =
        db.prepare("SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files WHERE drive_id = ?");
    st.bind_all(drive);
    st.step();
    const std::int64_t n = st.get_int(0), bytes = st.get_int(1);
    st.reset();
    pilvar::db::Statement folders = db.prepare("SELECT COUNT(*) FROM folders WHERE drive_id = ?");
    folders.bind_all(drive);
    folders.step();
    const std::int64_t folder_count = folders.get_int(0);
    folders.reset();
    db.execute(
        "UPDATE scan_sessions SET status = 'completed', started_at = ?, completed_at = ?,"
        " files_seen = ?, folders_seen = ?, bytes_seen = ? WHERE drive_id = ?",
        now, now, n, folder_count, bytes, drive);
    db.execute("UPDATE drives SET first_seen = ?, last_seen = ? WHERE id = ?", now, now, drive);
    pilvar::db::Statement scan = db.prepare("SELECT MAX(id) FROM scan_sessions WHERE drive_id = ?");
    scan.bind_all(drive);
    scan.step();
    const std::int64_t scan_id = scan.get_int(0);
    scan.reset();
    db.commit();
    repos.drives.set_last_scan(drive, scan_id);
  }
  phase("folders, scan sessions");
  if (groups > 0) bench::make_groups(db, repos.duplicates, gen.drive_ids().front(), groups);
  phase("duplicate groups");
  db.commit();
  db.close();
  std::printf("inventory: %lld files on %d drives, %lld duplicate groups written to %s in %.1f s\n",
              static_cast<long long>(files), drives, static_cast<long long>(groups),
              db_path.c_str(), std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}

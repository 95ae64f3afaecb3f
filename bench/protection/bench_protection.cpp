// Protection benchmark driver: builds an inventory of a master tree and its onsite backup,
// then runs one engine per process so that the script can time it beside peer tools.
//
//   bench_protection prepare DB MASTER BACKUP   fresh inventory: register and scan both
//   bench_protection forget DB                   drop every stored full hash (nothing hashed)
//   bench_protection integrity DB                verify every present file; prints the report
//   bench_protection coverage DB                 master = the first drive, onsite = the second
#include <filesystem>
#include <iostream>
#include <string>

#include "pilvar/backup/coverage.h"
#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/integrity/verifier.h"
#include "pilvar/inventory/discovery.h"
#include "pilvar/inventory/scanner.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_protection prepare|forget|integrity|coverage DB [MASTER BACKUP]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path db_path = argv[2];
  if (mode == "prepare") {
    if (argc < 5) return 2;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
  }
  pilvar::Settings settings(db_path.parent_path() / "config.json");
  pilvar::db::Database db(db_path);
  pilvar::db::RepositoryBundle repos(db);

  if (mode == "prepare") {
    for (int i = 3; i < 5; ++i) {
      auto described = pilvar::inventory::describe_path(argv[i]);
      if (!described) {
        std::cerr << "cannot describe " << argv[i] << "\n";
        return 1;
      }
      const pilvar::db::Drive drive = repos.drives.upsert(described->to_model());
      pilvar::inventory::Scanner scanner(repos, settings);
      const auto progress = scanner.scan(*drive.mount_path, *drive.id, drive.label, {});
      if (progress.status != "completed") return 1;
    }
    return 0;
  }
  if (mode == "forget") {
    db.execute("UPDATE files SET full_hash = NULL, hash_verified_at = NULL");
    db.execute("DELETE FROM integrity_events");
    db.commit();
    return 0;
  }
  if (mode == "integrity") {
    pilvar::integrity::IntegrityVerifier verifier(repos, settings.snapshot());
    const auto r = verifier.verify();
    std::cout << "total=" << r.total << " verified=" << r.verified << " baselined=" << r.baselined
              << " drift=" << r.drift << " unreadable=" << r.unreadable << "\n";
    return r.unreadable == 0 ? 0 : 1;
  }
  if (mode == "coverage") {
    const auto drives = repos.drives.list_all();
    std::int64_t master = 0, backup = 0;
    for (const auto& d : drives) {
      if (!d.id) continue;
      if (d.mount_path && fs::path(*d.mount_path).filename() == "master") master = *d.id;
      if (d.mount_path && fs::path(*d.mount_path).filename() == "backup") backup = *d.id;
    }
    pilvar::backup::CoverageEngine engine(repos, settings.snapshot());
    const auto r = engine.onsite_coverage({master}, {backup}, nullptr);
    std::cout << "master_files=" << r.master_files << " backed_up=" << r.backed_up
              << " files_read=" << r.files_read << "\n";
    return 0;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}

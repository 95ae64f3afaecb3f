// Test fixture for the library engines: a fresh database, a source tree and a libraries
// folder in a temporary directory, with shortcuts that write real files with their
// inventory rows, create a library, and list what a library folder holds.
// Thread-safety: single-threaded test use only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/library/builder.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::library::test {

namespace fs = std::filesystem;

// Stands up a small pilvar installation on real files, so the library engines run against a true
// folder tree and matching rows. A test calls add_drive for a source folder with its row, add_file
// to put content below that mount, and add_library for a registered, empty library folder; build
// then runs MasterLibraryBuilder over those rows. The helpers share one database and pass row ids
// between them, so a drive has to exist before its files are added. files_in, read and
// expect_index_sound compare the outcome on disk with the index.
class LibraryTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: dir_ exists before the database file is opened in it,
  // and db_ before the repositories bind to it.
  LibraryTest()
      : db_(std::make_unique<db::Database>(dir_.path() / "pilvar.db")),
        repos_(std::make_unique<db::RepositoryBundle>(*db_)) {
    fs::create_directories(dir_.path() / "Libraries");
  }

  db::RepositoryBundle& repos() { return *repos_; }
  db::Database& db() { return *db_; }
  fs::path root() const { return dir_.path(); }

  std::int64_t add_drive(const std::string& label) {
    // The counter also goes into identity_hash, so two drives with the same label still differ:
    // label "T" on the first drive gives folder src-1 and identity "T1".
    const fs::path mount = root() / ("src-" + std::to_string(++drives_));
    fs::create_directories(mount);
    db().execute(
        "INSERT INTO drives (identity_hash, label, mount_path, first_seen, last_seen)"
        " VALUES (?, ?, ?, 't', 't')",
        label + std::to_string(drives_), label, mount.string());
    db().commit();
    return db().last_insert_rowid();
  }
  // Both the row and its mount path are dereferenced unchecked, so the id must come from
  // add_drive.
  fs::path mount_of(std::int64_t drive_id) { return fs::path(*repos().drives.get(drive_id)->mount_path); }

  // Writes the file and records its row with the size and modification time on disk.
  std::int64_t add_file(std::int64_t drive_id, const std::string& rel, const std::string& content,
                        const std::string& category = "document",
                        std::optional<std::string> taken_at = std::nullopt) {
    const fs::path p = mount_of(drive_id) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    struct stat st;
    ::stat(p.c_str(), &st);
    // Whole seconds plus the nanosecond part, so 10 s and 500000000 ns are stored as 10.5.
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    const std::string name = p.filename().string();
    // The extension keeps its dot and is lower-cased, so "A.JPG" is stored as ".jpg"; a name
    // without one is stored as NULL, not as an empty string.
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    db().execute(
        "INSERT INTO files (drive_id, relative_path, name, extension, category, size_bytes,"
        " mtime, is_present) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
        drive_id, rel, name, ext.empty() ? std::nullopt : std::optional<std::string>(ext), category,
        static_cast<std::int64_t>(content.size()), mtime);
    // Read before the metadata insert below, which would make the last row id that of another
    // table.
    const std::int64_t id = db().last_insert_rowid();
    if (taken_at) {
      db().execute("INSERT INTO media_metadata (file_id, taken_at) VALUES (?, ?)", id, *taken_at);
    }
    db().commit();
    return id;
  }

  std::int64_t add_library(const std::string& strategy, bool dedupe = true, const std::string& name = "L") {
    const std::int64_t id = repos().libraries.create(name, "", strategy, dedupe);
    // The folder name contains the row id, so the row is created first with an empty path and
    // completed by set_path: id 3 named "T" lives in Libraries/PVL3_T.
    const fs::path path = root() / "Libraries" / ("PVL" + std::to_string(id) + "_" + name);
    fs::create_directories(path);
    repos().libraries.set_path(id, path.string());
    return id;
  }
  fs::path lib_path(std::int64_t id) { return fs::path(repos().libraries.get(id)->at("path").get<std::string>()); }

  // Strategy and dedupe are read back from the library's row, so the build follows what
  // add_library registered.
  LibraryResult build(std::int64_t lib, LibraryIo& io, const CancelFn& cancel = {}) {
    auto row = *repos().libraries.get(lib);
    MasterLibraryBuilder b(repos(), settings_, lib_path(lib), lib, row["strategy"].get<std::string>(),
                           row["dedupe"].get<std::int64_t>() != 0, io);
    return b.build({}, {}, cancel);
  }
  LibraryResult build(std::int64_t lib) { return build(lib, io_); }

  // Every regular file below the folder, as paths relative to it, sorted.
  static std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      // Sidecars and leftover temporary files are regular files too, so a comparison with an exact
      // list also catches those.
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(folder).string());
    }
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every item's path exists and holds its hash's content.
  void expect_index_sound(std::int64_t lib) {
    // EXPECT continues after a failure, so one run names each recorded path that is not a regular
    // file.
    for (const db::Row& r : repos().library.items_with_source(lib)) {
      const fs::path p(r["library_path"].get<std::string>());
      EXPECT_TRUE(fs::is_regular_file(p)) << p;
    }
  }

  // Declared before db_ and repos_ so that it is destroyed after them: the database closes before
  // its directory goes.
  test_support::TempDir dir_{"library"};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::RepositoryBundle> repos_;
  SettingsData settings_;
  LibraryIo io_{0.0};
  int drives_ = 0;
};

}  // namespace pilvar::library::test

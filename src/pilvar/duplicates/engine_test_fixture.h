// Test fixture for the detection engine: a fresh database and a folder tree in a temporary
// directory, with shortcuts that write real files and their inventory rows directly (the
// scanner is not what these tests are about), and readers for the recorded groups.
// Thread-safety: single-threaded test use only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/repositories/bundle.h"
#include "pilvar/database/test_support.h"
#include "pilvar/duplicates/engine.h"

namespace pilvar::duplicates::test {

namespace fs = std::filesystem;

struct Group {
  std::string level;
  std::string hash;
  std::vector<std::int64_t> members;  // primary first, then in stored order
  bool operator==(const Group&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Group& g) {
  os << g.level << ":" << g.hash.substr(0, 12) << "[";
  for (auto id : g.members) os << id << " ";
  return os << "]";
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : db_(std::make_unique<db::Database>(dir_.path() / "pilvar.db")),
        repos_(std::make_unique<db::RepositoryBundle>(*db_)) {
    fs::create_directories(tree());
    settings_.read_threads = 2;
    settings_.keep_unchanged_groups = false;  // the stages themselves are under test
  }

  fs::path tree() const { return dir_.path() / "tree"; }
  db::RepositoryBundle& repos() { return *repos_; }
  db::Database& db() { return *db_; }

  std::int64_t add_drive(const std::string& label, const std::optional<fs::path>& mount,
                         const std::optional<std::string>& uuid = std::nullopt) {
    if (mount) fs::create_directories(*mount);
    db().execute(
        "INSERT INTO drives (identity_hash, label, mount_path, volume_uuid, first_seen, last_seen)"
        " VALUES (?, ?, ?, ?, 't', 't')",
        label + "-id", label, mount ? std::optional<std::string>(mount->string()) : std::nullopt,
        uuid);
    db().commit();
    return db().last_insert_rowid();
  }

  // Writes `content` at mount/rel (unless write is off) and records the row.
  std::int64_t add_file(std::int64_t drive_id, const std::string& rel, const std::string& content,
                        const std::string& category = "document",
                        std::optional<std::int64_t> inode = std::nullopt, bool write = true) {
    auto d = repos().drives.get(drive_id);
    if (write && d && d->mount_path) {
      fs::path p = fs::path(*d->mount_path) / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
    }
    const std::string name = fs::path(rel).filename().string();
    const std::string ext = fs::path(rel).extension().string();
    db().execute(
        "INSERT INTO files (drive_id, relative_path, name, extension, category, size_bytes,"
        " mtime, inode, is_present) VALUES (?, ?, ?, ?, ?, ?, 1.0, ?, 1)",
        drive_id, rel, name, ext.empty() ? std::nullopt : std::optional<std::string>(ext), category,
        static_cast<std::int64_t>(content.size()), inode);
    db().commit();
    return db().last_insert_rowid();
  }

  void add_phash(std::int64_t file_id, const std::string& phash) {
    db::MediaValues v;
    v.perceptual_hash = phash;
    repos().media.upsert(file_id, v);
    db().commit();
  }

  DuplicateReport detect(const std::vector<std::int64_t>& scope = {},
                         const DetectProgressFn& progress = {}, const DetectCancelFn& cancel = {}) {
    DuplicateEngine engine(repos(), settings_);
    return engine.detect(scope, progress, cancel);
  }

  // Every stored group of a tier (all tiers when empty), in creation order.
  std::vector<Group> groups(const std::string& level = "") {
    std::vector<Group> out;
    db::Statement st = db().prepare(
        "SELECT g.id, g.match_level, g.hash_value FROM duplicate_groups g"
        " WHERE ? = '' OR g.match_level = ? ORDER BY g.id");
    st.bind_all(level, level);
    while (st.step()) {
      Group g{st.get_text(1), st.get_opt_text(2).value_or(""), {}};
      db::Statement m = db().prepare(
          "SELECT file_id FROM duplicate_members WHERE group_id = ? ORDER BY is_primary DESC, id");
      m.bind(1, st.get_int(0));
      while (m.step()) g.members.push_back(m.get_int(0));
      out.push_back(std::move(g));
    }
    return out;
  }

  std::optional<std::string> stored(std::int64_t file_id, const char* column) {
    db::Statement st = db().prepare(std::string("SELECT ") + column + " FROM files WHERE id = ?");
    st.bind(1, file_id);
    st.step();
    return st.get_opt_text(0);
  }

  db::test::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::RepositoryBundle> repos_;
  DetectionSettings settings_;
};

}  // namespace pilvar::duplicates::test

#include "pilvar/inventory/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "pilvar/database/schema.h"
#include "pilvar/database/test_support.h"

namespace pilvar::inventory {
namespace {

namespace fs = std::filesystem;
using db::test::TempDir;

// The real file system, with listings that can fail or hide entry types, folders that
// cannot be searched, and a file-system type to taste.
class TestFs : public platform::FileSystem {
 public:
  std::set<std::string> unlistable;  // absolute directory paths
  bool hide_types = false;           // report every entry as of unknown type
  // Absolute directory paths without search permission: they can be listed, but nothing
  // in them can be examined, and nothing below them listed (as chmod a-x does for a user
  // who is not root; the tests run as root).
  std::set<std::string> unsearchable;

  std::error_code list_dir(const fs::path& dir, std::vector<platform::DirEntry>& entries) override {
    if (unlistable.count(dir.string()) || below_unsearchable(dir)) {
      entries.clear();
      return std::make_error_code(std::errc::permission_denied);
    }
    std::error_code ec = FileSystem::list_dir(dir, entries);
    if (hide_types) {
      for (auto& e : entries) e.type = platform::FileType::unknown;
    }
    return ec;
  }
  std::error_code stat(const fs::path& path, platform::FileStat& out) override {
    if (below_unsearchable(path)) return std::make_error_code(std::errc::permission_denied);
    return FileSystem::stat(path, out);
  }
  std::error_code lstat(const fs::path& path, platform::FileStat& out) override {
    if (below_unsearchable(path)) return std::make_error_code(std::errc::permission_denied);
    return FileSystem::lstat(path, out);
  }
  std::error_code stat_at(const platform::DirHandle& dir, const std::string& name,
                          platform::FileStat& out, bool follow) override {
    std::error_code ec;
    const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(dir.native()), ec);
    if (!ec && below_unsearchable(at / name)) {
      return std::make_error_code(std::errc::permission_denied);
    }
    return FileSystem::stat_at(dir, name, out, follow);
  }

 private:
  bool below_unsearchable(const fs::path& path) const {
    for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (unsearchable.count(p.string())) return true;
    }
    return false;
  }
};

// The real file-system kinds, or one answer for every path.
class TestKinds : public platform::FileSystemKinds {
 public:
  std::optional<PlaceholderFs> answer;
  PlaceholderFs placeholders(const fs::path& path) const override {
    return answer ? *answer : FileSystemKinds::placeholders(path);
  }
};

void set_mtime(const fs::path& p, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class ScannerTest : public ::testing::TestWithParam<bool> {
 protected:
  ScannerTest()
      : db_(tmp_.path() / "pilvar.db"), repos_(db_), settings_(tmp_.path() / "config.json") {
    root_ = tmp_.path() / "drive";
    fs::create_directories(root_);
    fs_.hide_types = GetParam();
    db::Drive d;
    d.identity_hash = "test-drive";
    d.label = "Drive";
    d.mount_path = root_.string();
    drive_id_ = *repos_.drives.upsert(d).id;
  }

  fs::path write(const std::string& rel, const std::string& content = "data",
                 time_t mtime = 1'600'000'000) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    set_mtime(p, mtime, 0);
    return p;
  }

  void configure(const std::function<void(SettingsData&)>& change) { settings_.update(change); }

  ScanProgress scan(ScanOptions options = {}) {
    Scanner scanner(repos_, settings_, fs_, kinds_);
    return scanner.scan(root_.string(), drive_id_, "Drive", options);
  }

  std::int64_t count(const std::string& sql) {
    db::Statement st = db_.prepare(sql);
    st.step();
    return st.get_int(0);
  }
  std::optional<db::FileRecord> file(const std::string& rel) {
    db::Statement st = db_.prepare("SELECT id FROM files WHERE relative_path = ?");
    st.bind(1, rel);
    if (!st.step()) return std::nullopt;
    return repos_.files.get(st.get_int(0));
  }
  std::set<std::string> present_paths() {
    std::set<std::string> out;
    db::Statement st = db_.prepare("SELECT relative_path FROM files WHERE is_present = 1");
    while (st.step()) out.insert(st.get_text(0));
    return out;
  }
  // change_type -> (file_id, detail) of the scan's change rows.
  std::multimap<std::string, std::pair<std::int64_t, std::string>> changes(std::int64_t scan) {
    std::multimap<std::string, std::pair<std::int64_t, std::string>> out;
    db::Statement st = db_.prepare(
        "SELECT change_type, file_id, COALESCE(detail, '') FROM file_changes WHERE scan_id = ?");
    st.bind(1, scan);
    while (st.step()) out.emplace(st.get_text(0), std::make_pair(st.get_int(1), st.get_text(2)));
    return out;
  }
  db::ScanSession session(std::int64_t id) { return *repos_.scans.get(id); }
  // Indexes of `files` in the file: a first scan drops some for its load, and every way it
  // ends must bring them back.
  std::int64_t file_indexes() {
    return count(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_files_%'");
  }
  // Every index of `files` the layout defines: all of them are back after a load.
  static std::int64_t all_file_indexes() {
    std::int64_t n = 0;
    for (std::string_view name : db::index_names()) n += name.starts_with("idx_files_") ? 1 : 0;
    return n;
  }

  TempDir tmp_;
  db::Database db_;
  db::RepositoryBundle repos_;
  Settings settings_;
  TestFs fs_;
  TestKinds kinds_;
  fs::path root_;
  std::int64_t drive_id_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Listing, ScannerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "untyped" : "typed"; });

TEST_P(ScannerTest, FirstScanRecordsEveryFileFoldersAndNoChanges) {
  write("a.txt", "12345");
  write("sub/Photo.JPG", "jpeg");
  write("sub/deep/song.mp3", "mp3");
  std::vector<std::string> phases;
  ScanOptions opt;
  opt.progress = [&](const ScanProgress& p) {
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  };
  ScanProgress p = scan(opt);

  EXPECT_EQ(p.status, "completed");
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.files_seen, 3);
  EXPECT_EQ(p.folders_seen, 3);
  EXPECT_EQ(p.bytes_seen, 12);
  // The size indexes, left out while the empty inventory was loaded, are back and complete.
  EXPECT_EQ(file_indexes(), all_file_indexes());
  EXPECT_EQ(count("SELECT COUNT(*) FROM files INDEXED BY idx_files_present_size"
                  " WHERE is_present = 1 AND size_bytes > 0"),
            3);
  EXPECT_EQ(p.total_files, 3);
  EXPECT_EQ(p.total_bytes_est, 12);
  EXPECT_EQ(phases, (std::vector<std::string>{"counting", "scanning", "finalizing"}));

  auto photo = file("sub/Photo.JPG");
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->name, "Photo.JPG");
  EXPECT_EQ(photo->extension, ".jpg");
  EXPECT_EQ(photo->category, "image");
  EXPECT_EQ(photo->mtime, 1'600'000'000.0);
  EXPECT_EQ(photo->first_seen_scan_id, p.scan_id);
  EXPECT_EQ(photo->last_seen_scan_id, p.scan_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_changes"), 0);

  // Folder rows: parent and depth, and direct (not recursive) counters.
  db::Statement st = db_.prepare(
      "SELECT path, COALESCE(parent_path, '-'), depth, file_count FROM folders ORDER BY path");
  std::vector<std::string> folders;
  while (st.step()) {
    folders.push_back(st.get_text(0) + "|" + st.get_text(1) + "|" + std::to_string(st.get_int(2)) +
                      "|" + std::to_string(st.get_int(3)));
  }
  EXPECT_EQ(folders, (std::vector<std::string>{".|-|0|1", "sub|.|1|1", "sub/deep|sub|2|1"}));
  EXPECT_EQ(photo->folder_id, count("SELECT id FROM folders WHERE path = 'sub'"));

  db::ScanSession s = session(p.scan_id);
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.scan_type, "incremental");
  EXPECT_EQ(s.files_seen, 3);
  EXPECT_EQ(repos_.drives.get(drive_id_)->last_scan_id, p.scan_id);
}

TEST_P(ScannerTest, RescanRecordsModifiedAddedMovedRemoved) {
  write("keep.txt", "same");
  write("edit.txt", "old");
  write("gone.txt", "bye");
  write("a/moving.doc", "move me");
  scan();
  const std::int64_t edit_id = file("edit.txt")->id.value();
  const std::int64_t gone_id = file("gone.txt")->id.value();
  const std::int64_t old_move_id = file("a/moving.doc")->id.value();

  write("edit.txt", "new and longer");
  write("new.txt", "hello");
  fs::remove(root_ / "gone.txt");
  fs::create_directories(root_ / "b");
  fs::rename(root_ / "a/moving.doc", root_ / "b/moving.doc");
  ScanProgress p = scan();

  EXPECT_EQ(p.status, "completed");
  EXPECT_EQ(p.skipped_unchanged, 1);
  EXPECT_EQ(p.files_seen, 4);
  auto c = changes(p.scan_id);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c.find("modified")->second.first, edit_id);
  EXPECT_EQ(c.find("added")->second.first, file("new.txt")->id);
  EXPECT_EQ(c.find("moved")->second,
            std::make_pair(*file("b/moving.doc")->id, std::string("a/moving.doc")));
  EXPECT_EQ(c.find("removed")->second.first, gone_id);
  EXPECT_EQ(file("edit.txt")->id, edit_id);  // updated in place
  EXPECT_FALSE(repos_.files.get(gone_id)->is_present);
  EXPECT_FALSE(repos_.files.get(old_move_id)->is_present);
  EXPECT_EQ(present_paths(),
            (std::set<std::string>{"b/moving.doc", "edit.txt", "keep.txt", "new.txt"}));

  // A vanished file that comes back unchanged is simply present again, not a change.
  write("gone.txt", "bye");
  ScanProgress back = scan();
  EXPECT_TRUE(repos_.files.get(gone_id)->is_present);
  EXPECT_TRUE(changes(back.scan_id).empty());
}

TEST_P(ScannerTest, SubSecondMtimeChangeIsModifiedAndClearsHashes) {
  fs::path changed = write("changed.bin", "content");
  write("steady.bin", "content");
  scan();
  for (const char* rel : {"changed.bin", "steady.bin"}) {
    repos_.files.set_hashes(*file(rel)->id, "q", "f");
    repos_.files.set_verified(*file(rel)->id, "2024-01-01T00:00:00+00:00");
  }
  db_.commit();

  set_mtime(changed, 1'600'000'000, 250'000'000);  // same second, same size
  ScanProgress p = scan();

  auto c = changes(p.scan_id);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.begin()->first, "modified");
  EXPECT_EQ(c.begin()->second.first, file("changed.bin")->id);
  EXPECT_EQ(file("changed.bin")->mtime, 1'600'000'000.25);
  EXPECT_FALSE(file("changed.bin")->quick_hash);
  EXPECT_FALSE(file("changed.bin")->full_hash);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE hash_verified_at IS NULL"), 1);
  EXPECT_EQ(file("steady.bin")->full_hash, "f");
}

TEST_P(ScannerTest, PartialScanLeavesOutsideFilesAndStoresScope) {
  write("Photos/x.jpg");
  write("Photos/2019/y.jpg");
  write("Music/z.mp3");
  scan();
  fs::remove(root_ / "Photos/2019/y.jpg");
  fs::remove(root_ / "Music/z.mp3");

  ScanOptions opt;
  opt.include_paths = {(root_ / "Photos").string(), "/definitely/outside",
                       (root_ / "x.jpg").string()};
  write("x.jpg");  // a file, not a folder: skipped
  ScanProgress p = scan(opt);

  EXPECT_EQ(p.status, "completed");
  EXPECT_EQ(p.folders_seen, 2);
  EXPECT_EQ(present_paths(), (std::set<std::string>{"Photos/x.jpg", "Music/z.mp3"}));
  EXPECT_EQ(session(p.scan_id).scan_type, "partial");
  db::Statement st = db_.prepare("SELECT scope_json FROM scan_sessions WHERE id = ?");
  st.bind(1, p.scan_id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "[\"Photos\"]");
}

TEST_P(ScannerTest, NoValidIncludePathFailsBeforeAnySession) {
  ScanOptions opt;
  opt.include_paths = {"/definitely/outside"};
  bool final_report = false;
  opt.progress = [&](const ScanProgress& p) { final_report = p.done; };
  EXPECT_THROW(scan(opt), std::invalid_argument);
  EXPECT_TRUE(final_report);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions"), 0);
}

// An unplugged drive, and a root that cannot be listed, must not empty the inventory.
TEST_P(ScannerTest, UnreadableRootFailsAndFlagsNothingAbsent) {
  write("a.txt");
  write("sub/b.txt");
  for (bool unmounted : {true, false}) {
    SCOPED_TRACE(unmounted ? "unmounted" : "unlistable");
    scan();
    fs::path away = tmp_.path() / "away";
    if (unmounted) {
      fs::rename(root_, away);
    } else {
      fs_.unlistable = {root_.string()};
    }
    ScanProgress p = scan();
    if (unmounted) fs::rename(away, root_);
    fs_.unlistable.clear();

    EXPECT_EQ(p.status, "failed");
    EXPECT_TRUE(p.done);
    db::ScanSession s = session(p.scan_id);
    EXPECT_EQ(s.status, "failed");
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->rfind("scan root unreadable \u2014 inventory left unchanged (", 0), 0u)
        << *s.error;
    EXPECT_NE(s.error->find(root_.string()), std::string::npos);
    EXPECT_EQ(present_paths(), (std::set<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_NE(repos_.drives.get(drive_id_)->last_scan_id, p.scan_id);
  }
}

TEST_P(ScannerTest, UnlistableSubfolderIsLoggedAndSkipped) {
  write("a.txt");
  write("locked/b.txt");
  write("open/c.txt");
  fs_.unlistable = {(root_ / "locked").string()};
  ScanProgress p = scan();
  EXPECT_EQ(p.status, "completed");
  EXPECT_EQ(p.folders_seen, 2);
  EXPECT_EQ(present_paths(), (std::set<std::string>{"a.txt", "open/c.txt"}));
}

// A folder that can no longer be listed on a rescan (a permission change, a flaky share)
// says nothing about its files: its rows stay present and unchanged, with no change
// records, and the folder is reported. Files elsewhere are still flagged removed.
TEST_P(ScannerTest, RescanKeepsTheRowsOfAFolderThatCannotBeListed) {
  write("a.txt");
  write("locked/b.txt");
  write("locked/deep/c.txt");
  write("lockedness.txt");  // shares the folder's name as a prefix, but is not inside it
  write("open/d.txt");
  const ScanProgress first = scan();
  EXPECT_EQ(first.unreadable_folders, 0);

  fs::remove(root_ / "open/d.txt");
  fs::remove(root_ / "lockedness.txt");
  fs_.unlistable = {(root_ / "locked").string()};
  const ScanProgress p = scan();
  EXPECT_EQ(p.status, "completed");
  EXPECT_EQ(p.unreadable_folders, 1);
  EXPECT_EQ(p.unreadable_folder_paths, (std::vector<std::string>{"locked"}));
  EXPECT_EQ(present_paths(), (std::set<std::string>{"a.txt", "locked/b.txt", "locked/deep/c.txt"}));
  std::set<std::int64_t> removed;
  for (const auto& [type, entry] : changes(p.scan_id)) {
    EXPECT_EQ(type, "removed");
    removed.insert(entry.first);
  }
  EXPECT_EQ(removed,
            (std::set<std::int64_t>{*file("open/d.txt")->id, *file("lockedness.txt")->id}));
  // Untouched: still stamped by the scan that last saw them.
  EXPECT_EQ(file("locked/deep/c.txt")->last_seen_scan_id, first.scan_id);

  // Readable again: nothing was lost, nothing is reported.
  fs_.unlistable.clear();
  const ScanProgress again = scan();
  EXPECT_EQ(again.unreadable_folders, 0);
  EXPECT_TRUE(changes(again.scan_id).empty());
  EXPECT_EQ(present_paths(), (std::set<std::string>{"a.txt", "locked/b.txt", "locked/deep/c.txt"}));
}

// A folder without search permission can be listed, but none of its entries examined: it is
// a warning and a count, not a silent skip, and its known rows stay.
TEST_P(ScannerTest, FolderWithoutSearchPermissionIsCountedAndItsRowsKept) {
  write("ok.txt");
  write("nox/f.txt");
  write("nox/sub/g.txt");
  const ScanProgress first = scan();
  EXPECT_EQ(first.files_seen, 3);

  fs_.unsearchable = {(root_ / "nox").string()};
  const ScanProgress p = scan();
  EXPECT_EQ(p.status, "completed");
  EXPECT_EQ(p.files_seen, 1);
  // The folder, and its subfolder, which cannot be reached either; where the listing gives
  // no entry types, nothing in the folder can even be told to be a subfolder.
  const std::vector<std::string> unreadable =
      GetParam() ? std::vector<std::string>{"nox"} : std::vector<std::string>{"nox", "nox/sub"};
  EXPECT_EQ(p.unreadable_folders, static_cast<std::int64_t>(unreadable.size()));
  EXPECT_EQ(p.unreadable_folder_paths, unreadable);
  EXPECT_EQ(present_paths(), (std::set<std::string>{"ok.txt", "nox/f.txt", "nox/sub/g.txt"}));
  EXPECT_TRUE(changes(p.scan_id).empty());
}

TEST_P(ScannerTest, FullScanFlagsNothingAndRecordsNoChanges) {
  write("a.txt");
  write("b.txt");
  scan();
  fs::remove(root_ / "b.txt");
  write("a.txt", "changed");
  ScanOptions opt;
  opt.incremental = false;
  ScanProgress p = scan(opt);
  EXPECT_EQ(p.status, "completed");
  EXPECT_EQ(p.skipped_unchanged, 0);
  EXPECT_EQ(session(p.scan_id).scan_type, "full");
  EXPECT_EQ(present_paths(), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_changes"), 0);
  EXPECT_EQ(file("a.txt")->size_bytes, 7);
}

TEST_P(ScannerTest, CancelLeavesInterruptedSessionAndFlushedRows) {
  for (int i = 0; i < 3; ++i) write("d" + std::to_string(i) + "/f.txt");
  write("old.txt");
  scan();
  fs::remove(root_ / "old.txt");
  for (int i = 0; i < 5; ++i) write("d0/new" + std::to_string(i) + ".txt");
  configure([](SettingsData& s) { s.batch_size = 2; });

  // Stop right after the first batch of the main walk has been flushed.
  ScanProgress last;
  ScanOptions opt;
  opt.progress = [&](const ScanProgress& p) { last = p; };
  opt.cancel = [&] { return last.phase == "scanning" && last.files_seen >= 2; };
  ScanProgress p = scan(opt);

  EXPECT_EQ(p.status, "interrupted");
  EXPECT_TRUE(p.done);
  db::Database other(tmp_.path() / "pilvar.db");  // sees committed rows only
  db::Statement st = other.prepare("SELECT status FROM scan_sessions WHERE id = ?");
  st.bind(1, p.scan_id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "interrupted");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM files WHERE first_seen_scan_id = " + std::to_string(p.scan_id)),
      2);  // the flushed batch stays; nothing else
  EXPECT_GE(count("SELECT COUNT(*) FROM folders WHERE last_scan_id = " + std::to_string(p.scan_id)),
            1);
  EXPECT_TRUE(file("old.txt")->is_present);  // no absent-marking
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_changes"), 0);
  EXPECT_NE(repos_.drives.get(drive_id_)->last_scan_id, p.scan_id);
}

TEST_P(ScannerTest, CancelDuringCountingEndsBeforeTheWalk) {
  write("a.txt");
  ScanOptions opt;
  opt.cancel = [] { return true; };
  ScanProgress p = scan(opt);
  EXPECT_EQ(p.status, "interrupted");
  EXPECT_EQ(p.folders_seen, 0);
  EXPECT_EQ(session(p.scan_id).status, "interrupted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(file_indexes(), all_file_indexes());
}

TEST_P(ScannerTest, ExcludedPathsAreNotEnteredButCounted) {
  write("keep/a.txt");
  write("skip/b.txt");
  write("home/Library/c.txt");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  configure([&](SettingsData& s) {
    s.excluded_paths = {(root_ / "skip").string() + "/", "~/Library"};
  });
  ScanProgress p = scan();
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");

  EXPECT_EQ(present_paths(), (std::set<std::string>{"keep/a.txt"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE path LIKE 'skip%' OR path = 'home/Library'"),
            0);
  EXPECT_EQ(p.total_files, 3);  // the counting pass applies the ignore rules only
}

TEST_P(ScannerTest, OfficeLockFilesAndIgnoredNamesAreNeverRecorded) {
  configure([](SettingsData& s) {
    s.ignore_hidden = false;
    s.ignore_patterns = {"@eaDir", "*.tmp"};
  });
  write("~$budget.xlsx");
  write(".~lock.notes.odt#");
  write(".hidden.txt");
  write("x.tmp");
  write("@eaDir/thumb.jpg");
  write("report.docx");
  ScanProgress p = scan();
  EXPECT_EQ(present_paths(), (std::set<std::string>{".hidden.txt", "report.docx"}));
  EXPECT_EQ(p.total_files, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE path = '@eaDir'"), 0);
}

TEST_P(ScannerTest, DirectoryLinksAreFollowedOnlyWhenAskedAndCyclesEnd) {
  write("a/b/file.txt");
  write("target.txt");
  fs::create_directory_symlink(root_, root_ / "a/b/up");          // cycle to the root
  fs::create_directory_symlink(root_ / "a", root_ / "a/b/back");  // cycle to a parent
  fs::create_symlink(root_ / "target.txt", root_ / "link.txt");   // link to a file
  fs::create_symlink(root_ / "missing", root_ / "dangling.txt");

  ScanProgress plain = scan();
  EXPECT_EQ(plain.status, "completed");
  EXPECT_EQ(present_paths(), (std::set<std::string>{"a/b/file.txt", "link.txt", "target.txt"}));

  configure([](SettingsData& s) { s.follow_symlinks = true; });
  ScanProgress followed = scan();
  EXPECT_EQ(followed.status, "completed");
  EXPECT_EQ(followed.folders_seen, 3);  // ".", "a", "a/b": each directory once
  EXPECT_EQ(present_paths(), (std::set<std::string>{"a/b/file.txt", "link.txt", "target.txt"}));
}

TEST_P(ScannerTest, CloudPlaceholdersGetNoRowAndOldRowsGoAbsent) {
  write("real.txt");
  fs::path sparse = root_ / "online-only.mov";
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 5 << 20), 0);  // a size but no allocated blocks
    ::close(fd);
  }
  struct stat st;
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  if (st.st_blocks != 0) GTEST_SKIP() << "this file system allocates blocks for sparse files";

  configure([](SettingsData& s) { s.skip_cloud_files = false; });
  kinds_.answer = PlaceholderFs::possible;  // as on a cloud drive's mount
  scan();
  EXPECT_TRUE(file("online-only.mov"));

  configure([](SettingsData& s) { s.skip_cloud_files = true; });
  ScanProgress p = scan();
  EXPECT_EQ(p.skipped_cloud, 1);
  EXPECT_EQ(p.files_seen, 1);
  EXPECT_EQ(present_paths(), (std::set<std::string>{"real.txt"}));
}

// `truncate -s 10G vm.img` on a local disk is a real (sparse) file, not an online-only one:
// only FUSE and network mounts, where cloud drives live, hold placeholders.
TEST_P(ScannerTest, SparseFilesOnLocalFileSystemsAreRecorded) {
  write("real.txt");
  fs::path sparse = root_ / "vm.img";
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, std::int64_t{10} << 30), 0);
    ::close(fd);
  }
  struct stat st;
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  if (st.st_blocks != 0) GTEST_SKIP() << "this file system allocates blocks for sparse files";
  if (kinds_.placeholders(root_) == PlaceholderFs::possible) {
    GTEST_SKIP() << "the test folder is on a network mount";
  }

  ScanProgress p = scan();  // skip_cloud_files is on by default
  EXPECT_EQ(p.skipped_cloud, 0);
  EXPECT_EQ(present_paths(), (std::set<std::string>{"real.txt", "vm.img"}));
  EXPECT_EQ(file("vm.img")->size_bytes, std::int64_t{10} << 30);
}

TEST_P(ScannerTest, ErrorDuringWalkFailsSessionAndPropagates) {
  write("a.txt");
  ScanOptions opt;
  std::string final_status;
  opt.progress = [&](const ScanProgress& p) {
    if (p.done) final_status = p.status;
    if (p.phase == "scanning" && !p.done) throw std::runtime_error("callback broke");
  };
  EXPECT_THROW(scan(opt), std::runtime_error);
  EXPECT_EQ(final_status, "failed");
  db::ScanSession s = *repos_.scans.latest_for_drive(drive_id_);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, "callback broke");
  EXPECT_EQ(file_indexes(), all_file_indexes());
}

}  // namespace
}  // namespace pilvar::inventory

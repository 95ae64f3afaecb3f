/*
 * Exercises the file-system interface against real files in a new temporary directory, so the
 * checks depend on what the running kernel and disk do. Most tests create files through the
 * fixture, call one operation and then look at the disk with std::filesystem or a second stat. An
 * std::error_code converts to true when it holds an error, so ASSERT_FALSE around a call means
 * that the call must succeed. Tests whose outcome depends on the file system skip themselves
 * instead of failing. The last test replaces a single virtual operation to show that the others
 * still reach the real code.
 */
#include "pilvar/platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace pilvar::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory. gtest builds a new fixture object per test, so files left by
// one test cannot disturb the next.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pilvar-fs-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, hence the writable string. dir_ is assigned
    // only after it succeeds, so TearDown never sees the unexpanded template.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The temporary stream is closed at the end of its statement, so the full content has been
  // handed to the system before a caller stats or copies the file.
  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  FileSystem& real = real_file_system();
  fs::path dir_;
};

TEST_F(FileSystemTest, ListDirReportsNamesAndTypes) {
  write("a.txt", "x");
  ASSERT_FALSE(real.make_dirs(dir_ / "sub"));
  fs::create_symlink("a.txt", dir_ / "link");
  std::vector<DirEntry> entries;
  ASSERT_FALSE(real.list_dir(dir_, entries));
  // Directory order is unspecified; sorting by name is what makes the fixed indexes below valid.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[1].name, "link");
  EXPECT_EQ(entries[2].name, "sub");
  // Types may be unknown on file systems that do not report them.
  if (entries[0].type != FileType::unknown) {
    EXPECT_EQ(entries[0].type, FileType::regular);
    EXPECT_EQ(entries[1].type, FileType::symlink);
    EXPECT_EQ(entries[2].type, FileType::directory);
  }
  EXPECT_EQ(real.list_dir(dir_ / "missing", entries), std::errc::no_such_file_or_directory);
}

TEST_F(FileSystemTest, StatAndLstat) {
  fs::path f = write("data.bin", std::string(5000, 'x'));
  // The first element is the access time, the second the modification time. Only the second has a
  // fraction, so mixing them up would show in the checks below.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  fs::create_symlink("data.bin", dir_ / "link");

  FileStat st;
  ASSERT_FALSE(real.stat(dir_ / "link", st));
  EXPECT_TRUE(st.is_regular());
  EXPECT_EQ(st.size, 5000);
  // A double near 1.7e9 has steps of about 238 ns, so this equality holds only if both sides use
  // the same arithmetic. The integer field on the next line carries every nanosecond.
  EXPECT_EQ(st.mtime, 1700000000.0 + 123456789 * 1e-9);
  EXPECT_EQ(st.mtime_ns, 1700000000123456789);
  EXPECT_EQ(st.nlink, 1u);
  ASSERT_TRUE(st.blocks.has_value());
  EXPECT_GT(*st.blocks, 0);
  EXPECT_EQ(st.flags, 0u);
  EXPECT_FALSE(is_cloud_placeholder(st.status_record()));

  FileStat lst;
  ASSERT_FALSE(real.lstat(dir_ / "link", lst));
  EXPECT_TRUE(lst.is_symlink());
  EXPECT_EQ(lst.dev, st.dev);
  // The link has an inode of its own, which shows that lstat did not follow it to data.bin.
  EXPECT_NE(lst.ino, st.ino);

  EXPECT_EQ(real.stat(dir_ / "nope", st), std::errc::no_such_file_or_directory);
}

TEST_F(FileSystemTest, StatAtAnOpenDirectoryMatchesStatByPath) {
  write("data.bin", std::string(300, 'x'));
  fs::create_symlink("data.bin", dir_ / "link");
  DirHandle dir;
  FileStat st;
  // The handle has not been opened yet, so stat_at must refuse it before it asks the kernel.
  EXPECT_EQ(real.stat_at(dir, "data.bin", st, true), std::errc::bad_file_descriptor);
  ASSERT_FALSE(dir.open(dir_));

  FileStat by_path, followed, link;
  ASSERT_FALSE(real.stat(dir_ / "link", by_path));
  ASSERT_FALSE(real.stat_at(dir, "link", followed, true));
  ASSERT_FALSE(real.stat_at(dir, "link", link, false));
  EXPECT_TRUE(followed.is_regular());
  EXPECT_EQ(followed.ino, by_path.ino);
  EXPECT_EQ(followed.mtime, by_path.mtime);
  EXPECT_TRUE(link.is_symlink());
  EXPECT_EQ(real.stat_at(dir, "nope", st, true), std::errc::no_such_file_or_directory);

  DirHandle moved = std::move(dir);
  EXPECT_FALSE(dir.is_open());
  EXPECT_TRUE(moved.is_open());
  // Opening a regular file as a directory must fail, and the handle must then be closed even
  // though it held an open directory before the call.
  EXPECT_EQ(moved.open(dir_ / "data.bin"), std::errc::not_a_directory);
  EXPECT_FALSE(moved.is_open());
}

// Extending an empty file sets its size to 5,000,000 without writing data. Without a file system
// kind, the placeholder test can only go by size and blocks, so a real sparse file matches too.
TEST_F(FileSystemTest, SparseFileLooksLikeAPlaceholder) {
  fs::path f = dir_ / "sparse";
  std::ofstream(f).close();
  fs::resize_file(f, 5'000'000);
  FileStat st;
  ASSERT_FALSE(real.stat(f, st));
  if (st.blocks && *st.blocks != 0) GTEST_SKIP() << "file system allocates sparse files";
  EXPECT_TRUE(is_cloud_placeholder(st.status_record()));
}

TEST_F(FileSystemTest, RenameNoReplaceRefusesAnExistingTarget) {
  fs::path a = write("a", "source"), b = write("b", "target");
  EXPECT_EQ(real.rename_no_replace(a, b), std::errc::file_exists);
  EXPECT_EQ(read(a), "source");
  EXPECT_EQ(read(b), "target");

  fs::path c = dir_ / "c";
  ASSERT_FALSE(real.rename_no_replace(a, c));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read(c), "source");
}

// Calls the fallback directly, because rename_no_replace reaches it only where the kernel or file
// system rejects the exclusive rename.
TEST_F(FileSystemTest, LinkFallbackNeverReplacesEither) {
  fs::path a = write("a", "source"), b = write("b", "target");
  EXPECT_EQ(detail::link_then_unlink(a, b), std::errc::file_exists);
  EXPECT_EQ(read(a), "source");
  EXPECT_EQ(read(b), "target");

  fs::path c = dir_ / "c";
  ASSERT_FALSE(detail::link_then_unlink(a, c));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read(c), "source");
  FileStat st;
  ASSERT_FALSE(real.stat(c, st));
  // The count is 2 between the link and the unlink; 1 shows that the old name is really gone.
  EXPECT_EQ(st.nlink, 1u);
}

TEST_F(FileSystemTest, CopyExclusiveRefusesAnExistingTarget) {
  fs::path src = write("src", "new content"), dst = write("dst", "old");
  EXPECT_EQ(real.copy_file_exclusive(src, dst, CopyMetadata::content_only), std::errc::file_exists);
  EXPECT_EQ(read(dst), "old");  // neither overwritten nor removed
}

TEST_F(FileSystemTest, CopyExclusiveCopiesContentAndOptionallyTimes) {
  // With the tail this is 3,000,003 bytes, which takes at least three rounds of the 1 MiB
  // read/write fallback. The different ending exposes a copy that stops early.
  const std::string content(3'000'000, 'q');
  fs::path src = write("src", content + "end");
  ::chmod(src.c_str(), 0640);
  struct timespec times[2] = {{1600000000, 5}, {1600000001, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  fs::path plain = dir_ / "plain", kept = dir_ / "kept";
  ASSERT_FALSE(real.copy_file_exclusive(src, plain, CopyMetadata::content_only));
  ASSERT_FALSE(real.copy_file_exclusive(src, kept, CopyMetadata::mode_and_times));
  EXPECT_EQ(read(plain), content + "end");
  EXPECT_EQ(read(kept), content + "end");

  FileStat s_plain, s_kept;
  ASSERT_FALSE(real.stat(plain, s_plain));
  ASSERT_FALSE(real.stat(kept, s_kept));
  EXPECT_EQ(s_kept.mtime_ns, 1600000001000000007);
  // The exact mode is expected whatever the umask, since the copy sets it with fchmod after
  // creating the file.
  EXPECT_EQ(s_kept.mode & 0777, 0640u);
  EXPECT_NE(s_plain.mtime_ns, 1600000001000000007);
}

TEST_F(FileSystemTest, CopyOfAMissingSourceCreatesNothing) {
  fs::path dst = dir_ / "dst";
  EXPECT_EQ(real.copy_file_exclusive(dir_ / "missing", dst, CopyMetadata::content_only),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dst));
  // Linux lets a directory be opened read-only, so this error comes from the explicit type check,
  // which also runs before the target is created.
  EXPECT_EQ(real.copy_file_exclusive(dir_, dst, CopyMetadata::content_only),
            std::errc::is_a_directory);
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(FileSystemTest, RemoveFileAndMakeDirs) {
  fs::path f = write("f", "x");
  ASSERT_FALSE(real.remove_file(f));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(real.remove_file(f), std::errc::no_such_file_or_directory);

  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_FALSE(real.make_dirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(real.make_dirs(deep));         // already there
  EXPECT_TRUE(real.remove_file(dir_ / "a"));  // never removes a directory
  EXPECT_TRUE(fs::is_directory(dir_ / "a"));
  // A regular file stands where a parent folder is needed, so creation must report an error.
  EXPECT_TRUE(real.make_dirs(write("file", "x") / "sub"));
}

TEST_F(FileSystemTest, MoveToTrashUsesTheTrashOrFailsCleanly) {
  // A private home on the same device as the file, so the user's real Trash is never used.
  fs::path home = dir_ / "home";
  // The folder and both variables must be in place before the first GIO call, because GLib looks
  // up the user's data directory once and caches it.
  ASSERT_FALSE(real.make_dirs(home / ".local" / "share"));
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);

  fs::path victim = write("victim.txt", "bye");
  std::error_code ec = real.move_to_trash(victim);
  if (ec == std::errc::not_supported) {
    // No Trash on this file system: a clear error, and the file is still in place.
    EXPECT_TRUE(fs::exists(victim)) << ec.message();
    GTEST_SKIP() << "Trash not supported here: " << ec.message();
  }
  ASSERT_FALSE(ec) << "the Trash in a private home on the same device failed: " << ec.message();
  EXPECT_FALSE(fs::exists(victim));
  // The private Trash starts empty, so no name clash can make GIO rename the file.
  EXPECT_TRUE(fs::exists(home / ".local" / "share" / "Trash" / "files" / "victim.txt"));
  EXPECT_EQ(real.move_to_trash(dir_ / "missing"), std::errc::no_such_file_or_directory);
}

// A test double overrides one operation; the rest stay real.
class FailingRename : public FileSystem {
 public:
  std::error_code rename_no_replace(const fs::path&, const fs::path&) override {
    return std::make_error_code(std::errc::io_error);
  }
};

TEST_F(FileSystemTest, ADoubleCanOverrideOneOperation) {
  FailingRename faulty;
  // Calls go through the base reference, so the override is reached by virtual dispatch, as it
  // would be in code that takes a FileSystem&.
  FileSystem& fsys = faulty;
  fs::path a = write("a", "x");
  EXPECT_EQ(fsys.rename_no_replace(a, dir_ / "b"), std::errc::io_error);
  FileStat st;
  EXPECT_FALSE(fsys.stat(a, st));
}

}  // namespace
}  // namespace pilvar::platform

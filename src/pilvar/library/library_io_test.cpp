#include "pilvar/library/library_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "pilvar/util/digest.h"
#include "pilvar/util/test_temp_dir.h"

namespace pilvar::library {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out.insert(e.path().lexically_relative(folder).string());
  }
  return out;
}

TEST(LibraryIo, SweepRemovesOnlyOurTemporaryFiles) {
  test_support::TempDir dir("libio");
  const fs::path lib = dir.path() / "PVL1_x";
  const fs::path outside = dir.path() / "outside.txt";
  write(outside, "keep me");
  struct Case {
    std::string path;
    bool removed;
  } cases[] = {
      {".pvtmp-0123456789ab", true},
      {"Images/2020/01/.pvtmp-a1b2c3d4e5f6", true},
      {".pvtmp-0123456789AB", false},    // upper-case digits are never ours
      {".pvtmp-0123456789abc", false},   // one digit too many
      {".pvtmp-0123456789a", false},     // one too few
      {"x.pvtmp-0123456789ab", false},   // the prefix must start the name
      {".pvtmp-notours12345", false},
      {"photo.jpg", false},
  };
  for (const auto& c : cases) write(lib / c.path, "partial");
  fs::create_directories(lib / "Docs" / ".pvtmp-00000000000a");  // a folder with our name
  fs::create_symlink(outside, lib / ".pvtmp-bbbbbbbbbbbb");       // a link with our name

  LibraryIo io(0.0);
  EXPECT_EQ(io.sweep_temps(lib), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(lib / c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_directory(lib / "Docs" / ".pvtmp-00000000000a"));
  EXPECT_TRUE(fs::is_symlink(lib / ".pvtmp-bbbbbbbbbbbb"));
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST(LibraryIo, AJobLockSweepsOnlyAFolderNoOtherJobHolds) {
  test_support::TempDir dir("libio");
  const fs::path lib = dir.path() / "PVL1_x";
  const fs::path temp = lib / "a" / ".pvtmp-0123456789ab";
  write(temp, "partial");
  LibraryIo io(0.0);
  {
    // Another job's lock (a separate open of the folder, as in another process).
    const int other = ::open(lib.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const LibraryJobLock busy(io, lib);
    EXPECT_FALSE(busy.held());
    EXPECT_EQ(busy.swept(), 0);
    EXPECT_TRUE(fs::exists(temp));  // live for all we know
    ::close(other);
  }
  const LibraryJobLock mine(io, lib);
  EXPECT_TRUE(mine.held());
  EXPECT_EQ(mine.swept(), 1);
  EXPECT_FALSE(fs::exists(temp));
  const LibraryJobLock second(io, lib);  // held by `mine`
  EXPECT_FALSE(second.held());
}

TEST(LibraryIo, ABatchKeepsContentModeAndTimesAndChecksTheKnownHash) {
  test_support::TempDir dir("libio");
  const fs::path src = dir.path() / "src";
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // several reads of the 1 MiB buffer
  write(src / "big.bin", big);
  write(src / "small.txt", "small");
  write(src / "empty", "");
  ::chmod((src / "small.txt").c_str(), 0640);
  const struct timespec old[2] = {{1000000000, 0}, {1234567890, 5}};
  ::utimensat(AT_FDCWD, (src / "small.txt").c_str(), old, 0);
  // Sparse, with data at both ends, longer than one kernel copy call.
  std::string sparse(17 * 1024 * 1024 + 5, '\0');
  sparse.replace(0, 4, "head");
  sparse.replace(sparse.size() - 4, 4, "tail");
  {
    std::ofstream out(src / "sparse.bin", std::ios::binary);
    out << "head";
  }
  ::truncate((src / "sparse.bin").c_str(), static_cast<off_t>(sparse.size() - 4));
  {
    std::ofstream out(src / "sparse.bin", std::ios::binary | std::ios::app);
    out << "tail";
  }

  // The kernel copy and the buffered one give the same copies.
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel copy" : "buffered copy");
    const fs::path lib = dir.path() / (kernel ? "lib-kernel" : "lib-buffered");
    fs::create_directories(lib);
    std::vector<CopyRequest> batch(6);
    batch[0].src = src / "big.bin";
    batch[1].src = src / "small.txt";
    batch[2].src = src / "empty";
    batch[3].src = src / "sparse.bin";
    batch[4].src = src / "small.txt";
    batch[4].known_hash = sha256_hex("not small");  // a hash taken of other content
    batch[5].src = src / "missing";
    for (auto& q : batch) q.folder = lib;
    LibraryIo io(5.0, 1 << 20, kernel);
    std::vector<TempCopy> out = io.copy_to_temps(batch);
    ASSERT_EQ(out.size(), 6u);
    const std::string* contents[] = {&big, nullptr, nullptr, &sparse};
    const std::string small = "small", none;
    contents[1] = &small;
    contents[2] = &none;
    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(out[i].error) << i << " " << out[i].error.message();
      EXPECT_TRUE(is_temp_name(out[i].temp.filename().native()));
      EXPECT_EQ(out[i].hash, sha256_hex(*contents[i])) << i;
      std::ifstream in(out[i].temp, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == *contents[i]) << i;
    }
    struct stat st;
    ASSERT_EQ(::stat(out[1].temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(out[4].error, std::errc::io_error);
    EXPECT_TRUE(out[4].temp.empty());
    EXPECT_EQ(out[5].error, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(out[5].source_error);
    EXPECT_EQ(names_in(lib).size(), 4u);  // nothing left of the failed ones

    // Publishing never replaces: a taken name leaves the temp for another one.
    write(lib / "taken.txt", "theirs");
    EXPECT_EQ(io.publish(out[1].temp, lib / "taken.txt"), std::errc::file_exists);
    EXPECT_EQ(io.publish(out[1].temp, lib / "free.txt"), std::error_code());
    std::ifstream taken(lib / "taken.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "theirs");
  }
}

TEST(LibraryIo, AStalledFileFailsAloneAndTheRestOfItsBatchIsCopied) {
  test_support::TempDir dir("libio");
  const fs::path src = dir.path() / "src";
  const fs::path lib = dir.path() / "lib";
  fs::create_directories(lib);
  write(src / "a.txt", "a");
  write(src / "b.txt", "b");
  write(src / "c.txt", "c");
  // Opening a pipe for reading blocks until a writer comes: a read that never returns.
  const fs::path fifo = src / "stalled";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<CopyRequest> batch(4);
  batch[0].src = src / "a.txt";
  batch[1].src = fifo;
  batch[2].src = src / "b.txt";
  batch[3].src = src / "c.txt";
  for (auto& q : batch) q.folder = lib;
  LibraryIo io(1.5);
  const std::vector<TempCopy> out = io.copy_to_temps(batch);
  // Let the abandoned read go (it finds no regular file and makes nothing).
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);

  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(out[0].error);
  EXPECT_EQ(out[1].error, std::errc::timed_out);
  EXPECT_TRUE(out[1].source_error);
  EXPECT_TRUE(out[1].temp.empty());
  EXPECT_FALSE(out[2].error);
  EXPECT_FALSE(out[3].error);
  EXPECT_EQ(out[3].hash, sha256_hex("c"));
  EXPECT_EQ(names_in(lib).size(), 3u);
}

}  // namespace
}  // namespace pilvar::library

/*
 * Tests the file hashes against values built separately from them. The fixture gives each test its
 * own temporary directory, helpers write files with reproducible bytes there, and the expected
 * digests come from one-shot library calls on the same content in memory. The cases cover file
 * sizes around the sampling limit, the number of bytes read, read sizes that do not divide the
 * file evenly, and the errors raised for paths that cannot be hashed.
 */
#include "pilvar/util/hashing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "pilvar/util/digest.h"
#include "pilvar/util/read_only_file.h"

namespace pilvar {
namespace {

namespace fs = std::filesystem;

class HashingTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ is set
  // only once the final name is known.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pilvar-hash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed clean-up does not turn a passed test
    // into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned. An existing file of that name is truncated.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

// Deterministic, position-dependent bytes so that a wrong offset changes the digest.
std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // Unsigned arithmetic wraps, so the same n and seed give the same bytes on every run.
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator modulo a power of two repeat after
    // short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The quick hash rebuilt from its definition with the one-shot XXH3 call.
std::string expected_quick(const std::string& content, std::size_t sample) {
  std::string input(8, '\0');
  const std::uint64_t n = content.size();
  // The size goes first as eight bytes, lowest byte first, whatever the byte order of the machine:
  // 20483 is 0x5003 and gives 03 50 and six zero bytes.
  for (int i = 0; i < 8; ++i) input[i] = static_cast<char>(n >> (8 * i));
  // Up to twice the sample the head and tail would meet or overlap, so the content is taken whole.
  // With a sample of 4096, 8192 bytes go in whole, while 8193 leave out the one byte in the
  // middle.
  if (n <= 2 * sample) {
    input += content;
  } else {
    input += content.substr(0, sample);
    input += content.substr(n - sample);
  }
  // Sixteen digits and the terminating NUL; the format keeps leading zeros, so the length is
  // fixed.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(input.data(), input.size())));
  return hex;
}

std::string expected_sha256(const std::string& content) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    // The digest bytes are unsigned, so each prints as exactly two digits; a negative char would
    // be widened and print more.
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

TEST_F(HashingTest, EmptyFile) {
  fs::path p = write("empty", "");
  // An empty file adds no content, so the hashed input is just its size, eight zero bytes.
  const unsigned char zeros[8] = {};
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(zeros, sizeof zeros)));
  EXPECT_EQ(quick_hash(p), hex);
  EXPECT_EQ(full_hash(p), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(HashingTest, InMemoryDigestsMatchTheFileHashes) {
  // The one-shot digests of bytes already read stand in for reading the file again.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, (std::size_t{1} << 20) + 3}) {
    const std::string content = pattern_bytes(n, 7);
    const fs::path p = write("m" + std::to_string(n), content);
    EXPECT_EQ(sha256_hex(content), full_hash(p)) << n;
    EXPECT_EQ(sha256_hex(content), expected_sha256(content)) << n;
    std::string with_size(8, '\0');
    for (int i = 0; i < 8; ++i) with_size[i] = static_cast<char>(std::uint64_t{n} >> (8 * i));
    // A sample of n + 1 keeps n below twice the sample, even for n = 0, so quick_hash covers the
    // whole file and can be compared with a digest of the size followed by all the content.
    EXPECT_EQ(xxh3_hex(with_size + content), quick_hash(p, n + 1)) << n;
  }
}

TEST_F(HashingTest, ReadToEndDeliversTheWholeFileWhateverSizeWasExpected) {
  // The expected size only saves the final empty read: a file that grew or shrank since
  // its size was taken is still read exactly to its end.
  const std::string content = pattern_bytes(10000, 3);
  const fs::path p = write("r", content);
  for (std::uint64_t expected : {0, 5000, 10000, 20000}) {
    // The chunks are smaller than, equal to and larger than the 10000 bytes; 4096 does not divide
    // them, which leaves a short last piece of 1808.
    for (std::size_t chunk : {4096, 10000, 65536}) {
      ReadOnlyFile file(p);
      std::vector<unsigned char> buf(chunk);
      std::string got;
      file.read_to_end(buf.data(), chunk, expected, [&](const unsigned char* d, std::size_t n) {
        // The content may arrive in several calls, so the pieces are joined before they are
        // compared.
        got.append(reinterpret_cast<const char*>(d), n);
      });
      EXPECT_EQ(got, content) << expected << " " << chunk;
    }
  }
}

TEST_F(HashingTest, KnownSha256AndFormat) {
  fs::path p = write("abc", "abc");
  EXPECT_EQ(full_hash(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string q = quick_hash(p);
  EXPECT_EQ(q.size(), 16u);
  EXPECT_EQ(q.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(algorithm_name(), "xxh3_64");
}

TEST_F(HashingTest, QuickHashSampleBoundaries) {
  constexpr std::size_t S = 4096;
  // The sizes lie on both sides of the switch from whole file to head and tail at 2 * S, with a
  // single byte and a file well past the limit as extremes.
  for (std::size_t n : {std::size_t{1}, S, 2 * S - 1, 2 * S, 2 * S + 1, 5 * S + 3}) {
    const std::string content = pattern_bytes(n, static_cast<unsigned>(n));
    fs::path p = write("f" + std::to_string(n), content);
    // The counter runs on across calls, so only the difference belongs to this hash. For 20483
    // bytes it must be 8192, head plus tail; the size prefix is not read from the file and does
    // not count.
    const std::uint64_t before = quick_hash_bytes_read();
    EXPECT_EQ(quick_hash(p, S), expected_quick(content, S)) << n;
    EXPECT_EQ(quick_hash_bytes_read() - before, std::min(n, 2 * S)) << n;
  }
}

TEST_F(HashingTest, MiddleByteMattersOnlyUpToTwiceTheSample) {
  constexpr std::size_t S = 1000;
  for (std::size_t n : {2 * S, 2 * S + 1}) {
    std::string a = pattern_bytes(n);
    std::string b = a;
    // XOR with a value other than zero is certain to change the byte. With 2001 bytes the head is
    // 0 to 999 and the tail 1001 to 2000, so byte 1000 is in neither.
    b[S] ^= 0x5a;  // at 2S the file is hashed whole; at 2S + 1 byte S is the middle one
    fs::path pa = write("a", a), pb = write("b", b);
    if (n == 2 * S) {
      EXPECT_NE(quick_hash(pa, S), quick_hash(pb, S));
    } else {
      EXPECT_EQ(quick_hash(pa, S), quick_hash(pb, S));
    }
    EXPECT_NE(full_hash(pa), full_hash(pb));
  }
}

TEST_F(HashingTest, SizeIsPartOfTheQuickHash) {
  // Same head and tail, one byte longer: only the size tells them apart.
  constexpr std::size_t S = 16;
  std::string a = pattern_bytes(100);
  // The insertion at 50 lies outside the first and last 16 bytes of both files: the tail of a
  // starts at 84, that of b at 85, and they hold the same bytes.
  std::string b = a.substr(0, 50) + "x" + a.substr(50);
  EXPECT_NE(quick_hash(write("a", a), S), quick_hash(write("b", b), S));
}

TEST_F(HashingTest, EqualContentEqualHashesWhateverTheSizes) {
  const std::string content = pattern_bytes(300'001, 7);
  fs::path a = write("a", content), b = write("b", content);
  const std::string full = expected_sha256(content);
  // The sizes range from one byte at a time to a buffer far larger than the file; 65536 gives four
  // full reads and a rest of 37857 bytes.
  for (std::size_t read_size : {std::size_t{1}, std::size_t{4095}, std::size_t{65536},
                                std::size_t{1} << 20, std::size_t{64} << 20}) {
    EXPECT_EQ(full_hash(a, read_size), full) << read_size;
    EXPECT_EQ(full_hash(b, read_size), full) << read_size;
  }
  // A sample of 0 leaves only the size in the hash, 150000 skips a single byte of the 300001, and
  // 262144 takes the file whole.
  for (std::size_t sample : {std::size_t{0}, std::size_t{1}, std::size_t{1000},
                             std::size_t{150'000}, std::size_t{262144}}) {
    EXPECT_EQ(quick_hash(a, sample), quick_hash(b, sample)) << sample;
    EXPECT_EQ(quick_hash(a, sample), expected_quick(content, sample)) << sample;
  }
}

TEST_F(HashingTest, LargerThanTheDefaultSample) {
  const std::string content = pattern_bytes((std::size_t{3} << 20) + 17, 3);
  fs::path p = write("big", content);
  const std::uint64_t before = quick_hash_bytes_read();
  EXPECT_EQ(quick_hash(p), expected_quick(content, DEFAULT_QUICK_HASH_BYTES));
  // Exactly two samples are read, which holds only while twice the default is no larger than this
  // file of 3 MiB and 17 bytes.
  EXPECT_EQ(quick_hash_bytes_read() - before, 2 * DEFAULT_QUICK_HASH_BYTES);
  EXPECT_EQ(full_hash(p), expected_sha256(content));
}

TEST_F(HashingTest, FileSystemErrorsPropagateWithThePath) {
  const fs::path missing = dir_ / "missing.bin";
  // The unary plus turns each lambda into a plain function pointer, giving the list the single
  // element type it needs.
  for (auto hash : {+[](const fs::path& p) { return quick_hash(p); },
                    +[](const fs::path& p) { return full_hash(p); }}) {
    try {
      hash(missing);
      ADD_FAILURE() << "no error for a missing file";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
  }
  // A directory opens but cannot be read.
  EXPECT_THROW(full_hash(dir_), std::system_error);
  EXPECT_THROW(quick_hash(dir_), std::system_error);
}

TEST_F(HashingTest, OnlyARegularFileIsEverOpenedForReading) {
  // A FIFO put where an inventoried file was: opening it for reading would wait for a
  // writer that never comes. Each hash must refuse it at once, as a per-file error.
  const fs::path fifo = dir_ / "was-a-file.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::errc code;
  } cases[] = {{"fifo", fifo, std::errc::invalid_argument},
               {"folder", dir_, std::errc::is_a_directory}};
  for (const auto& c : cases) {
    // The third entry uses ReadOnlyFile directly, so the refusal is checked below the hashes as
    // well.
    for (auto hash : {+[](const fs::path& p) { return quick_hash(p); },
                      +[](const fs::path& p) { return full_hash(p); },
                      +[](const fs::path& p) { return std::to_string(ReadOnlyFile(p).size()); }}) {
      try {
        hash(c.path);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), c.code) << c.name;
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(HashingTest, UnreadableFileIsAnError) {
  fs::path p = write("secret", "x");
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_THROW(full_hash(p), std::system_error);
    return;
  }
  // Root reads any file, so the read is tried in a child that has given up its privileges.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Each path ends in _exit, so the child neither returns into the test runner nor runs the exit
    // handlers inherited from the parent. Status 4 stands for an exception of another type.
    try {
      full_hash(p);
      ::_exit(1);
    } catch (const std::system_error& e) {
      ::_exit(e.code() == std::errc::permission_denied ? 0 : 2);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to look at.
  ASSERT_TRUE(WIFEXITED(status));
  // 1: the read succeeded; 2: another error than "permission denied"; 3: could not drop root.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pilvar

#include "pilvar/util/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack: no allocation per file
#include <xxhash.h>

#include "pilvar/util/digest.h"

namespace pilvar {
namespace {

namespace fs = std::filesystem;

// Read sizes above this are served in chunks of this size: the digest is the same and the
// per-thread buffer stays bounded whatever a caller passes.
constexpr std::size_t MAX_CHUNK = std::size_t{8} << 20;
constexpr std::size_t MIN_CHUNK = std::size_t{64} << 10;

// One growable buffer per thread, reused for every file the thread hashes.
class ReadBuffer {
 public:
  unsigned char* get(std::size_t n) {
    if (n > size_) {
      data_.reset(new unsigned char[n]);
      size_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

thread_local ReadBuffer t_buffer;
thread_local std::uint64_t t_quick_bytes = 0;

[[noreturn]] void throw_fs_error(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

class FileHandle {
 public:
  explicit FileHandle(const fs::path& path) : path_(path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    do {
      // O_NOATIME keeps hashing from dirtying inodes; only an owner (or CAP_FOWNER) may
      // ask for it, so fall back to a plain open on EPERM.
      fd_ = ::open(path.c_str(), flags | O_NOATIME);
      if (fd_ < 0 && errno == EPERM) fd_ = ::open(path.c_str(), flags);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_fs_error("cannot open file for hashing", path, errno);
  }
  ~FileHandle() { ::close(fd_); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  struct stat status() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw_fs_error("cannot read file status", path_, errno);
    return st;
  }

  // One read at the current position; 0 at the end of the file.
  std::size_t read_some(unsigned char* buf, std::size_t n) {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw_fs_error("cannot read file", path_, errno);
    }
  }

  // Reads until n bytes or the end of the file; returns the count read.
  std::size_t read_at(unsigned char* buf, std::size_t n, off_t offset) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, buf + done, n - done, offset + static_cast<off_t>(done));
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_fs_error("cannot read file", path_, errno);
      }
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

  void advise_sequential() { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

 private:
  fs::path path_;
  int fd_ = -1;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* thread_md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("cannot allocate a digest context");
  return ctx.get();
}

}  // namespace

std::string quick_hash(const fs::path& path, std::size_t sample) {
  FileHandle file(path);
  const struct stat st = file.status();
  const auto size = static_cast<std::uint64_t>(st.st_size);

  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  unsigned char le_size[8];
  for (int i = 0; i < 8; ++i) le_size[i] = static_cast<unsigned char>(size >> (8 * i));
  XXH3_64bits_update(&state, le_size, sizeof le_size);

  const std::size_t chunk =
      std::clamp(sample > MAX_CHUNK / 2 ? MAX_CHUNK : 2 * sample, MIN_CHUNK, MAX_CHUNK);
  unsigned char* buf = t_buffer.get(chunk);
  auto feed_range = [&](off_t offset, std::size_t length) {
    while (length > 0) {
      std::size_t got = file.read_at(buf, std::min(length, chunk), offset);
      if (got == 0) break;  // the file shrank since its status was taken
      XXH3_64bits_update(&state, buf, got);
      t_quick_bytes += got;
      offset += static_cast<off_t>(got);
      length -= got;
    }
  };

  // size <= 2 * sample, written so that a huge sample cannot overflow.
  if (sample >= size / 2 + size % 2) {
    // Whole content, to the end (a read of 0 bytes), even if the file grew meanwhile.
    for (;;) {
      std::size_t got = file.read_some(buf, chunk);
      if (got == 0) break;
      XXH3_64bits_update(&state, buf, got);
      t_quick_bytes += got;
    }
  } else {
    feed_range(0, sample);
    feed_range(static_cast<off_t>(size - sample), sample);
  }

  XXH64_canonical_t canonical;
  XXH64_canonicalFromHash(&canonical, XXH3_64bits_digest(&state));
  return to_hex(canonical.digest, sizeof canonical.digest);
}

std::string full_hash(const fs::path& path, std::size_t read_size) {
  const std::size_t chunk =
      std::min(read_size == 0 ? DEFAULT_HASH_READ_SIZE : read_size, MAX_CHUNK);
  EVP_MD_CTX* ctx = thread_md_ctx();
  if (EVP_DigestInit_ex(ctx, detail::sha256_md(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest initialisation failed");
  }

  FileHandle file(path);
  unsigned char* buf = t_buffer.get(chunk);
  bool first = true;
  for (;;) {
    std::size_t got = file.read_some(buf, chunk);
    if (got == 0) break;
    if (first && got == chunk) file.advise_sequential();  // only files longer than a read
    first = false;
    if (EVP_DigestUpdate(ctx, buf, got) != 1) throw std::runtime_error("SHA-256 update failed");
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return to_hex(digest, len);
}

std::string algorithm_name() {
  return "xxh3_64";
}

std::uint64_t quick_hash_bytes_read() {
  return t_quick_bytes;
}

}  // namespace pilvar

#include "pilvar/util/hashing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack: no allocation per file
#include <xxhash.h>

#include "pilvar/util/digest.h"
#include "pilvar/util/read_only_file.h"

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
  ReadOnlyFile file(path);
  const std::uint64_t size = file.size();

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
    // Whole content, to the end, even if the file grew meanwhile.
    file.read_to_end(buf, chunk, size, [&](const unsigned char* data, std::size_t got) {
      XXH3_64bits_update(&state, data, got);
      t_quick_bytes += got;
    });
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

  ReadOnlyFile file(path);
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

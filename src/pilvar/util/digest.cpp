/*
 * Wraps OpenSSL's SHA-256 and xxHash's XXH3 so that both end in to_hex. The streaming classes keep
 * the library state behind a pointer, take data through update and give the text from hex_digest.
 * The one-shot functions run the same algorithms on a single buffer. The SHA-256 paths share the
 * one algorithm object from sha256_md.
 */
#include "pilvar/util/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace pilvar {
namespace detail {

// Fetched once: an implicit fetch per digest costs a provider lookup per file.
const EVP_MD* sha256_md() {
  // Initialisation of a local static is thread-safe, and if the lambda throws, the next call tries
  // again. The object is kept for the life of the process.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) throw std::runtime_error("SHA-256 is not available from OpenSSL");
    return m;
  }();
  return md;
}

}  // namespace detail

using detail::sha256_md;

std::string to_hex(const void* data, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: byte 0xAF becomes "af".
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0xf];
  }
  return out;
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_->md);
    throw std::runtime_error("SHA-256 digest initialisation failed");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_->md);
}

void Sha256::update(const void* data, std::size_t size) {
  // An empty view may carry a null pointer, which is kept away from OpenSSL.
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_->md, data, size) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest, &len) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return to_hex(digest, len);
}

// Holding the state by value needs its full definition, which XXH_STATIC_LINKING_ONLY exposes.
struct Xxh3::State {
  XXH3_state_t st;
};

Xxh3::Xxh3() : state_(std::make_unique<State>()) {
  XXH3_64bits_reset(&state_->st);
}

Xxh3::~Xxh3() = default;

void Xxh3::update(const void* data, std::size_t size) {
  XXH3_64bits_update(&state_->st, data, size);
}

std::string Xxh3::hex_digest() const {
  XXH64_canonical_t canonical;
  // Fixes the byte order, so the text is the same on little-endian and big-endian machines.
  XXH64_canonicalFromHash(&canonical, XXH3_64bits_digest(&state_->st));
  return to_hex(canonical.digest, sizeof canonical.digest);
}

std::string sha256_hex(std::string_view bytes) {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Every call initialises the context again, so nothing carries over from an earlier digest, even
  // a failed one.
  thread_local std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1 ||
      (!bytes.empty() && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return to_hex(digest, len);
}

std::string xxh3_hex(std::string_view bytes) {
  XXH64_canonical_t canonical;
  XXH64_canonicalFromHash(&canonical, XXH3_64bits(bytes.data(), bytes.size()));
  return to_hex(canonical.digest, sizeof canonical.digest);
}

}  // namespace pilvar

// Streaming SHA-256 and XXH3-64 digests with the text forms the inventory stores (64 and 16
// lower-case hex digits, XXH3 in its canonical most-significant-byte-first order), and the
// hex form of raw bytes. The whole-file hashes of hashing.h are built on the same pieces.
//
// Thread-safety: each object is used by one thread at a time; objects are independent.
// Failure: an OpenSSL failure throws std::runtime_error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_st;  // OpenSSL's EVP_MD

namespace pilvar {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // The hex digest; the object must not be updated afterwards.
  std::string hex_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

class Xxh3 {
 public:
  Xxh3();
  ~Xxh3();
  Xxh3(const Xxh3&) = delete;
  Xxh3& operator=(const Xxh3&) = delete;

  void update(const void* data, std::size_t size);
  std::string hex_digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One-shot digests of bytes in memory, equal to the streaming forms fed the same bytes. They
// allocate nothing but the result (SHA-256 keeps one context per thread).
std::string sha256_hex(std::string_view bytes);
std::string xxh3_hex(std::string_view bytes);

// Lower-case hex of raw bytes.
std::string to_hex(const void* bytes, std::size_t size);
inline std::string to_hex(std::string_view bytes) {
  return to_hex(bytes.data(), bytes.size());
}

namespace detail {
// OpenSSL's SHA-256, fetched once (an implicit fetch per digest costs a provider lookup per
// file). Throws std::runtime_error when OpenSSL does not provide it.
const evp_md_st* sha256_md();
}  // namespace detail

}  // namespace pilvar

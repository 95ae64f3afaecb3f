// A content hash as a compact, fixed-size key for in-memory matching of many files: the 64
// lowercase hex digits of a SHA-256 are packed into 32 bytes. Any other text (rows written
// by older versions or by hand) is interned by the HashKeys that made the key and keyed by
// its number, so two keys of one HashKeys are equal exactly when their texts are equal.
//
// Thread-safety: HashKeys is not synchronised; keys are plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pilvar {

struct HashKey {
  std::array<std::uint64_t, 4> words{};
  std::uint32_t other = 0;  // 0: `words` hold the digest; else 1 + the interned text's number
  bool operator==(const HashKey&) const = default;
};

// A hash of a key (of one size of file) for unordered containers.
inline std::size_t hash_of(const HashKey& k, std::int64_t size = 0) {
  std::uint64_t h = k.words[0] ^ (k.words[1] * 0x9E3779B97F4A7C15ULL) ^
                    (static_cast<std::uint64_t>(size) * 0xC2B2AE3D27D4EB4FULL) ^ k.other;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

struct HashKeyHash {
  std::size_t operator()(const HashKey& k) const { return hash_of(k); }
};

class HashKeys {
 public:
  HashKey key(std::string_view text) {
    HashKey k;
    if (pack(text, k)) return k;
    k = HashKey{};
    const auto it =
        others_.try_emplace(std::string(text), static_cast<std::uint32_t>(others_.size() + 1))
            .first;
    k.other = it->second;
    return k;
  }

 private:
  static bool pack(std::string_view hex, HashKey& k) {
    if (hex.size() != 64) return false;
    for (std::size_t i = 0; i < 64; ++i) {
      const char c = hex[i];
      std::uint64_t v = 0;
      if (c >= '0' && c <= '9') {
        v = static_cast<std::uint64_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<std::uint64_t>(c - 'a' + 10);
      } else {
        return false;
      }
      k.words[i / 16] = (k.words[i / 16] << 4) | v;
    }
    return true;
  }
  std::unordered_map<std::string, std::uint32_t> others_;
};

}  // namespace pilvar

// Compact lookup from a drive-relative path to the stored (id, mtime, size) of that file,
// built once per scan so the scanner can recognise unchanged files without a query per
// file. A drive may hold a million paths, so the map keeps every path in a few large
// character blocks and indexes them with an open-addressing table of 32-bit slots
// (about 50 bytes per entry plus the path bytes) instead of a node-based map.
//
// Thread-safety: none; build on one thread, then read from any thread while unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pilvar::db {

struct FileSignature {
  std::int64_t id = 0;
  std::optional<double> mtime;
  std::int64_t size_bytes = 0;
  bool present = true;  // is_present of the row when the map was built

  bool operator==(const FileSignature&) const = default;
};

class SignatureMap {
 public:
  SignatureMap() = default;
  SignatureMap(SignatureMap&&) noexcept = default;
  SignatureMap& operator=(SignatureMap&&) noexcept = default;
  SignatureMap(const SignatureMap&) = delete;
  SignatureMap& operator=(const SignatureMap&) = delete;

  // Prepares room for about n entries so that filling does not rehash.
  void reserve(std::size_t n);
  // Adds or replaces the entry of `path` (the path bytes are copied).
  void insert(std::string_view path, const FileSignature& sig);

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The entry of `path`, or nullptr. The pointer stays valid until the next insert.
  const FileSignature* find(std::string_view path) const;
  // The position of the entry of `path` in insertion order (0 .. size() - 1), or npos.
  std::size_t index_of(std::string_view path) const;
  const FileSignature& at(std::size_t index) const { return entries_[index].sig; }
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Heap bytes held (blocks, entries and slots), for diagnostics and benchmarks.
  std::size_t memory_bytes() const;

  // Calls fn(path, signature) for every entry, in insertion order.
  template <class F>
  void for_each(F&& fn) const {
    for (const Entry& e : entries_) fn(std::string_view(e.data, e.length), e.sig);
  }

 private:
  struct Entry {
    const char* data;
    std::uint32_t length;
    std::uint32_t hash;
    FileSignature sig;
  };

  const char* store(std::string_view path);
  void rehash(std::size_t slot_count);
  std::size_t probe(std::string_view path, std::uint32_t hash) const;

  static constexpr std::size_t BLOCK_BYTES = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = BLOCK_BYTES;  // forces a first block
  std::size_t block_bytes_ = 0;           // total bytes of all blocks
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 = empty
};

}  // namespace pilvar::db

/*
 * Maps paths to signatures through an open-addressing table with linear probing. An insert grows
 * the table if needed and probes for the path, then either replaces the signature in place or
 * copies the bytes into a block, appends an entry and points the empty slot at it. Lookups run the
 * same probe.
 */
#include "pilvar/database/repositories/signature_map.h"

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace pilvar::db {

namespace {

std::uint32_t hash_path(std::string_view path) {
  const std::size_t h = std::hash<std::string_view>{}(path);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The result must be a power of two, since probing wraps with a mask: 8 entries get 16 slots, 9
// get 32.
std::size_t slots_for(std::size_t n) {
  std::size_t s = 16;
  while (s < n * 2) s <<= 1;  // load factor at most one half keeps probe chains short
  return s;
}

}  // namespace

void SignatureMap::reserve(std::size_t n) {
  entries_.reserve(n);
  if (slots_for(n) > slots_.size()) rehash(slots_for(n));
}

const char* SignatureMap::store(std::string_view path) {
  if (path.size() > BLOCK_BYTES / 4) {
    // Unusually long paths get their own block so they never waste the tail of a shared one.
    blocks_.push_back(std::make_unique<char[]>(path.size()));
    block_bytes_ += path.size();
    std::memcpy(blocks_.back().get(), path.data(), path.size());
    // Swapping the owners below moves no characters, so this pointer stays valid.
    const char* p = blocks_.back().get();
    // Keep filling the previous shared block: swap it back to the end.
    if (blocks_.size() >= 2) std::swap(blocks_[blocks_.size() - 1], blocks_[blocks_.size() - 2]);
    return p;
  }
  // The tail given up here is shorter than a quarter block, as longer paths took the branch above.
  if (BLOCK_BYTES - block_used_ < path.size()) {
    blocks_.push_back(std::make_unique<char[]>(BLOCK_BYTES));
    block_bytes_ += BLOCK_BYTES;
    block_used_ = 0;
  }
  char* p = blocks_.back().get() + block_used_;
  if (!path.empty()) std::memcpy(p, path.data(), path.size());
  block_used_ += path.size();
  return p;
}

// Returns the slot that holds the path, or the empty one where it belongs. At least one slot must
// be free, or a search for an absent path would not end.
std::size_t SignatureMap::probe(std::string_view path, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (true) {
    const std::uint32_t s = slots_[i];
    if (s == 0) return i;
    const Entry& e = entries_[s - 1];
    if (e.hash == hash && e.length == path.size() &&
        std::memcmp(e.data, path.data(), path.size()) == 0) {
      return i;
    }
    i = (i + 1) & mask;
  }
}

// Entries keep their positions and stored hashes, so no path is read again; keys are already
// distinct, so each just needs a free slot.
void SignatureMap::rehash(std::size_t slot_count) {
  slots_.assign(slot_count, 0);
  const std::size_t mask = slot_count - 1;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    std::size_t i = entries_[k].hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

void SignatureMap::insert(std::string_view path, const FileSignature& sig) {
  if (path.size() > std::numeric_limits<std::uint32_t>::max() ||
      entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("signature map: path or entry count too large");
  }
  // Growing comes before the probe because a rehash would make the slot index stale.
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_for(entries_.size() + 1));
  const std::uint32_t h = hash_path(path);
  const std::size_t i = probe(path, h);
  if (slots_[i] != 0) {
    entries_[slots_[i] - 1].sig = sig;
    return;
  }
  const char* data = store(path);
  entries_.push_back(Entry{data, static_cast<std::uint32_t>(path.size()), h, sig});
  // Written last, so a failed allocation above leaves no slot pointing at a missing entry.
  slots_[i] = static_cast<std::uint32_t>(entries_.size());
}

const FileSignature* SignatureMap::find(std::string_view path) const {
  const std::size_t i = index_of(path);
  return i == npos ? nullptr : &entries_[i].sig;
}

std::size_t SignatureMap::index_of(std::string_view path) const {
  // With no slots the mask would wrap to all ones and probe would read out of range.
  if (slots_.empty()) return npos;
  const std::uint32_t s = slots_[probe(path, hash_path(path))];
  return s == 0 ? npos : s - 1;
}

std::size_t SignatureMap::memory_bytes() const {
  return block_bytes_ + entries_.capacity() * sizeof(Entry) +
         slots_.capacity() * sizeof(std::uint32_t) +
         blocks_.capacity() * sizeof(std::unique_ptr<char[]>);
}

}  // namespace pilvar::db

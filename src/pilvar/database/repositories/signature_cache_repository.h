// The content signature cache: what the duplicate engine learnt from reading a document
// (its text fingerprint, the SHA-256 of the bytes read, its signature, or that it has
// none), kept per file row so that a later detection need not open the document again.
//
// An entry records the size and modification time (nanoseconds) it was made for; deciding
// whether it still holds is the caller's business. Entries go with their file row
// (foreign-key cascade), and file ids are never reused, so an entry never describes
// another file.
//
// Commits: nothing here commits; writes stay in the connection's open transaction.
// Failures: database errors propagate (an entry for a file id with no row is a constraint
// violation; entries written before it in the same call stay pending).
// Thread-safety: use on the thread that owns the Database, like the connection itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::db {

struct CachedSignature {
  std::int64_t file_id = 0;
  std::int64_t size_bytes = 0;
  std::int64_t mtime_ns = 0;
  std::optional<std::uint64_t> fingerprint;  // text fingerprint; absent when not a text
  std::optional<std::string> content_sha;    // SHA-256 hex of the bytes read, when computed
  std::optional<std::string> signature;      // absent when not computed or when there is none
  bool no_signature = false;                 // the file was found to yield no signature
  bool operator==(const CachedSignature&) const = default;
};

class SignatureCacheRepository {
 public:
  explicit SignatureCacheRepository(Database& db) : db_(db) {}

  // Every stored entry, in no particular order, read by one statement (a run wants nearly
  // all of them). fn must not use this connection.
  void for_each(const std::function<void(CachedSignature&&)>& fn);

  // Inserts each entry, replacing the file's earlier one whole (absent values overwrite
  // stored ones). When a file id repeats, its last entry wins. No commit.
  void put_many(const std::vector<CachedSignature>& entries);

  // Removes every entry. No commit.
  void clear();

 private:
  Database& db_;
};

}  // namespace pilvar::db

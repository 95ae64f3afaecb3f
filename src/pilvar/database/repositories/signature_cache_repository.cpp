/*
 * Loads and saves cached document signatures, one row per file id. for_each() streams the table
 * through read_entry() to a callback, and put_many() writes a batch with one cached statement that
 * inserts or overwrites. Fingerprints pass through a pair of casts in each direction, because
 * SQLite integers are signed. Writes stay pending until the caller commits.
 */
#include "pilvar/database/repositories/signature_cache_repository.h"

#include "pilvar/database/repositories/repo_rows.h"

namespace pilvar::db {

namespace {

// The fingerprint's bits as SQLite's signed 64-bit integer and back (modular, so the whole
// unsigned range survives).
std::int64_t to_stored(std::uint64_t v) {
  // The largest unsigned value, for example, is stored as -1 and comes back unchanged through
  // from_stored().
  return static_cast<std::int64_t>(v);
}
std::uint64_t from_stored(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

// Reads by position, so the indexes must follow the column order of the SELECT in for_each().
CachedSignature read_entry(Statement& st) {
  CachedSignature e;
  e.file_id = st.get_int(0);
  e.size_bytes = st.get_int(1);
  e.mtime_ns = st.get_int(2);
  // A null column leaves the fingerprint absent, which keeps it distinct from a stored fingerprint
  // of 0.
  if (const auto fp = st.get_opt_int(3)) e.fingerprint = from_stored(*fp);
  e.content_sha = st.get_opt_text(4);
  e.signature = st.get_opt_text(5);
  e.no_signature = st.get_int(6) != 0;
  return e;
}

}  // namespace

void SignatureCacheRepository::for_each(const std::function<void(CachedSignature&&)>& fn) {
  Statement& st = db_.cached(
      "SELECT file_id, size_bytes, mtime_ns, fingerprint, content_sha, signature, no_signature"
      " FROM content_signatures");
  // Resets the statement even if fn throws halfway through the table.
  detail::ResetOnExit guard(st);
  while (st.step()) fn(read_entry(st));
}

void SignatureCacheRepository::put_many(const std::vector<CachedSignature>& entries) {
  if (entries.empty()) return;
  Statement& st = db_.cached(
      "INSERT INTO content_signatures"
      " (file_id, size_bytes, mtime_ns, fingerprint, content_sha, signature, no_signature)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT (file_id) DO UPDATE SET size_bytes = excluded.size_bytes,"
      " mtime_ns = excluded.mtime_ns, fingerprint = excluded.fingerprint,"
      " content_sha = excluded.content_sha, signature = excluded.signature,"
      " no_signature = excluded.no_signature");
  // Covers the case where run() throws and the reset at the end of the loop body is not reached.
  detail::ResetOnExit guard(st);
  for (const CachedSignature& e : entries) {
    // Stays empty when the entry has no fingerprint, so null is bound and overwrites an earlier
    // value.
    std::optional<std::int64_t> fingerprint;
    if (e.fingerprint) fingerprint = to_stored(*e.fingerprint);
    st.bind_all(e.file_id, e.size_bytes, e.mtime_ns, fingerprint, e.content_sha, e.signature,
                e.no_signature);
    st.run();
    // Readies the statement for the next entry. If the same file id comes again, that run meets
    // the row just written and updates it.
    st.reset();
  }
}

void SignatureCacheRepository::clear() {
  db_.execute("DELETE FROM content_signatures");
}

}  // namespace pilvar::db

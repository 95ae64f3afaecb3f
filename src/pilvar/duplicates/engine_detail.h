// Working records of one detection run, shared by the engine's stages.
// Thread-safety: filled by the read pool (each record by one thread), read by the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pilvar/database/models.h"
#include "pilvar/database/repositories/signature_cache_repository.h"
#include "pilvar/duplicates/engine.h"
#include "pilvar/duplicates/signature_kinds.h"

namespace pilvar::duplicates {

// A file of one candidate size in the exact stage.
struct DuplicateEngine::Candidate {
  std::int64_t id = 0;
  std::int64_t drive_id = 0;
  std::int64_t size = 0;
  std::string relative_path;
  std::optional<std::int64_t> inode;
  std::optional<std::string> path;  // absolute; nullopt when the drive has no mount path
  bool path_known = false;          // path worked out (only files that need it)
  std::optional<std::string> quick;
  std::optional<std::string> full;
  // What the quick-hash read of a small file gave besides its quick hash, kept apart (and
  // only for such files) to keep the record small: a million of them live at once.
  struct Read {
    std::optional<std::string> full;  // its SHA-256
    // A text the similar_asset stage will want: its facts are taken from the bytes read
    // here, so that stage need not read it again.
    std::optional<TextFacts> text_facts;
  };
  std::unique_ptr<Read> read;
  bool new_quick = false;
  bool new_full = false;
  bool needs_full = false;  // its quick hash is shared within its size
  bool wants_text_facts = false;  // a text: its facts are wanted from the quick-hash read
};

// A document of the similar_asset stage.
struct DuplicateEngine::AssetRow {
  std::int64_t id = 0;
  std::int64_t drive_id = 0;
  std::string relative_path;
  std::string extension;
  std::int64_t size = 0;
  std::optional<std::int64_t> mtime_ns;  // the row's, as the signature cache keys it
  detail::SignatureKind kind = detail::SignatureKind::kNone;
  std::optional<std::string> stored_full;
  std::optional<std::string> path;  // absolute
  // Results of reading the file.
  bool is_text = false;
  std::uint64_t skeleton = 0;          // text only: see detail::text_skeleton
  std::string content_sha;             // text only: SHA-256 of the bytes read
  std::optional<std::string> content;  // text only: the bytes, while small and needed
  std::optional<std::string> signature;
  bool signed_alone = false;  // has a signature that no other row of its bucket can share
  std::string hash;           // empty: unavailable
  bool new_hash = false;
  // Facts known without reading (the signature cache, or the exact stage's read), and
  // whether the cache is to learn what this run found.
  bool known = false;
  bool known_from_cache = false;  // from an earlier run: holds only while the file is there
  std::optional<std::string> known_signature;
  bool damaged = false;                         // an archive read this run that yields no signature
  std::optional<db::CachedSignature> recalled;  // the cache's entry, when it still holds
};

// Length in characters (code points) of UTF-8 text.
inline std::size_t char_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The file name without its last extension (the same rule as the inventory's extension:
// a dot that starts or ends the name does not begin one).
inline std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

// Mount path joined with a relative path; "." is the mount path itself.
std::string join_mount(const std::string& mount, const std::string& relative);

}  // namespace pilvar::duplicates

// DuplicateEngine: the similar tier (perceptual hashes, no file I/O) and the similar_asset
// tier (content signatures of documents whose extension and normalised name collide).
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "pilvar/duplicates/engine.h"
#include "pilvar/duplicates/engine_detail.h"
#include "pilvar/duplicates/picture_match.h"
#include "pilvar/duplicates/signature.h"
#include "pilvar/duplicates/signature_kinds.h"
#include "pilvar/duplicates/work_pool.h"
#include "pilvar/util/ascii.h"
#include "pilvar/util/digest.h"
#include "pilvar/util/read_only_file.h"

namespace pilvar::duplicates {
namespace {

// Documents read per batch of name buckets: enough to keep every reader busy, few enough
// that a stop request is answered quickly.
constexpr std::size_t ASSET_BATCH_ROWS = 512;
// Texts up to this size stay in memory between fingerprinting and full normalisation.
constexpr std::size_t KEEP_TEXT_BYTES = std::size_t{64} << 10;

// A stored perceptual hash as the 64-bit number it writes (hex, optional 0x).
std::optional<std::uint64_t> parse_phash(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// True when the file can be opened for reading now.
bool readable(const std::string& path) {
  try {
    ReadOnlyFile file(path);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

struct Image {
  std::int64_t id;
  std::uint64_t hash;
  const std::string* text;
  std::int64_t size;
  const std::string* picture;  // the stored grey picture; empty when there is none
};

// Whether the grey pictures kept beside two matching hashes show one picture (see
// picture_match.h). An image without a picture (analysed before pictures
// were kept, until the next media run reads it again) is judged by its hash alone.
bool pictures_agree(const Image& a, const Image& b) {
  if (a.picture->empty() || a.picture->size() != b.picture->size()) return true;
  return !detail::pictures_differ(*a.picture, *b.picture);
}

}  // namespace

void DuplicateEngine::similar_stage(const std::vector<std::int64_t>& scope) {
  const std::vector<db::PerceptualHashRow> rows = repos_.media.perceptual_hashes(scope);
  if (rows.size() < 2) return;

  // Images byte-identical to another file hashed in this run belong to the exact tier.
  std::unordered_map<std::string_view, int> shared;
  for (const auto& [id, sha] : byte_hashes_) ++shared[sha];
  std::vector<Image> images;
  for (const db::PerceptualHashRow& r : rows) {
    if (r.perceptual_hash.empty()) continue;
    auto own = byte_hashes_.find(r.file_id);
    if (own != byte_hashes_.end() && shared[own->second] >= 2) continue;
    // Only the media extractor writes these; a value it could not have written is skipped.
    std::optional<std::uint64_t> h = parse_phash(r.perceptual_hash);
    if (h) images.push_back({r.file_id, *h, &r.perceptual_hash, r.size_bytes, &r.fingerprint});
  }
  if (images.size() < 2) return;

  // One greedy pass in list order: each image not yet grouped seeds a group of later
  // ungrouped images. A candidate joins only when it is alike to the seed and to every
  // image that joined before it, so any two members of a group are similar (a seed alone
  // would let pictures up to twice the threshold apart share a group, and a crowd of plain
  // pictures chain together under one seed). Alike means hashes within the threshold and,
  // since the 64-bit hash sees only coarse shapes, grey pictures that agree cell by cell.
  // Candidates are tried nearest to the seed first (equal distances in list order): the
  // closest copies of the seed join before a looser match can shut them out. The result
  // depends on the list order.
  const std::int64_t threshold = settings_.perceptual_threshold;
  auto alike = [&](const Image& a, const Image& b) {
    return std::popcount(a.hash ^ b.hash) <= threshold && pictures_agree(a, b);
  };
  std::vector<char> grouped(images.size(), 0);
  std::vector<std::pair<int, std::size_t>> near;  // (distance to the seed, index)
  std::vector<std::size_t> members;
  for (std::size_t s = 0; s < images.size(); ++s) {
    if (grouped[s]) continue;
    near.clear();
    for (std::size_t t = s + 1; t < images.size(); ++t) {
      if (grouped[t]) continue;
      const int d = std::popcount(images[s].hash ^ images[t].hash);
      if (d <= threshold && pictures_agree(images[s], images[t])) near.emplace_back(d, t);
    }
    if (near.empty()) continue;
    std::sort(near.begin(), near.end());
    members.assign(1, s);
    for (const auto& [d, t] : near) {
      const bool close_to_all = std::all_of(members.begin() + 1, members.end(), [&](std::size_t m) {
        return alike(images[m], images[t]);
      });
      if (close_to_all) members.push_back(t);
    }
    for (std::size_t m : members) grouped[m] = 1;
    // Largest first; equal sizes in list order.
    std::sort(members.begin(), members.end());
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return images[a].size > images[b].size; });
    std::vector<std::int64_t> ids, sizes;
    for (std::size_t m : members) {
      ids.push_back(images[m].id);
      sizes.push_back(images[m].size);
    }
    repos_.duplicates.create_group(MATCH_SIMILAR, *images[s].text, ids, sizes, ids.front());
    ++report_.similar_groups;
  }
  commit();
}

void DuplicateEngine::bucket_documents() {
  // Bucket every document by (extension, normalised stem), in first-seen order. Rows are
  // built only for buckets of two or more: only those files are ever opened.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::size_t> bucket_of(documents_.size());
  std::vector<std::size_t> bucket_rows;
  std::string key;
  for (std::size_t i = 0; i < documents_.size(); ++i) {
    const db::DetectionFile& f = documents_[i];
    key = f.extension.value_or("");
    ascii_lower_in_place(key);
    key += '\0';
    key += normalized_stem(stem_of(f.name));
    auto [it, added] = index.try_emplace(key, bucket_rows.size());
    if (added) bucket_rows.push_back(0);
    ++bucket_rows[it->second];
    bucket_of[i] = it->second;
  }
  index.clear();

  std::vector<std::size_t> slot(bucket_rows.size(), SIZE_MAX);  // bucket -> asset bucket
  asset_buckets_.clear();
  for (std::size_t b = 0; b < bucket_rows.size(); ++b) {
    if (bucket_rows[b] < 2) continue;
    slot[b] = asset_buckets_.size();
    asset_buckets_.emplace_back().reserve(bucket_rows[b]);
  }
  for (std::size_t i = 0; i < documents_.size(); ++i) {
    if (slot[bucket_of[i]] == SIZE_MAX) continue;
    db::DetectionFile& f = documents_[i];
    AssetRow& row = asset_buckets_[slot[bucket_of[i]]].emplace_back();
    row.id = f.id;
    row.drive_id = f.drive_id;
    row.relative_path = std::move(f.relative_path);
    if (f.extension) row.extension = std::move(*f.extension);
    ascii_lower_in_place(row.extension);
    row.size = f.size_bytes;
    if (f.mtime && std::isfinite(*f.mtime) && std::fabs(*f.mtime) < 9e9) {
      row.mtime_ns = std::llround(*f.mtime * 1e9);
    }
    row.stored_full = std::move(f.full_hash);
    row.path = absolute_path(row.drive_id, row.relative_path);
    if (row.path) row.kind = detail::signature_kind(*row.path, row.extension);
  }
  std::vector<db::DetectionFile>().swap(documents_);
}

bool DuplicateEngine::similar_asset_stage(const DetectCancelFn& should_cancel) {
  // Fewer than two documents make no bucket of two: nothing to read.
  auto& buckets = asset_buckets_;
  for (auto& bucket : buckets) {
    for (AssetRow& r : bucket) {
      // The exact stage may have stored a full hash since the documents were read.
      auto known = byte_hashes_.find(r.id);
      if (known != byte_hashes_.end()) r.stored_full = known->second;
    }
  }
  recall_signatures();
  for (std::size_t first = 0; first < buckets.size();) {
    if (should_cancel && should_cancel()) return false;
    std::size_t end = first;
    std::size_t rows = 0;
    do {
      rows += buckets[end++].size();
    } while (end < buckets.size() && rows + buckets[end].size() <= ASSET_BATCH_ROWS);
    std::vector<std::vector<AssetRow>*> batch;
    for (std::size_t k = first; k < end; ++k) batch.push_back(&buckets[k]);
    sign_assets(batch);
    remember_signatures(batch);

    for (std::size_t k = first; k < end; ++k) {
      if (k > first && should_cancel && should_cancel()) {
        commit();
        return false;
      }
      finish_asset_bucket(buckets[k]);
      std::vector<AssetRow>().swap(buckets[k]);
    }
    commit_now_and_then();
    first = end;
  }
  commit();
  return true;
}

void DuplicateEngine::recall_signatures() {
  // One read of the whole cache beats a lookup per row: most rows are wanted.
  std::unordered_map<std::int64_t, AssetRow*> rows;
  for (auto& bucket : asset_buckets_) {
    for (AssetRow& r : bucket) {
      if (r.kind != detail::SignatureKind::kNone) rows.emplace(r.id, &r);
    }
  }
  if (rows.empty()) return;
  repos_.signatures.for_each([&](db::CachedSignature&& e) {
    auto it = rows.find(e.file_id);
    if (it == rows.end()) return;
    AssetRow& r = *it->second;
    if (r.mtime_ns && e.size_bytes == r.size && e.mtime_ns == *r.mtime_ns) {
      r.recalled = std::move(e);
    }
  });
  for (auto& [id, row] : rows) {
    AssetRow& r = *row;
    if (r.kind == detail::SignatureKind::kOoxml) {
      if (r.recalled && (r.recalled->signature || r.recalled->no_signature)) {
        r.known = true;
        r.known_from_cache = true;
        r.known_signature = r.recalled->signature;  // none for a damaged archive
      }
      continue;
    }
    // A text: from the cache, else from the exact stage's read of it.
    if (r.recalled && r.recalled->fingerprint) {
      r.skeleton = *r.recalled->fingerprint;
      r.content_sha = r.recalled->content_sha.value_or("");
      r.known_signature = r.recalled->signature;
      r.known_from_cache = true;
    } else if (auto f = text_facts_.find(r.id); f != text_facts_.end()) {
      r.skeleton = f->second.skeleton;
      r.content_sha = f->second.content_sha;
    } else {
      continue;
    }
    if (r.stored_full) {
      r.hash = *r.stored_full;
    } else if (!r.content_sha.empty()) {
      r.hash = r.content_sha;
      r.new_hash = true;
    } else {
      r.known_signature.reset();
      continue;  // no hash to take: read it after all
    }
    r.known = true;
    r.is_text = true;
  }
}

void DuplicateEngine::remember_signatures(std::vector<std::vector<AssetRow>*>& batch) {
  for (auto* bucket : batch) {
    for (const AssetRow& r : *bucket) {
      if (!r.mtime_ns) continue;
      db::CachedSignature e;
      e.file_id = r.id;
      e.size_bytes = r.size;
      e.mtime_ns = *r.mtime_ns;
      if (r.kind == detail::SignatureKind::kText && r.is_text) {
        e.fingerprint = r.skeleton;
        if (!r.content_sha.empty()) e.content_sha = r.content_sha;
        e.signature = r.signature ? r.signature : r.known_signature;
      } else if (r.kind == detail::SignatureKind::kOoxml && r.signature) {
        e.signature = r.signature;
      } else if (r.kind == detail::SignatureKind::kOoxml && (r.damaged || r.known)) {
        e.no_signature = true;  // read, and not an intact archive
      } else {
        continue;  // nothing learnt (a failed read is not worth remembering)
      }
      if (!r.recalled || !(*r.recalled == e)) pending_signatures_.push_back(std::move(e));
    }
  }
}

// Reads and signs the rows of a batch of name buckets on the read pool, each file read
// once where possible. A text is first reduced to its fingerprint (and, when the row has no
// full hash, its SHA-256). Only texts whose fingerprint another text of the bucket shares
// can share a signature; of those, a set of byte-identical copies with one full hash would
// be skipped anyway, and the rest are normalised in full, once per distinct content.
// Results are those of signing every row; only work that cannot change them is left out.
void DuplicateEngine::sign_assets(std::vector<std::vector<AssetRow>*>& batch) {
  const HashSettings hs = settings_.hashing;
  std::vector<AssetRow*> rows;
  for (auto* bucket : batch) {
    for (AssetRow& r : *bucket) rows.push_back(&r);
  }
  pool_->for_each(rows.size(), [&](std::size_t i) {
    AssetRow& row = *rows[i];
    if (!row.path) return;  // a missing file has no signature: no separate existence test
    if (row.known_from_cache) {
      // What an earlier run learnt of the file holds only while it is there.
      std::error_code ec;
      if (!std::filesystem::exists(*row.path, ec)) {
        row.known = row.known_from_cache = false;
        row.is_text = false;
        row.known_signature.reset();
        return;
      }
    }
    if (row.known && row.is_text) return;  // its facts are in place
    switch (row.kind) {
      case detail::SignatureKind::kText: {
        std::optional<std::string> bytes = detail::read_capped(*row.path);
        if (!bytes) return;
        row.is_text = true;
        row.skeleton = detail::text_skeleton(*bytes);
        if (row.stored_full) {
          row.hash = *row.stored_full;
        } else {
          // The bytes just read are the file's content: their SHA-256 is its full hash.
          row.content_sha = sha256_hex(*bytes);
          row.hash = row.content_sha;
          row.new_hash = true;
        }
        if (bytes->size() <= KEEP_TEXT_BYTES) row.content = std::move(bytes);
        return;
      }
      case detail::SignatureKind::kOoxml: {
        row.signature = row.known ? row.known_signature : detail::ooxml_signature(*row.path);
        if (!row.signature) {
          // Damaged for good (as long as its size and time stay), or only unreadable now?
          if (!row.known) row.damaged = readable(*row.path);
          return;
        }
        if (row.stored_full) {
          row.hash = *row.stored_full;
        } else if (auto full = guarded_hashes(*row.path, HashWant::kFull, hs).full) {
          row.hash = std::move(*full);
          row.new_hash = true;
        }
        return;
      }
      case detail::SignatureKind::kNone:
        return;
    }
  });

  // Texts whose fingerprint is shared need their content's SHA-256 (the stored full hash
  // may be stale): from the bytes kept, or from a second read of a large text.
  std::vector<std::unordered_map<std::uint64_t, int>> skeletons(batch.size());
  std::vector<AssetRow*> shared;
  for (std::size_t b = 0; b < batch.size(); ++b) {
    for (AssetRow& r : *batch[b]) {
      if (r.is_text) ++skeletons[b][r.skeleton];
    }
    for (AssetRow& r : *batch[b]) {
      if (r.is_text && skeletons[b][r.skeleton] >= 2 && r.content_sha.empty()) shared.push_back(&r);
    }
  }
  pool_->for_each(shared.size(), [&](std::size_t i) {
    AssetRow& row = *shared[i];
    if (!row.content) row.content = detail::read_capped(*row.path);
    if (row.content) {
      row.content_sha = sha256_hex(*row.content);
    } else {
      row.is_text = false;  // gone since the first read: no signature after all
    }
  });

  std::vector<AssetRow*> full_text;
  for (std::size_t b = 0; b < batch.size(); ++b) {
    auto* bucket = batch[b];
    // Rows of one fingerprint all hold the same signature only if it is one content; when
    // they also carry one full hash, that signature group would be skipped as byte-identical
    // copies, so its text need not be worked out.
    std::unordered_map<std::uint64_t, std::vector<AssetRow*>> same;
    for (AssetRow& r : *bucket) {
      if (r.is_text && skeletons[b][r.skeleton] >= 2) same[r.skeleton].push_back(&r);
    }
    for (AssetRow& r : *bucket) {
      if (!r.is_text) continue;
      bool alone = skeletons[b][r.skeleton] < 2;
      if (!alone) {
        const auto& rows_of = same[r.skeleton];
        alone = std::all_of(rows_of.begin(), rows_of.end(), [&](const AssetRow* o) {
          return o->content_sha == r.content_sha && o->hash == r.hash;
        });
      }
      if (alone) {
        r.signed_alone = true;
        r.content.reset();
      } else {
        full_text.push_back(&r);
      }
    }
  }
  std::mutex mu;
  std::unordered_map<std::string, std::string> by_content;  // content SHA-256 -> signature
  pool_->for_each(full_text.size(), [&](std::size_t i) {
    AssetRow& row = *full_text[i];
    if (row.known_signature) {  // remembered for this very size and time
      std::lock_guard lock(mu);
      row.signature = *row.known_signature;
      by_content.try_emplace(row.content_sha, *row.known_signature);
      row.content.reset();
      return;
    }
    {
      std::lock_guard lock(mu);
      auto it = by_content.find(row.content_sha);
      if (it != by_content.end()) {
        row.signature = it->second;
        row.content.reset();
        return;
      }
    }
    std::optional<std::string> bytes = std::move(row.content);
    row.content.reset();
    if (!bytes) bytes = detail::read_capped(*row.path);
    if (!bytes) return;  // gone since the first read
    std::string sig = detail::text_signature(*bytes);
    std::lock_guard lock(mu);
    row.signature = by_content.try_emplace(row.content_sha, std::move(sig)).first->second;
  });
}

void DuplicateEngine::finish_asset_bucket(std::vector<AssetRow>& bucket) {
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::vector<AssetRow*>> groups;
  for (AssetRow& row : bucket) {
    if (!row.signature && !row.signed_alone) {
      // Of the rows without a signature, only those of a kind that has none and archives
      // found damaged would stay without one next time; the others could not be read now.
      const bool settled = row.kind == detail::SignatureKind::kNone ||
                           (row.kind == detail::SignatureKind::kOoxml && (row.damaged || row.known));
      if (!settled) incomplete_ = true;
      continue;
    }
    if (row.hash.empty()) incomplete_ = true;  // takes part, but the hash may come next time
    if (row.new_hash) write_hashes(row.id, std::nullopt, row.hash);
    if (row.signed_alone) continue;  // no other row can share its signature
    auto [it, added] = index.try_emplace(*row.signature, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&row);
  }
  for (auto& group : groups) {
    if (group.size() < 2) continue;
    // Byte-identical copies (all one SHA-256, or all unreadable) are the exact tier's.
    const bool one_hash = std::all_of(group.begin(), group.end(),
                                      [&](const AssetRow* r) { return r->hash == group[0]->hash; });
    if (one_hash) continue;
    std::sort(group.begin(), group.end(), [](const AssetRow* a, const AssetRow* b) {
      const std::size_t la = char_length(a->relative_path);
      const std::size_t lb = char_length(b->relative_path);
      return la != lb ? la < lb : a->id < b->id;
    });
    std::vector<std::int64_t> ids, sizes;
    for (const AssetRow* r : group) {
      ids.push_back(r->id);
      sizes.push_back(r->size);
    }
    repos_.duplicates.create_group(MATCH_SIMILAR_ASSET, *group[0]->signature, ids, sizes,
                                   ids.front());
    ++report_.similar_asset_groups;
  }
}

}  // namespace pilvar::duplicates

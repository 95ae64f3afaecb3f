// Duplicate detection: finds copies of the same content across the inventory and records
// them as duplicate groups, replacing the groups of the previous run. Three tiers:
//   exact          byte-identical copies (equal size, quick hash and SHA-256);
//   similar        visually similar images (perceptual hashes within a Hamming distance);
//   similar_asset  content-equivalent documents that are not byte-identical (equal content
//                  signature, at least two different SHA-256 values).
// The engine only reads the user's files; acting on groups belongs to the actions module.
//
// Work escalates from cheap to expensive: one pass over the inventory finds the sizes that
// occur twice, a quick hash only for files of such a size, a SHA-256 only for quick-hash
// collisions, a content signature only for documents whose extension and normalised name
// collide. Stored hashes are reused as they stand and new ones are stored; what a document
// read taught (its signature, or its text fingerprint and content hash) is remembered for
// the row's size and modification time, like the hashes. So a repeated run over unchanged
// rows opens no file; and when nothing the last complete run read has changed at all (the
// inventory columns detection reads, the stored groups, the scope and the threshold, as
// recorded by db::DetectionRunRepository), the run keeps the stored groups as they are,
// since working them out again would give exactly those. Hash reads run on the I/O
// time-out guard's threads, several files per hand-off and each file under its own
// deadline; documents are read on a small bounded pool. All database work stays on the
// calling thread, which commits at most every COMMIT_INTERVAL (two seconds) while a stage
// runs and once at the end of each stage.
//
// Failure: a file that cannot be hashed, read or signed is left out of the tier that needed
// it. Cancellation stops the exact stage before its next size and the similar_asset stage
// before its next name bucket; the similar stage always completes; what was recorded is
// committed and the live totals are reported. Any other error propagates; groups committed
// before it remain.
// Thread-safety: one engine serves one run at a time, on the thread that owns the bundle's
// connection; callbacks run on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/duplicates/file_hashes.h"

namespace pilvar::duplicates {

inline constexpr const char* MATCH_EXACT = "exact";
inline constexpr const char* MATCH_SIMILAR = "similar";
inline constexpr const char* MATCH_SIMILAR_ASSET = "similar_asset";

// Counters of one run.
struct DuplicateReport {
  std::int64_t exact_groups = 0;
  std::int64_t similar_groups = 0;
  std::int64_t similar_asset_groups = 0;
  std::int64_t reclaimable_bytes = 0;  // live total over all tiers after the run
  std::int64_t files_hashed = 0;       // same-size candidates that had or obtained a quick hash
  // Candidates that were read but gave no hash (timed out, unreadable, vanished, not a
  // regular file): left out of the exact tier this time.
  std::int64_t files_unread = 0;
  bool operator==(const DuplicateReport&) const = default;
};

// The settings detection reads, plus how many file reads may be in flight at once.
struct DetectionSettings {
  HashSettings hashing;
  std::int64_t perceptual_threshold = 10;
  unsigned read_threads = 0;  // 0: min(hardware threads, 4)
  // Keep the stored groups when nothing a complete earlier run read has changed since
  // (off: every run works the groups out anew, as tests of the stages want).
  bool keep_unchanged_groups = true;

  static DetectionSettings from(const SettingsData& s);
};

// (phase, done, total): "exact" after the 1st, 11th, 21st, ... size, then "done".
using DetectProgressFn = std::function<void(const std::string&, std::int64_t, std::int64_t)>;
// True when the run is to stop; may block while the job is paused.
using DetectCancelFn = std::function<bool()>;

class WorkPool;

class DuplicateEngine {
 public:
  DuplicateEngine(db::RepositoryBundle& repos, const SettingsData& settings);
  DuplicateEngine(db::RepositoryBundle& repos, DetectionSettings settings);
  ~DuplicateEngine();
  DuplicateEngine(const DuplicateEngine&) = delete;
  DuplicateEngine& operator=(const DuplicateEngine&) = delete;

  // One run over the files of `drive_ids` (empty: every drive). Groups are formed only
  // from copies inside the scope; every stored group of any tier and scope is replaced
  // (or, when nothing has changed since the last complete run with this scope, kept).
  DuplicateReport detect(const std::vector<std::int64_t>& drive_ids = {},
                         const DetectProgressFn& on_progress = {},
                         const DetectCancelFn& should_cancel = {});

 private:
  // What reading a text tells the similar_asset stage: its fingerprint (see
  // detail::text_skeleton) and the SHA-256 of the bytes read.
  struct TextFacts {
    std::uint64_t skeleton = 0;
    std::string content_sha;
  };
  struct Candidate;
  struct AssetRow;

  // What the stored groups depend on besides the inventory: the scope and the threshold.
  std::string run_key(const std::vector<std::int64_t>& scope) const;
  // When the last complete run had this key, nothing it read has changed since and the
  // documents it grouped are all still there, it would find the stored groups again: keeps
  // them, fills the report and returns true.
  bool keep_last_run(const std::string& key, const std::vector<std::int64_t>& scope,
                     const DetectProgressFn& on_progress, const DetectCancelFn& should_cancel);
  // Records this run for the next, when it ran to the end and every file it needed was read.
  void remember_run(const std::string& key);
  // The end of every run, kept or worked out: the live reclaimable total, the closing log
  // line and the "done" progress call.
  void finish_run(std::int64_t total_sizes, const DetectProgressFn& on_progress);

  // One pass over the inventory: the candidate sizes (logged) with their files, and every
  // document for the similar_asset stage.
  void load(const std::vector<std::int64_t>& scope);
  // Each returns false when it was left early through cancellation.
  bool exact_stage(const DetectProgressFn& on_progress, const DetectCancelFn& should_cancel);
  void hash_batch(std::vector<std::span<Candidate>>& sizes);
  void finish_size(std::span<Candidate> files);
  void record_exact_group(std::vector<Candidate*>& bucket, const std::string& sha);
  void similar_stage(const std::vector<std::int64_t>& scope);
  // Buckets the documents by (extension, normalised stem); runs on a helper thread beside
  // the exact stage, touching only the documents, the buckets and the drive cache (read).
  void bucket_documents();
  bool similar_asset_stage(const DetectCancelFn& should_cancel);
  // Fills rows from the signature cache where it still holds; writes back what changed.
  void recall_signatures();
  void remember_signatures(std::vector<std::vector<AssetRow>*>& batch);
  void sign_assets(std::vector<std::vector<AssetRow>*>& batch);
  void finish_asset_bucket(std::vector<AssetRow>& rows);

  // Hash write-backs and what the signature cache is to learn wait in buffers and reach the
  // database at the next commit in id order, which touches each table page once instead of
  // at random.
  void write_hashes(std::int64_t file_id, const std::optional<std::string>& quick,
                    const std::optional<std::string>& full);
  void flush_writes();
  void commit();
  // Commits when the last commit is COMMIT_INTERVAL old (stages commit at their end). The
  // buffered writes go along only when WRITE_ROWS of them wait or the last write-back is
  // WRITE_INTERVAL old: on a large inventory the hashes of a few seconds are spread over
  // most of the table's pages, and each write-back copies those pages into the log.
  void commit_now_and_then();
  const db::Drive* drive(std::int64_t drive_id);
  const std::optional<std::string>& path_of(Candidate& c);
  // Mount path joined with the relative path ("." is the mount path itself); nullopt when
  // the drive is missing or has no mount path.
  std::optional<std::string> absolute_path(std::int64_t drive_id, const std::string& relative);

  db::RepositoryBundle& repos_;
  DetectionSettings settings_;
  static constexpr std::chrono::milliseconds COMMIT_INTERVAL{2000};
  static constexpr std::size_t WRITE_ROWS = 100000;
  static constexpr std::chrono::milliseconds WRITE_INTERVAL{30000};

  std::unique_ptr<WorkPool> pool_;
  std::chrono::steady_clock::time_point last_commit_;
  std::chrono::steady_clock::time_point last_write_;
  DuplicateReport report_;
  // Set when a file a stage needed could not be read or hashed this time: such a run is not
  // worth keeping, since the next one may read more.
  bool incomplete_ = false;
  // Per run: file id -> SHA-256 of every file hashed in the exact stage, and the drives.
  std::unordered_map<std::int64_t, std::string> byte_hashes_;
  std::unordered_map<std::int64_t, std::optional<db::Drive>> drives_;
  // Per run, from load(): the candidate sizes in the order the store gave them, every
  // candidate file in one array (sorted by size, then ascending id), the files of each size
  // as a slice of it (handed to the exact stage batch by batch), and the documents of a type
  // that has a content signature.
  std::vector<std::int64_t> sizes_;
  std::vector<Candidate> candidates_;
  std::vector<std::span<Candidate>> by_size_;
  std::vector<db::DetectionFile> documents_;
  // Name buckets of the similar_asset stage with at least two documents, first-seen order;
  // the text facts the exact stage gathered, by id.
  std::vector<std::vector<AssetRow>> asset_buckets_;
  std::unordered_map<std::int64_t, TextFacts> text_facts_;
  struct HashWrite {
    std::int64_t id;
    std::optional<std::string> quick, full;
  };
  std::vector<HashWrite> pending_writes_;
  std::vector<db::CachedSignature> pending_signatures_;
};

}  // namespace pilvar::duplicates

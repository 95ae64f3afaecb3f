// The Master Library builder: copies present inventory files into one library folder,
// deduplicated by content (when the library's dedupe is on), filed by the library's folder
// strategy, named predictably, optionally with a JSON provenance sidecar, and indexed in
// `library_items` so that a repeated build skips what the library already holds. The
// originals are only ever read.
//
// Safety: every copy is verified and published without replace (LibraryIo); a name that is
// taken is reused only when it holds the same content and no item of the library points at
// it; files inside any library folder are never candidates; a library folder whose drive is
// gone is refused instead of being recreated elsewhere; a build that needs more bytes than
// the disk has free refuses before copying, and a disk that fills up stops the build with
// what was copied indexed. Index rows are committed every few seconds and at the end (after
// the file system is flushed), so a crash costs at most those seconds of re-checking, and
// the copies published since are recognised by their content at the next build; temporary
// copies a killed build left are removed when the next job on the library starts.
//
// Speed: candidates are copied in batches (a few dozen files, or a few MiB) through one
// guarded call each, reading every source once (its hash is taken on the way, and a
// duplicate found so is dropped before publication); a file whose stored hash the library
// holds is only looked at (a stat), and copied in the next batch if it changed since. A
// batch stops before a file whose stored hash an earlier file of the batch is about to
// bring, so duplicates and names are decided in candidate order as one by one. Nothing is
// flushed or committed while nothing new was indexed. Candidates are read as lean records
// (id, drive, path, size, mtime, hash); a file the library holds is skipped from its id
// alone, and names, categories and capture times are read only for the files a batch copies,
// so a build with nothing new costs little more than reading those records.
//
// Failures: refusals (offline, no space) throw LibraryError; per-file failures are counted.
// Thread-safety: one builder per thread, on the thread that owns the repositories.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pilvar/config/settings.h"
#include "pilvar/database/repositories/bundle.h"
#include "pilvar/library/library_io.h"
#include "pilvar/library/naming.h"

namespace pilvar::library {

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
using CancelFn = std::function<bool()>;

// A refusal a user must read: offline library, not enough space, nested libraries.
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_MESSAGES = 5;
inline constexpr double INDEX_COMMIT_SECONDS = 3.0;
inline constexpr std::size_t BATCH_FILES = 64;    // files copied per batch
inline constexpr std::size_t BATCH_LOOKS = 1024;  // entries per batch, counting looks (a stat)
inline constexpr std::int64_t BATCH_BYTES = std::int64_t{16} << 20;

struct LibraryPlan {
  std::string strategy;
  std::int64_t total_candidates = 0;
  std::int64_t to_copy = 0;
  std::int64_t already_present = 0;
  std::int64_t bytes_to_copy = 0;
};

struct LibraryResult {
  std::int64_t copied = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t cloud_skipped = 0;
  std::int64_t bytes_copied = 0;
  std::vector<std::string> messages;
  bool disk_full = false;  // stopped early: the library's disk is full
};

struct BuildScope {
  std::vector<std::int64_t> drive_ids;   // empty: all locations
  std::vector<std::string> categories;   // empty: all categories
};

// "{label} is offline — reconnect its drive and try again."
std::string offline_message(const std::string& label);

// The library folder ready for writing: an existing folder is used; a missing one is created
// only as the last folder under an existing parent, and only while the library holds no item
// (a library with copies whose folder is gone is on a drive that is not connected). Throws
// LibraryError with the offline message otherwise.
void prepare_library_folder(const std::filesystem::path& dir, bool has_items, LibraryIo& io);

class MasterLibraryBuilder {
 public:
  // `library_folders`: every library folder known (this one is added), whose files are never
  // candidates. An absent strategy takes the settings' library_folder_strategy.
  MasterLibraryBuilder(db::RepositoryBundle& repos, const SettingsData& settings,
                       std::filesystem::path library_dir, std::optional<std::int64_t> library_id,
                       std::optional<std::string> strategy, bool dedupe, LibraryIo& io,
                       std::vector<std::filesystem::path> library_folders = {});

  // The estimate: reads the inventory and the index only.
  LibraryPlan plan(const BuildScope& scope = {});
  LibraryResult build(const BuildScope& scope = {}, const ProgressFn& on_progress = {},
                      const CancelFn& should_cancel = {});

  const std::string& strategy() const { return strategy_; }
  const std::filesystem::path& library_dir() const { return dir_; }

  // Where an item goes: the folder, and the name parts for candidate_name().
  std::filesystem::path target_folder_of(const ItemFacts& item) const;

  // Free-space probe (tests replace it): bytes available at the path, or nullopt.
  std::function<std::optional<std::int64_t>(const std::filesystem::path&)> free_space;
  // Seconds between index commits during a build (tests set 0: after every batch).
  double commit_seconds = INDEX_COMMIT_SECONDS;

 private:
  // Where a candidate's drive is: its mount path (absent: the drive has none) and label.
  struct Location {
    std::optional<std::string> mount_path;
    std::string label;
  };
  struct Candidate;
  struct Run;
  struct BatchEntry {
    std::size_t row;  // index into the candidates
    bool probe;       // only look whether the file is still the one its stored hash describes
  };
  // The candidates in id order; `sources` (ascending) are the files the library holds.
  std::vector<Candidate> load_candidates(const BuildScope& scope, const std::vector<std::int64_t>& sources);
  LibraryPlan estimate(const std::vector<Candidate>& rows, const std::unordered_set<std::string>& hashes);
  bool inside_a_library(const Candidate& c);
  static std::filesystem::path source_path(const Candidate& c);
  void copy_batch(Run& run, const std::vector<BatchEntry>& batch);

  db::RepositoryBundle& repos_;
  const SettingsData& settings_;
  std::filesystem::path dir_;
  std::optional<std::int64_t> library_id_;
  std::string strategy_;
  bool dedupe_;
  LibraryIo& io_;
  std::vector<std::filesystem::path> library_folders_;
  // Per mount path: whether it lies in a library, and the library folders below it.
  std::unordered_map<std::string, std::pair<bool, std::vector<std::filesystem::path>>> mounts_;
  std::deque<Location> locations_;  // one per drive met (stable addresses)
  std::int64_t now_;
};

// Publishes the temporary copy `temp` in `folder` under the first free candidate name for
// `hash`; a taken name is reused (the temp discarded) only when it holds the same content
// and is not in `indexed`. `reused` says which happened. Tries a bounded number of names; on
// any failure the temp is discarded.
std::error_code place_copy(LibraryIo& io, const std::filesystem::path& temp,
                           const std::filesystem::path& folder, const NameParts& parts,
                           const std::string& hash, const std::unordered_set<std::string>& indexed,
                           std::filesystem::path& placed, bool& reused);

// The provenance sidecar text (two-space indent, ASCII only, no final newline).
std::string sidecar_text(const ItemFacts& item, const std::string& mount, const std::string& hash,
                         const std::string& archived_at);

}  // namespace pilvar::library

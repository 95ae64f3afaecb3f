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
// what was copied indexed. Index rows are committed every few seconds and at the end, so a
// crash costs at most those seconds of re-checking, and the copies published since are
// recognised by their content at the next build.
//
// Failures: refusals (offline, no space) throw LibraryError; per-file failures are counted.
// Thread-safety: one builder per thread, on the thread that owns the repositories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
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

 private:
  struct Candidate;
  std::vector<Candidate> load_candidates(const BuildScope& scope);
  bool inside_a_library(const std::filesystem::path& p) const;

  db::RepositoryBundle& repos_;
  const SettingsData& settings_;
  std::filesystem::path dir_;
  std::optional<std::int64_t> library_id_;
  std::string strategy_;
  bool dedupe_;
  LibraryIo& io_;
  std::vector<std::filesystem::path> library_folders_;
  std::int64_t now_;
};

// Places `src` into `folder` under the first free candidate name for `hash`, copying it
// verified; a taken name is reused (nothing copied) only when it holds the same content and
// is not in `indexed`. `reused` says which happened. Tries a bounded number of names.
std::error_code place_copy(LibraryIo& io, const std::filesystem::path& src,
                           const std::filesystem::path& folder, const NameParts& parts,
                           const std::string& hash, const std::unordered_set<std::string>& indexed,
                           std::filesystem::path& placed, bool& reused);

// The provenance sidecar text (two-space indent, ASCII only, no final newline).
std::string sidecar_text(const ItemFacts& item, const std::string& mount, const std::string& hash,
                         const std::string& archived_at);

}  // namespace pilvar::library

// Every query over the `files` table, the largest table of the inventory (millions of
// rows): recording what a scan saw, single-row state changes, the candidate sets the
// engines work through, and the statistics and browsing pages of the UI.
//
// Unless an operation says otherwise it considers present files only. A drive-id list,
// when not empty, restricts rows to those drives; empty means all drives. Operations that
// can reach millions of rows stream to a callback (return false from it to stop) so that
// memory stays bounded; the vector forms are for callers that know their sets are small.
//
// Commits: mark_absent_after and mark_absent_among commit (including the caller's earlier
// writes); every other
// write leaves its changes in the connection's open transaction for the caller to commit.
// Failures: database errors (locked after the busy wait, constraint violations) propagate.
// Thread-safety: use on the thread that owns the Database, like the connection itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilvar/database/database.h"
#include "pilvar/database/models.h"
#include "pilvar/database/repositories/signature_map.h"

namespace pilvar::db {

using IdList = std::vector<std::int64_t>;

// One file as the scanner saw it, for bulk_insert.
struct FileRow {
  std::int64_t drive_id = 0;
  std::optional<std::int64_t> folder_id{};
  std::string relative_path{};
  std::string name{};
  std::optional<std::string> extension{};
  std::optional<std::string> category{};
  std::int64_t size_bytes = 0;
  std::optional<double> mtime{};
  std::optional<double> ctime{};
  std::optional<std::int64_t> inode{};
  std::optional<std::int64_t> scan_id{};
  // A hint, never a condition: no row held this path when the caller last looked (a scan
  // whose prior signatures lack the path). It picks the cheaper statement; the result is
  // the same either way.
  bool believed_new = false;
};

// A file that reconciliation has just copied onto a drive, for record_copy.
struct CopiedFile {
  std::int64_t drive_id = 0;
  std::string relative_path{};
  std::string name{};
  std::optional<std::string> extension{};
  std::optional<std::string> category{};
  std::int64_t size_bytes = 0;
  std::optional<double> mtime{};
  std::optional<double> ctime{};
  std::optional<std::int64_t> inode{};
};

// Keys `id`, `name`, `relative_path`, `size_bytes` (mark_absent_*, added_in_scan).
struct FileBrief {
  std::int64_t id = 0;
  std::string name{};
  std::string relative_path{};
  std::int64_t size_bytes = 0;
  bool operator==(const FileBrief&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FileBrief& v);

// One file of non_media_files.
struct NonMediaFile {
  std::int64_t id = 0;
  std::string name{};
  std::string relative_path{};
  std::optional<std::string> extension{};
  std::int64_t size_bytes = 0;
  std::optional<std::string> full_hash{};
  std::optional<std::string> mount_path{};
};

// One present file as duplicate detection reads it (detection_files).
struct DetectionFile {
  std::int64_t id = 0;
  std::int64_t drive_id = 0;
  std::string name{};
  std::string relative_path{};
  std::optional<std::string> extension{};
  std::optional<std::string> category{};
  std::int64_t size_bytes = 0;
  std::optional<double> mtime{};
  std::optional<std::int64_t> inode{};
  std::optional<std::string> quick_hash{};
  std::optional<std::string> full_hash{};
};

// One present file as content matching reads it (content_keys): what a size-then-hash
// comparison needs, without the columns it never looks at.
struct ContentKey {
  std::int64_t id = 0;
  std::int64_t drive_id = 0;
  std::int64_t size_bytes = 0;
  std::string relative_path{};
  std::optional<std::string> full_hash{};
};

// Keys `size_bytes`, `n` (iter_candidates_by_size).
struct SizeCount {
  std::int64_t size_bytes = 0;
  std::int64_t n = 0;
  bool operator==(const SizeCount&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SizeCount& v);

// Filters shared by query and count, combined with AND on top of "present".
struct FileFilters {
  // Only these ids; an empty list matches nothing. Absent: no restriction.
  std::optional<IdList> file_ids{};
  // `media` (image, video, audio), `assets` (any other non-null category) or one category.
  // Absent or empty: no restriction.
  std::optional<std::string> category{};
  // When not empty, only these drives; takes precedence over drive_id.
  IdList drive_ids{};
  std::optional<std::int64_t> drive_id{};
  // Only files whose last_seen_scan_id is this scan.
  std::optional<std::int64_t> scan_id{};
  // Names containing the text, as SQL LIKE '%text%': ASCII case-insensitive, and a % or _
  // typed by the user acts as a wildcard. Absent or empty: no restriction.
  std::optional<std::string> search{};
};

template <class T>
using Sink = std::function<bool(const T&)>;  // return false to stop the stream

// --- library builder reads ---------------------------------------------------------------

// One present file as the library builder first reads it (library_candidates): what it needs
// to decide whether the file is new to a library, and to find it.
struct LibraryCandidate {
  std::int64_t id = 0;
  std::int64_t drive_id = 0;
  std::int64_t size_bytes = 0;
  std::optional<double> mtime{};
  std::string relative_path{};
  std::optional<std::string> full_hash{};
};

// What naming and filing read of a file the builder copies (library_facts).
struct LibraryFileFacts {
  std::int64_t id = 0;
  std::string name{};
  std::string extension{};                // empty when null
  std::string category{};                 // empty when null
  std::optional<std::string> taken_at{};  // media capture time, when analysed
};

class FileRepository {
 public:
  static constexpr std::int64_t QUERY_LIMIT = 1000;
  static constexpr std::size_t LIBRARY_PAGE = 1000;

  explicit FileRepository(Database& db) : db_(db) {}

  // --- recording the inventory -----------------------------------------------------------

  // relative_path -> (id, mtime, size_bytes) of every row of the drive, present or absent.
  SignatureMap existing_signatures(std::int64_t drive_id);
  // Upserts each row (see the .cpp for the conflict rules: hashes are cleared exactly when
  // size or mtime changed). No commit.
  void bulk_insert(const std::vector<FileRow>& rows);
  // last_seen_scan_id = scan and is_present = 1 for each id. No commit.
  void touch_seen(const IdList& file_ids, std::int64_t scan_id);
  // The same, for a caller that knows every id was present when it last looked
  // (`all_present`): then is_present is not rechecked row by row. A wrong hint can only
  // leave a row absent that touch_seen would have brought back.
  void touch_seen(const IdList& file_ids, std::int64_t scan_id, bool all_present);
  // Flags present rows of the drive not seen by the scan as absent, restricted to the
  // scope prefixes (each path equal to a prefix or below it) unless the list is absent,
  // empty, or holds "." or "". Commits. Returns the flagged rows.
  std::vector<FileBrief> mark_absent_after(
      std::int64_t drive_id, std::int64_t scan_id,
      const std::optional<std::vector<std::string>>& scope_prefixes = std::nullopt);
  // mark_absent_after restricted to the given ids: the same test, scope and rows (in id
  // order), for a caller that already knows which rows it did not see, so the drive's rows
  // are not all read back. Rows outside `candidates` are left alone. Commits.
  std::vector<FileBrief> mark_absent_among(
      std::int64_t drive_id, std::int64_t scan_id,
      const std::optional<std::vector<std::string>>& scope_prefixes, IdList candidates);
  // Rows of the drive first recorded by the scan (present or not).
  std::vector<FileBrief> added_in_scan(std::int64_t drive_id, std::int64_t scan_id);

  // --- single rows and state changes (no commit) -----------------------------------------

  std::optional<FileRecord> get(std::int64_t file_id);  // present or not
  // Each given hash replaces the stored one; nullopt leaves it.
  void set_hashes(std::int64_t file_id, const std::optional<std::string>& quick_hash,
                  const std::optional<std::string>& full_hash);
  void mark_gone(std::int64_t file_id);
  void mark_present(std::int64_t file_id);
  // hash_verified_at = the given time, or now.
  void set_verified(std::int64_t file_id, const std::optional<std::string>& at = std::nullopt);
  // Records a file copied onto a drive so it shows without a rescan, stamped with the
  // drive's last scan. Returns the row id.
  std::int64_t record_copy(const CopiedFile& file);

  // --- candidate sets for the engines ----------------------------------------------------

  // Each size shared by more than one present file of at least min_size, ascending.
  void iter_candidates_by_size(std::int64_t min_size, const IdList& drive_ids,
                               const Sink<SizeCount>& fn);
  std::vector<FileRecord> files_with_size(std::int64_t size, const IdList& drive_ids = {});
  // Every present file of the drives, ascending id; nothing when no ids are given.
  void present_for_drives(const IdList& drive_ids, const Sink<FileRecord>& fn);
  std::vector<FileRecord> present_for_drives(const IdList& drive_ids);
  // The same files and order as present_for_drives, reduced to the columns of a content
  // match. fn may move from the row it is given.
  void content_keys(const IdList& drive_ids, const std::function<bool(ContentKey&)>& fn);
  // The rows of the given ids (present or not), ascending id; unknown ids are left out.
  void records_by_ids(const IdList& file_ids, const Sink<FileRecord>& fn);
  // Present files of a non-null category outside the media categories, size above 0. Keys
  // `file_id`, `name`, `relative_path`, `extension`, `size_bytes`, `full_hash`, `mount_path`.
  void non_media_present(const IdList& drive_ids, const Sink<Row>& fn);
  // The same files and order as typed records, for callers that read every one of them.
  void non_media_files(const IdList& drive_ids, const Sink<NonMediaFile>& fn);
  // Every present file of at least one byte on the drives (all drives when none are given),
  // ascending id: what files_with_size and non_media_files return, for all sizes and
  // categories in one pass over the table. fn may move from the row it is given.
  void detection_files(const IdList& drive_ids, const std::function<bool(DetectionFile&)>& fn);
  // The highest file id in the table (0 when it is empty): a bound on how many rows a
  // pass over the table can meet.
  std::int64_t max_id();
  std::vector<Row> non_media_present(const IdList& drive_ids = {});
  // Keys `file_id`, `name`, `relative_path`, `mtime`, `size_bytes`, `full_hash`,
  // `drive_label`, `mount_path`, `drive_id`; never verified first, then least recently verified.
  void present_for_integrity(const IdList& drive_ids, const Sink<Row>& fn);
  std::vector<Row> present_for_integrity(const IdList& drive_ids = {});
  // Present files with both full_hash and hash_verified_at.
  std::int64_t baseline_count();
  // Present images without a media row, or whose row has a perceptual hash but no grey
  // picture beside it (analysed before pictures were kept), ascending id, at most `limit`.
  std::vector<FileRecord> media_needing_metadata(std::int64_t limit = 5000);
  // Present files (of the categories, when given), ascending id, read LIBRARY_PAGE rows at
  // a time. Keys `file_id`, `relative_path`, `name`, `extension`, `category`, `size_bytes`,
  // `mtime`, `full_hash`, `quick_hash`, `mount_path`, `drive_label`, `taken_at`.
  void iter_for_library(const IdList& drive_ids, const std::vector<std::string>& categories,
                        const Sink<Row>& fn);
  // The present files among the ids, ascending id. Keys `file_id`, `drive_id`,
  // `relative_path`, `name`, `extension`, `category`, `size_bytes`, `mtime`, `ctime`,
  // `full_hash`, `drive_label`, `mount_path`.
  std::vector<Row> for_action(const IdList& file_ids);

  // --- statistics and browsing -----------------------------------------------------------

  Row totals();  // `files`, `bytes`
  // `category` (may be null), `n`, `bytes`; largest bytes first.
  std::vector<Row> category_breakdown(std::optional<std::int64_t> drive_id = std::nullopt);
  // `name`, `relative_path`, `size_bytes`, `category`, `drive_label`, `mount_path`.
  std::vector<Row> top_files(std::optional<std::int64_t> drive_id = std::nullopt,
                             std::int64_t limit = 15);
  // One page: `file_id`, `name`, `relative_path`, `category`, `size_bytes`, `mtime`,
  // `drive_id`, `drive_label`, `mount_path`. Sort "modified": newest mtime first; anything
  // else: largest first; ties by ascending id.
  std::vector<Row> query(const FileFilters& filters, std::string_view sort = "size",
                         std::int64_t limit = QUERY_LIMIT, std::int64_t offset = 0);
  std::int64_t count(const FileFilters& filters);

  // --- library builder reads -------------------------------------------------------------

  // The files iter_for_library lists (present, on a known drive, of the categories when
  // given), ascending id, as lean typed records. fn may move from the record it is given.
  void library_candidates(const IdList& drive_ids, const std::vector<std::string>& categories,
                          const std::function<bool(LibraryCandidate&)>& fn);
  // Name, extension, category and capture time of the files among the ids (present or not),
  // ascending id.
  std::vector<LibraryFileFacts> library_facts(const IdList& file_ids);

 private:
  Database& db_;
};

}  // namespace pilvar::db

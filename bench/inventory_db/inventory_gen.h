// Generated inventory for the database benchmark: drives, folders and file rows with
// realistic relative paths (photo, music, document, video, archive and project trees) and
// a category mix like a personal archive, produced folder by folder as a scan would.
// Deterministic: the same arguments give the same rows.
// Thread-safety: single-threaded.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pilvar/database/database.h"
#include "pilvar/database/repositories/duplicates_repository.h"
#include "pilvar/database/repositories/files_repository.h"

namespace bench {

// Works as a cursor over the drives in order: next_batch opens a folder through new_folder when
// the current one is used up, then make_row fills it from the state new_folder left behind. All
// random choices come from one generator, so an extra or missing draw anywhere changes every row
// after it.
class InventoryGenerator {
 public:
  // Also caps the sample kept for sample_existing. The benchmark multiplies by it to get rows per
  // second, while its printed labels spell out 2000.
  static constexpr std::size_t BATCH = 2000;

  InventoryGenerator(pilvar::db::Database& db, int drives, std::int64_t rows) : db_(db) {
    for (int d = 0; d < drives; ++d) {
      db_.execute(
          "INSERT INTO drives (identity_hash, label, mount_path, first_seen, last_seen)"
          " VALUES (?, ?, ?, 't', 't')",
          fmt::format("{:032x}", d + 1), fmt::format("Drive {}", d + 1),
          fmt::format("/Volumes/Drive {}", d + 1));
      // Read before the next insert, because the scan_sessions row replaces the connection's last
      // rowid.
      const std::int64_t drive = db_.last_insert_rowid();
      db_.execute("INSERT INTO scan_sessions (drive_id, root_path, started_at) VALUES (?, ?, 't')",
                  drive, fmt::format("/Volumes/Drive {}", d + 1));
      drives_.push_back(drive);
      scans_.push_back(db_.last_insert_rowid());
      // The first drive takes the remainder, so the quotas add up to rows: 1,000,001 over two
      // drives gives 500,001 and 500,000.
      quota_.push_back(rows / drives + (d == 0 ? rows % drives : 0));
    }
    db_.commit();
  }

  const std::vector<std::int64_t>& drive_ids() const { return drives_; }

  // The next up to BATCH rows (folder rows they need are written first); false when done.
  bool next_batch(std::vector<pilvar::db::FileRow>& out) {
    out.clear();
    while (out.size() < BATCH && drive_ < drives_.size()) {
      // Tested before a row is made, so a quota of zero yields no rows. Clearing left_in_folder_
      // forces a new folder on the next drive; otherwise its first rows would carry a folder id of
      // the previous drive. One batch can therefore span two drives.
      if (made_ == quota_[drive_]) {
        ++drive_;
        made_ = 0;
        left_in_folder_ = 0;
        continue;
      }
      if (left_in_folder_ == 0) new_folder();
      out.push_back(make_row());
      if (sample_.size() < BATCH) sample_.push_back(out.back());
      --left_in_folder_;
      ++made_;
    }
    // Committed here so that the caller's timing of bulk_insert, which starts after this returns,
    // leaves out the folder writes.
    db_.commit();  // the folder rows
    // The last batch may be short and still returns true; only a call that produced nothing
    // returns false.
    return !out.empty();
  }

  // The first rows generated, unchanged (a full rescan upserts exactly these).
  std::vector<pilvar::db::FileRow> sample_existing(std::size_t n) const {
    // Clamped to what was kept, so a small inventory returns fewer than n rows.
    return {sample_.begin(), sample_.begin() + static_cast<long>(std::min(n, sample_.size()))};
  }

 private:
  // The order must match the cats array in make_row, which is indexed by this value.
  enum Cat { IMAGE, AUDIO, DOCUMENT, VIDEO, ARCHIVE, OTHER };

  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng_)];
  }
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  std::string words(int n) {
    static const std::array<const char*, 24> w = {
        "Annual", "report",     "Holiday", "budget",  "Family", "notes",  "Project", "draft",
        "final",  "Summer",     "trip",    "Invoice", "scan",   "Letter", "meeting", "plan",
        "Recipe", "collection", "Tax",     "return",  "Garden", "design", "Wedding", "photos"};
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s.push_back(' ');
      s.append(pick(w));
    }
    return s;
  }

  void new_folder() {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    // The bounds are cumulative: 0.62 passes 0.45 and 0.60 and gives DOCUMENT, which so gets 20%
    // of the folders. These are shares of folders, not files: image folders average 160 files
    // against 50 for the rest, so images come to about 72% of the rows.
    cat_ = r < 0.45   ? IMAGE
           : r < 0.60 ? AUDIO
           : r < 0.80 ? DOCUMENT
           : r < 0.85 ? VIDEO
           : r < 0.90 ? ARCHIVE
                      : OTHER;
    static const std::array<const char*, 10> events = {"Holiday in Norway", "Birthday party",
                                                       "Hiking the Alps",   "Christmas at home",
                                                       "Weekend trip",      "Wedding of Anna & Tom",
                                                       "School concert",    "Summer house",
                                                       "City break Lisbon", "New Year"};
    static const std::array<const char*, 8> artists = {
        "Nina Simone", "Radiohead", "Miles Davis",           "Björk",
        "The Beatles", "Daft Punk", "Johann Sebastian Bach", "Fleetwood Mac"};
    static const std::array<const char*, 6> areas = {"Finance", "Home",   "Work/Clients",
                                                     "Health",  "School", "Travel"};
    static const std::array<const char*, 5> projects = {"website", "photo-tools", "thesis",
                                                        "game-engine", "scripts"};
    const std::int64_t year = between(2005, 2024);
    ++folder_no_;
    switch (cat_) {
      case IMAGE:
        // Days stop at 28 so that the date exists in every month.
        folder_ = fmt::format("Photos/{}/{}-{:02}-{:02} {}", year, year, between(1, 12),
                              between(1, 28), pick(events));
        break;
      case AUDIO:
        folder_ = fmt::format("Music/{}/{} ({})", pick(artists), words(2), year);
        break;
      case DOCUMENT:
        folder_ = fmt::format("Documents/{}/{}", pick(areas), year);
        break;
      case VIDEO:
        folder_ = fmt::format("Videos/{}/{}", year, pick(events));
        break;
      case ARCHIVE:
        folder_ = fmt::format("Archive/{}", year);
        break;
      case OTHER:
        folder_ = fmt::format("Projects/{}/src/module{}", pick(projects), between(1, 40));
        break;
    }
    year_ = year;
    // At least 20, so a new folder always accepts a row; the quota may still cut the drive's last
    // folder short.
    left_in_folder_ = between(20, cat_ == IMAGE ? 300 : 80);
    // Paths can repeat, since Archive has only 20 possible years, and a repeat keeps the existing
    // row. Every path pattern contains a slash, so rfind always finds a parent. Depth counts the
    // parts: "Documents/Finance/2010" is 3, "Documents/Work/Clients/2010" is 4.
    db_.execute(
        "INSERT INTO folders (drive_id, path, parent_path, depth, last_scan_id)"
        " VALUES (?, ?, ?, ?, ?) ON CONFLICT (drive_id, path) DO NOTHING",
        drives_[drive_], folder_, folder_.substr(0, folder_.rfind('/')),
        static_cast<std::int64_t>(std::count(folder_.begin(), folder_.end(), '/') + 1),
        scans_[drive_]);
    // Looked up by path because an insert skipped on conflict leaves last_insert_rowid at an older
    // row.
    pilvar::db::Statement st =
        db_.prepare("SELECT id FROM folders WHERE drive_id = ? AND path = ?");
    st.bind_all(drives_[drive_], folder_);
    st.step();
    folder_id_ = st.get_int(0);
  }

  pilvar::db::FileRow make_row() {
    static const std::array<const char*, 4> img = {".jpg", ".jpg", ".heic", ".png"};
    static const std::array<const char*, 3> aud = {".mp3", ".flac", ".m4a"};
    static const std::array<const char*, 4> doc = {".pdf", ".docx", ".xlsx", ".txt"};
    static const std::array<const char*, 2> vid = {".mp4", ".mov"};
    static const std::array<const char*, 3> arc = {".zip", ".gz", ".7z"};
    static const std::array<const char*, 5> oth = {".cpp", ".h", ".json", ".bin", ".dat"};
    static const std::array<const char*, 6> cats = {"image", "audio",   "document",
                                                    "video", "archive", "other"};
    // Runs on across folders and drives and is part of every name, which keeps paths unique even
    // when a folder path is drawn again.
    const std::int64_t seq = ++seq_;
    std::string name, ext;
    std::int64_t size = 0;
    switch (cat_) {
      case IMAGE:
        ext = pick(img);
        name = fmt::format("IMG_{}{:02}{:02}_{:06}{}", year_, between(1, 12), between(1, 28), seq,
                           ext);
        size = between(400000, 8000000);
        break;
      case AUDIO:
        ext = pick(aud);
        // The track number cycles through 01 to 20: seq 19 gives 20 and seq 20 gives 01.
        name = fmt::format("{:02} - {} {}{}", seq % 20 + 1, words(3), seq, ext);
        size = between(2000000, 12000000);
        break;
      case DOCUMENT:
        ext = pick(doc);
        name = fmt::format("{} {}-{}{}", words(between(1, 4)), year_, seq, ext);
        size = between(8000, 3000000);
        break;
      case VIDEO:
        ext = pick(vid);
        name = fmt::format("VID_{}_{:06}{}", year_, seq, ext);
        size = between(20000000, 2000000000);
        break;
      case ARCHIVE:
        ext = pick(arc);
        name = fmt::format("{}-backup-{}{}", words(1), seq, ext);
        size = between(1000000, 500000000);
        break;
      case OTHER:
        ext = pick(oth);
        name = fmt::format("{}_{}{}", words(1), seq, ext);
        size = between(100, 200000);
        break;
    }
    pilvar::db::FileRow r;
    r.drive_id = drives_[drive_];
    r.folder_id = folder_id_;
    // Must come before name is moved from on the next line.
    r.relative_path = folder_ + "/" + name;
    r.name = std::move(name);
    r.extension = ext;
    r.category = cats[cat_];
    r.size_bytes = size;
    // Drawn independently of year_, so the time need not agree with the year in the path. The
    // microsecond part stays below one second.
    r.mtime = static_cast<double>(between(1104537600, 1735689600)) + between(0, 999999) / 1e6;
    r.ctime = r.mtime;
    r.inode = 1000 + seq;
    r.scan_id = scans_[drive_];
    return r;
  }

  // Held by reference, so the database must outlive the generator.
  pilvar::db::Database& db_;
  std::mt19937_64 rng_{20240101};
  // Parallel lists, all indexed by drive_.
  std::vector<std::int64_t> drives_, scans_, quota_;
  std::size_t drive_ = 0;
  std::int64_t made_ = 0, left_in_folder_ = 0, folder_no_ = 0, seq_ = 0, year_ = 2020;
  std::int64_t folder_id_ = 0;
  Cat cat_ = IMAGE;
  std::string folder_;
  std::vector<pilvar::db::FileRow> sample_;
};

// n groups of two present files of the drive; one commit.
inline void make_groups(pilvar::db::Database& db, pilvar::db::DuplicateRepository& dups,
                        std::int64_t drive_id, std::int64_t n) {
  // With fewer than 2 * n present files, fewer groups are made.
  pilvar::db::Statement st = db.prepare(
      "SELECT id, size_bytes FROM files WHERE drive_id = ? AND is_present = 1 ORDER BY id LIMIT "
      "?");
  st.bind_all(drive_id, 2 * n);
  std::vector<std::int64_t> ids, sizes;
  while (st.step()) {
    ids.push_back(st.get_int(0));
    sizes.push_back(st.get_int(1));
  }
  st.reset();
  // Pairs neighbours by id and drops an odd one left over: five ids give two groups.
  for (std::size_t i = 0; i + 1 < ids.size(); i += 2) {
    // i is even, so i % 10 is zero for every fifth group: 50,000 groups split into 10,000 similar
    // and 40,000 exact. The zero-padded i gives each group a distinct 64-digit key, and the two
    // sizes are passed as stored, equal or not.
    dups.create_group(i % 10 ? "exact" : "similar", fmt::format("{:064x}", i), {ids[i], ids[i + 1]},
                      {sizes[i], sizes[i + 1]}, ids[i]);
  }
  db.commit();
}

}  // namespace bench

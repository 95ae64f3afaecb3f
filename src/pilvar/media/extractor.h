// Image facts for the inventory: reads each image file that has no media row yet, once,
// and records its pixel size, format, camera, capture time, GPS position, orientation and
// perceptual hash (one `media_metadata` row per file). The rows feed the similar-image tier
// of duplicate detection, the visual keeper and capture-date sorting. Only reads files.
//
// Work: at most `limit` files per run, in the order the file repository selects them
// (present images without a media row, and images analysed before grey pictures were kept:
// a row with a perceptual hash but no picture, which the run writes afresh); a file with a
// complete row is never read again, so repeated runs continue where earlier ones stopped. Video files are not selected: no
// video metadata is read, and selecting them would only make them fail again on every run.
// Decoding runs on a small pool (one worker per hardware thread, at most
// MEDIA_MAX_DECODE_WORKERS) while the calling thread does all database work, in selection
// order. Decoding dominates the run (entropy decoding of each JPEG, even at reduced scale),
// so the run takes about 1 / workers of the single-thread time.
//
// Failure: a file that cannot be read (unreadable, not an image the decoder opens) or
// written is counted in `errors`, gets no row and is selected again next run; files on a
// drive without mount path, or missing on disk, are counted in `skipped`. Everything
// written is committed once, after the loop, cancelled or not. Errors of the selection
// query or the final commit propagate.
// Thread-safety: one run at a time per engine, on the thread that owns the bundle's
// connection; callbacks run on that thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pilvar/database/repositories/bundle.h"

namespace pilvar::media {

inline constexpr std::int64_t MEDIA_RUN_LIMIT = 20000;  // files read per run at most
// Each worker holds one reduced-size decode (a few MB); more than this would only crowd out
// the rest of the machine.
inline constexpr unsigned MEDIA_MAX_DECODE_WORKERS = 8;
inline constexpr std::int64_t MEDIA_PROGRESS_EVERY = 20;

// Result of one run.
struct MediaReport {
  std::int64_t processed = 0;          // rows written
  std::int64_t skipped = 0;            // drive without mount path, or file missing
  std::int64_t errors = 0;             // reading or writing failed
  std::int64_t perceptual_hashed = 0;  // rows written with a perceptual hash
  std::vector<std::string> warnings;
  bool operator==(const MediaReport&) const = default;
};

struct MediaDependencies {
  bool image_decoder = false;
  bool perceptual_hash = false;
  bool operator==(const MediaDependencies&) const = default;
};

// (done, total): after the 1st, 21st, 41st, ... pending file that was read (or failed),
// then (total, total) at the end.
using MediaProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
// True when the run is to stop; may block while the job is paused.
using MediaCancelFn = std::function<bool()>;

// What is recorded of one image: its media row, and the grey picture kept beside the
// perceptual hash (see fingerprint.h), present exactly when the row has a hash.
struct ImageFacts {
  db::MediaValues values;
  std::optional<std::string> fingerprint;
};

// Every fact of one image file: header size and format, EXIF, and the perceptual hash with
// its grey picture when `with_phash` (a failing hash leaves both empty). `duration_seconds`
// stays empty. Throws std::runtime_error when the decoder cannot open the file.
ImageFacts read_image(const std::filesystem::path& path, bool with_phash = true);

// Decoding threads of an engine built without a count: the hardware threads (2 when unknown),
// at most MEDIA_MAX_DECODE_WORKERS.
unsigned default_decode_workers();

class MediaEngine {
 public:
  // `workers`: decoding threads (0 decodes on the calling thread).
  explicit MediaEngine(db::RepositoryBundle& repos, unsigned workers = default_decode_workers());

  MediaReport extract_all(std::int64_t limit = MEDIA_RUN_LIMIT,
                          const MediaProgressFn& on_progress = {},
                          const MediaCancelFn& should_cancel = {});

  // Whether images can be decoded and whether perceptual hashes can be computed. The first
  // call initialises the image libraries (a fraction of a second); later calls are free.
  static MediaDependencies dependencies_available();

 private:
  // Mount path joined with the relative path; nothing when the drive is missing or has no
  // mount path.
  std::optional<std::filesystem::path> absolute_path(const db::FileRecord& file);

  db::RepositoryBundle& repos_;
  unsigned workers_;
  std::unordered_map<std::int64_t, std::optional<db::Drive>> drives_;  // per run
};

}  // namespace pilvar::media

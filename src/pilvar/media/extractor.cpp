#include "pilvar/media/extractor.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pilvar/media/decoder.h"
#include "pilvar/media/exif.h"
#include "pilvar/media/fingerprint.h"
#include "pilvar/media/phash.h"
#include "pilvar/media/task_pool.h"
#include "pilvar/util/log.h"

namespace pilvar::media {
namespace {

const Logger& media_log() {
  return get_logger("media.extractor");
}

constexpr const char* DECODER_MISSING =
    "Image metadata extraction is disabled because the image decoder is not available.";

// What a pool thread made of one file. A decoder failure comes back as text rather than as
// an exception: an exception object handed across threads through a future is freed by
// whichever side lets go of it last, with no ordering the race checker can see.
struct Decoded {
  std::optional<ImageFacts> facts;
  std::string error;  // why there are no facts
};

Decoded decode(const std::filesystem::path& path, bool hashing) {
  try {
    return {read_image(path, hashing), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  } catch (...) {
    return {std::nullopt, "unknown error"};
  }
}

// A file handed to the pool, waiting for its result to be written.
struct InFlight {
  std::size_t index = 0;
  std::int64_t file_id = 0;
  std::string path;
  std::future<Decoded> decoded;
};

}  // namespace

ImageFacts read_image(const std::filesystem::path& path, bool with_phash) {
  const ImageHeader header = read_header(path);
  ImageFacts facts;
  db::MediaValues& v = facts.values;
  v.width = header.width;
  v.height = header.height;
  if (!header.format.empty()) v.format = header.format;

  ExifFacts exif = read_exif(path);
  v.camera_make = std::move(exif.camera_make);
  v.camera_model = std::move(exif.camera_model);
  v.taken_at = std::move(exif.taken_at);
  v.gps_lat = exif.gps_lat;
  v.gps_lon = exif.gps_lon;
  v.orientation = exif.orientation;

  if (with_phash) {
    try {
      // A picture too plain for its hash to tell it from others gets none (see phash.h).
      const GreyImage grey = read_grey(path);
      if (auto h = matching_phash(grey)) {
        v.perceptual_hash = phash_text(*h);
        facts.fingerprint = grey_fingerprint(grey);
      }
    } catch (const std::exception&) {
      // The row is still worth writing; the image just takes no part in the similar tier.
    }
  }
  return facts;
}

unsigned default_decode_workers() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::min(hw == 0 ? 2u : hw, MEDIA_MAX_DECODE_WORKERS);
}

MediaEngine::MediaEngine(db::RepositoryBundle& repos, unsigned workers)
    : repos_(repos), workers_(workers) {}

MediaDependencies MediaEngine::dependencies_available() {
  const bool decoder = decoder_available();
  return {decoder, decoder && perceptual_hash_available()};
}

std::optional<std::filesystem::path> MediaEngine::absolute_path(const db::FileRecord& file) {
  auto it = drives_.find(file.drive_id);
  if (it == drives_.end())
    it = drives_.emplace(file.drive_id, repos_.drives.get(file.drive_id)).first;
  const std::optional<db::Drive>& drive = it->second;
  if (!drive || !drive->mount_path || drive->mount_path->empty()) return std::nullopt;
  std::filesystem::path p(*drive->mount_path);
  if (file.relative_path != "." && !file.relative_path.empty()) p /= file.relative_path;
  return p;
}

MediaReport MediaEngine::extract_all(std::int64_t limit, const MediaProgressFn& on_progress,
                                     const MediaCancelFn& should_cancel) {
  MediaReport report;
  const MediaDependencies deps = dependencies_available();
  if (!deps.image_decoder) {
    report.warnings.emplace_back(DECODER_MISSING);
    media_log().warning("image metadata extraction disabled: image decoder not available");
    return report;
  }

  drives_.clear();
  const std::vector<db::FileRecord> pending = repos_.files.media_needing_metadata(limit);
  const auto total = static_cast<std::int64_t>(pending.size());
  const bool hashing = deps.perceptual_hash;

  TaskPool pool(workers_);
  std::deque<InFlight> in_flight;
  // Enough queued work to keep every worker busy while the oldest result is written.
  const std::size_t window = std::max<std::size_t>(1, 2 * workers_);

  auto finish_oldest = [&] {
    InFlight f = std::move(in_flight.front());
    in_flight.pop_front();
    try {
      Decoded decoded = f.decoded.get();
      if (!decoded.facts) throw std::runtime_error(decoded.error);
      const ImageFacts& facts = *decoded.facts;
      repos_.media.upsert(f.file_id, facts.values);
      if (facts.fingerprint) repos_.media.upsert_fingerprint(f.file_id, *facts.fingerprint);
      ++report.processed;
      if (facts.values.perceptual_hash) ++report.perceptual_hashed;
    } catch (const std::exception& e) {
      ++report.errors;
      media_log().log(LogLevel::DEBUG, "media extract error", {{"path", f.path}}, e.what());
    } catch (...) {
      ++report.errors;
      media_log().log(LogLevel::DEBUG, "media extract error", {{"path", f.path}}, "unknown error");
    }
    if (on_progress && f.index % MEDIA_PROGRESS_EVERY == 0) {
      on_progress(static_cast<std::int64_t>(f.index) + 1, total);
    }
  };

  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (should_cancel && should_cancel()) break;
    const db::FileRecord& file = pending[i];
    std::optional<std::filesystem::path> path = absolute_path(file);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec)) {
      ++report.skipped;
      continue;
    }
    in_flight.push_back({i, file.id.value_or(0), path->string(),
                         pool.submit([p = *path, hashing] { return decode(p, hashing); })});
    if (in_flight.size() >= window) finish_oldest();
  }
  while (!in_flight.empty()) finish_oldest();

  repos_.db.commit();
  if (on_progress) on_progress(total, total);
  media_log().info("media extraction complete",
                   {{"processed", report.processed}, {"errors", report.errors}});
  return report;
}

}  // namespace pilvar::media

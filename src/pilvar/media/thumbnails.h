// The thumbnail cache: small JPEGs of image files, made on demand and kept in one folder,
// one file per source file state (path, modification time, size), so a changed file gets
// a new thumbnail and an unchanged one is never decoded twice. The web server serves the
// folder by these names only.
//
// Cache files are JPEG, quality 80, RGB, fitting within THUMB_MAX x THUMB_MAX with the
// source's aspect ratio, never larger than the source. They are written under a temporary
// name and renamed into place, so a half-written file is never served. Old cache files are
// never removed here.
//
// Thread-safety: every function may be called from any thread at once; two callers making
// the same thumbnail each write a complete file and the last rename wins.
// Failure: none leaves this module; a thumbnail that cannot be made is "nothing".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pilvar::media {

inline constexpr int THUMB_MAX = 240;
inline constexpr int THUMB_QUALITY = 80;

// True when the image decoder is available.
bool thumbnails_available();

// SHA-1 (40 lower-case hex digits) of the UTF-8 text "{abs_path}|{mtime}|{size}", then
// ".jpg". `abs_path` is used exactly as given; `mtime` is the shortest decimal that reads
// back to the same double, keeping ".0" on whole numbers (1700000000.0), or "0" when absent
// or zero; `size` is a decimal integer, or "0" when absent or zero.
std::string cache_name(std::string_view abs_path, std::optional<double> mtime = std::nullopt,
                       std::optional<std::int64_t> size = std::nullopt);

// The cache file name (not a path) of a thumbnail of the file, made when the cache lacks
// it; nothing when none can be made: no decoder, the source missing, unreadable, not an
// image, an online-only cloud placeholder (never read, so never downloaded), or the cache
// folder not writable. A cached name is returned without touching the source. `mtime`
// and `size` are the inventory's values and only form the name. The cache folder is
// created when missing.
std::optional<std::string> ensure_thumbnail(const std::string& abs_path,
                                            const std::filesystem::path& cache_dir,
                                            std::optional<double> mtime = std::nullopt,
                                            std::optional<std::int64_t> size = std::nullopt);

}  // namespace pilvar::media

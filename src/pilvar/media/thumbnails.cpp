/*
 * Maps a source path and its recorded time and size to a hashed file name, and answers from the
 * cache folder when that file exists. Otherwise ensure_thumbnail checks the source, has the
 * decoder write a temporary file and renames it to the hashed name. The order matters: the cache
 * is consulted before the source, and the final name appears only after the decoder has finished.
 */
#include "pilvar/media/thumbnails.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <system_error>

#include "pilvar/media/decoder.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/timeout.h"

namespace pilvar::media {
namespace {

namespace fs = std::filesystem;

std::string sha1_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", md[i]);
  return hex;
}

// A name no other writer uses, that the web server never serves (it is not a cache name).
fs::path temporary_path(const fs::path& cache_dir, const std::string& name) {
  // The process id separates processes and the counter separates calls within one. Staying inside
  // cache_dir keeps the later rename within one folder, where it replaces the name in one step.
  static std::atomic<std::uint64_t> counter{0};
  return cache_dir / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1));
}

// Whether the source may be decoded: an existing regular file whose content is on disk.
bool readable_source(const std::string& abs_path) {
  struct stat st {};
  if (::stat(abs_path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  // stat follows symbolic links, so a link to a regular file passes. Only metadata is consulted,
  // because opening a placeholder could trigger its download.
  return !is_cloud_placeholder(status_record(st));
}

}  // namespace

bool thumbnails_available() {
  return decoder_available();
}

std::string cache_name(std::string_view abs_path, std::optional<double> mtime,
                       std::optional<std::int64_t> size) {
  const std::string mtime_text = mtime && *mtime != 0 ? shortest_real_text(*mtime) : "0";
  const std::string size_text = size && *size != 0 ? std::to_string(*size) : "0";
  return sha1_hex(fmt::format("{}|{}|{}", abs_path, mtime_text, size_text)) + ".jpg";
}

std::optional<std::string> ensure_thumbnail(const std::string& abs_path, const fs::path& cache_dir,
                                            std::optional<double> mtime,
                                            std::optional<std::int64_t> size) {
  if (!thumbnails_available()) return std::nullopt;
  try {
    const std::string name = cache_name(abs_path, mtime, size);
    const fs::path target = cache_dir / name;
    std::error_code ec;
    // An error here counts as "not cached": ec is not examined, and create_directories sets it
    // afresh below.
    if (fs::exists(target, ec)) return name;

    if (!readable_source(abs_path)) return std::nullopt;
    fs::create_directories(cache_dir, ec);
    if (ec) return std::nullopt;

    const fs::path tmp = temporary_path(cache_dir, name);
    try {
      write_jpeg_thumbnail(abs_path, tmp, THUMB_MAX, THUMB_QUALITY);
      fs::rename(tmp, target, ec);
    } catch (const std::exception&) {
      // A decoder exception becomes an error code so that it shares the cleanup below with a
      // failed rename.
      ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
      std::error_code ignored;
      // The temporary file may not exist yet if decoding failed early; removing a missing file is
      // harmless.
      fs::remove(tmp, ignored);
      return std::nullopt;
    }
    return name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pilvar::media

/*
 * Turns request paths into relative file paths, picks MIME types from extensions and reads whole
 * files into memory. safe_relative_path passes each segment to is_safe_file_name, so one refused
 * segment refuses the whole path. read_regular_file does not look at names: it opens the path it
 * is given, so callers must validate first.
 */
#include "pilvar/ui/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "pilvar/util/ascii.h"

namespace pilvar::ui {

bool is_thumbnail_name(std::string_view name) {
  // 40 digits plus the 4 characters of ".jpg" make 44. Checking the size first keeps begin() + 40
  // in range.
  if (name.size() != 44 || !name.ends_with(".jpg")) return false;
  return std::all_of(name.begin(), name.begin() + 40,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which
  // bytes above 127 have where char is signed.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '@' || c == '-' || c == '+' || c == '~' || c == '.';
  });
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view url_path) {
  if (!url_path.starts_with('/')) return std::nullopt;
  url_path.remove_prefix(1);
  std::filesystem::path out;
  while (true) {
    const std::size_t slash = url_path.find('/');
    const std::string_view segment = url_path.substr(0, slash);
    // "/assets/app.js" yields "assets", then "app.js". "/" and "/a/" both end in an empty segment
    // and are refused, so the caller has to map "/" to a page itself.
    if (!is_safe_file_name(segment)) return std::nullopt;
    out /= std::string(segment);
    if (slash == std::string_view::npos) break;
    url_path.remove_prefix(slash + 1);
  }
  return out;
}

std::string content_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
  };
  // extension() keeps only the last suffix: "app.js.map" is looked up as ".map", and "A.JPG" as
  // ".jpg".
  const std::string ext = ascii_lower(file.extension().string());
  auto it = TYPES.find(ext);
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& file, Links links,
                                             std::size_t max_bytes) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang us
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(file.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // fstat examines the open descriptor, so the checks apply to the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= max_bytes) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
      ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 here means the file shrank after fstat; the result is then nullopt, not a
      // shortened file. An empty file skips the loop and gives an empty string.
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

}  // namespace pilvar::ui

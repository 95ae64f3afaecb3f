/*
 * Turns the JSON listing of the cloud copy into path lists grouped by file size, and answers
 * whether a given path and size is among them. from_manifest reads the file, hands its text to
 * from_text and adds the file's modification time; has then looks only at the paths stored under
 * the asked size.
 */
#include "pilvar/backup/offsite_index.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace pilvar::backup {

namespace {

// Local time of a file time as ISO-8601, fractional seconds only when not zero.
std::string local_iso(const struct timespec& ts) {
  struct tm tm {};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ts.tv_nsec != 0) {
    char frac[32];
    // Nanoseconds are cut to microseconds and padded to six digits: 5000000 ns gives ".005000".
    std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(ts.tv_nsec / 1000));
    out += frac;
  }
  return out;
}

}  // namespace

std::optional<OffsiteIndex> OffsiteIndex::from_text(std::string_view text) {
  // The false argument turns off parse exceptions; bad text gives a discarded value, which the
  // next line tests.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (!doc.is_array()) throw std::runtime_error("The offsite manifest is not a list of files.");
  OffsiteIndex index;
  for (const nlohmann::json& e : doc) {
    if (!e.is_object()) {
      ++index.malformed;
      continue;
    }
    const auto dir = e.find("IsDir");
    // Must come before the size checks: a folder listed with size -1 would otherwise count as
    // malformed.
    if (dir != e.end() && dir->is_boolean() && dir->get<bool>()) continue;
    const auto size = e.find("Size");
    if (size == e.end()) continue;
    const auto path = e.find("Path");
    // The type is tested before the value is fetched, so "12" and 1.5 are rejected here and never
    // converted.
    if (!size->is_number_integer() || size->get<std::int64_t>() < 0 ||
        (path != e.end() && !path->is_string())) {
      ++index.malformed;
      continue;
    }
    // An entry without a path is kept as an empty string and still counted; it can match only an
    // empty relative path.
    index.by_size[size->get<std::int64_t>()].push_back(
        path == e.end() ? std::string() : path->get<std::string>());
    ++index.file_count;
  }
  return index;
}

std::optional<OffsiteIndex> OffsiteIndex::from_manifest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::optional<OffsiteIndex> index = from_text(text.str());
  if (!index) return index;
  struct stat st {};
  // If stat fails the index is still returned, just without a time.
  if (::stat(path.c_str(), &st) == 0) index->generated_at = local_iso(st.st_mtim);
  return index;
}

bool OffsiteIndex::has(std::string_view relative_path, std::int64_t size) const {
  while (!relative_path.empty() && relative_path.front() == '/') relative_path.remove_prefix(1);
  const auto it = by_size.find(size);
  if (it == by_size.end()) return false;
  for (const std::string& p : it->second) {
    if (p == relative_path) return true;
    // The length test keeps the subscript from wrapping below zero. For "Photos/2020/a.jpg" (17
    // characters) and "2020/a.jpg" (10), the character at 17 - 10 - 1 = 6 is the slash, so it
    // matches.
    if (p.size() > relative_path.size() && p.ends_with(relative_path) &&
        p[p.size() - relative_path.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace pilvar::backup

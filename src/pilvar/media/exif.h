// The EXIF facts the inventory keeps per image (camera, capture time, GPS position,
// orientation), read with exiv2, and the rules that turn raw tag values into stored text
// and numbers.
//
// Thread-safety: every function may run on many threads at once (read_exif initialises
// the libraries through decoder_available() first).
// Failure: read_exif never throws: an unreadable file, or one without EXIF, gives empty
// facts. The helpers are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pilvar::media {

struct ExifFacts {
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> taken_at;  // as the file holds it: "2021:07:14 09:30:00"
  std::optional<double> gps_lat;        // signed decimal degrees, 6 decimal places
  std::optional<double> gps_lon;
  std::optional<std::int64_t> orientation;
  bool operator==(const ExifFacts&) const = default;
};

// EXIF of the file; fields the file lacks (or cannot give) stay empty.
ExifFacts read_exif(const std::filesystem::path& path);

// A tag's text: bytes decoded as UTF-8 with undecodable bytes dropped, then stripped of
// surrounding white space, then of surrounding NUL characters; empty gives nothing.
std::optional<std::string> clean_tag_text(std::string_view raw);

// One rational component of a GPS value.
struct Ratio {
  double numerator = 0;
  double denominator = 1;
};

// Signed decimal degrees of a GPS coordinate: exactly three components (degrees, minutes,
// seconds), none with a zero denominator, else nothing. deg + min / 60 + sec / 3600,
// negated for a reference of "S" or "W", rounded to 6 decimal places.
std::optional<double> gps_degrees(const std::vector<Ratio>& dms, std::string_view reference);

// `value` rounded to 6 decimal places, halves to even on the exact binary value.
double round6(double value);

}  // namespace pilvar::media

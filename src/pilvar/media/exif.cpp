#include "pilvar/media/exif.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <exiv2/exiv2.hpp>

#include "pilvar/media/decoder.h"

namespace pilvar::media {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there cannot start
// one (overlong forms, surrogates and code points above U+10FFFF are ill-formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s, bool (*drop)(char)) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// The tag's value as text: the raw bytes of text-like types (so NULs and undecodable bytes
// reach the cleaning rules), the value's own rendering for numbers.
std::string raw_text(const Exiv2::Value& v) {
  switch (v.typeId()) {
    case Exiv2::asciiString:
    case Exiv2::undefined:
    case Exiv2::unsignedByte:
    case Exiv2::signedByte:
    case Exiv2::string: {
      std::string bytes(static_cast<std::size_t>(v.size()), '\0');
      if (!bytes.empty()) v.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::littleEndian);
      // An ASCII value ends in one terminating NUL that is not part of the text; padding
      // before it ("NIKON D50   ") is, and is stripped by the cleaning rules.
      if (v.typeId() == Exiv2::asciiString && !bytes.empty() && bytes.back() == '\0') {
        bytes.pop_back();
      }
      return bytes;
    }
    default:
      return v.toString();
  }
}

const Exiv2::Value* find(const Exiv2::ExifData& exif, const char* key) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  return it == exif.end() ? nullptr : &it->value();
}

std::optional<std::string> text_tag(const Exiv2::ExifData& exif, const char* key) {
  const Exiv2::Value* v = find(exif, key);
  return v ? clean_tag_text(raw_text(*v)) : std::nullopt;
}

// Whether a value holds whole numbers (of any width and sign).
bool is_integer_type(Exiv2::TypeId type) {
  switch (type) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
      return true;
    default:
      return false;
  }
}

std::optional<std::int64_t> integer_tag(const Exiv2::ExifData& exif, const char* key) {
  const Exiv2::Value* v = find(exif, key);
  if (!v || v->count() != 1 || !is_integer_type(v->typeId())) return std::nullopt;
  return static_cast<std::int64_t>(v->toLong(0));
}

// The components of a numeric GPS value; nothing when the value is not numeric.
std::optional<std::vector<Ratio>> ratios(const Exiv2::Value& v) {
  std::vector<Ratio> out;
  if (const auto* ur = dynamic_cast<const Exiv2::URationalValue*>(&v)) {
    for (const auto& [n, d] : ur->value_) out.push_back({double(n), double(d)});
  } else if (const auto* sr = dynamic_cast<const Exiv2::RationalValue*>(&v)) {
    for (const auto& [n, d] : sr->value_) out.push_back({double(n), double(d)});
  } else if (is_integer_type(v.typeId())) {
    for (long i = 0; i < v.count(); ++i) out.push_back({double(v.toLong(i)), 1.0});
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<double> coordinate(const Exiv2::ExifData& exif, const char* value_key,
                                 const char* ref_key) {
  const Exiv2::Value* v = find(exif, value_key);
  if (!v) return std::nullopt;
  auto dms = ratios(*v);
  if (!dms) return std::nullopt;
  return gps_degrees(*dms, text_tag(exif, ref_key).value_or(""));
}

bool has_gps(const Exiv2::ExifData& exif) {
  for (const auto& d : exif) {
    if (d.groupName() == "GPSInfo") return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> clean_tag_text(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t len = utf8_sequence_length(raw, i);
    if (len == 0) {
      ++i;
      continue;
    }
    text.append(raw.substr(i, len));
    i += len;
  }
  std::string_view s = strip(text, is_space);
  s = strip(s, [](char c) { return c == '\0'; });
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

double round6(double value) {
  return std::strtod(fmt::format("{:.6f}", value).c_str(), nullptr);
}

std::optional<double> gps_degrees(const std::vector<Ratio>& dms, std::string_view reference) {
  if (dms.size() != 3) return std::nullopt;
  double part[3];
  for (int i = 0; i < 3; ++i) {
    if (dms[i].denominator == 0) return std::nullopt;
    part[i] = dms[i].numerator / dms[i].denominator;
  }
  double deg = part[0] + part[1] / 60.0 + part[2] / 3600.0;
  if (reference == "S" || reference == "W") deg = -deg;
  return round6(deg);
}

ExifFacts read_exif(const std::filesystem::path& path) {
  ExifFacts f;
  if (!decoder_available()) return f;
  try {
    auto image = Exiv2::ImageFactory::open(path.string(), false);
    if (image.get() == nullptr) return f;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) return f;
    f.camera_make = text_tag(exif, "Exif.Image.Make");
    f.camera_model = text_tag(exif, "Exif.Image.Model");
    f.taken_at = text_tag(exif, "Exif.Photo.DateTimeOriginal");
    if (!f.taken_at) f.taken_at = text_tag(exif, "Exif.Image.DateTime");
    f.orientation = integer_tag(exif, "Exif.Image.Orientation");
    if (has_gps(exif)) {
      f.gps_lat = coordinate(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
      f.gps_lon = coordinate(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    }
  } catch (const std::exception&) {
    return ExifFacts{};  // unreadable metadata: every EXIF field stays empty
  }
  return f;
}

}  // namespace pilvar::media

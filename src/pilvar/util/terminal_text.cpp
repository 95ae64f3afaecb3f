/*
 * Makes text printable in one left-to-right pass: printable ASCII is copied, control characters
 * become escapes, and anything from 0x80 up must first pass as a whole UTF-8 sequence.
 */
#include "pilvar/util/terminal_text.h"

#include <fmt/format.h>

namespace pilvar {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points beyond U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  // Bounds for the second byte only; some lead bytes narrow them. After E0 it must be at least A0,
  // since E0 80 80 would be an overlong form, and after ED at most 9F, which shuts out surrogates
  // such as ED A0 80.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Skips one byte only, so valid text right after a bad byte is still recognised.
      ++i;
      continue;
    }
    // U+0080..U+009F: the C1 controls, encoded C2 80..C2 9F.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (n == 2 && c == 0xC2 && second <= 0x9F) {
      // After C2 the second byte equals the code point: C2 9B is U+009B.
      out += fmt::format("\\u{:04x}", second);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace pilvar

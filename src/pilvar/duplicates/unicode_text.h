// Small Unicode helpers for content signatures and name keys: UTF-8 decoding that replaces
// every invalid sequence with U+FFFD (one per maximal invalid subpart, the usual
// best-practice rule, so decoding never fails), encoding, the white-space set and Unicode
// lower-casing.
//
// Thread-safety: pure functions and value types.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pilvar::duplicates {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one code point starting at text[pos] and advances pos past it. An invalid
// sequence yields U+FFFD and advances past its maximal invalid subpart (at least one byte).
// Requires pos < text.size(). Inline: the text signature runs it for every byte.
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;  // a continuation byte or a byte that never starts a sequence
    return REPLACEMENT_CHARACTER;
  }
  std::size_t p = pos + 1;
  for (int i = 0; i < need; ++i, ++p) {
    if (p >= text.size()) {
      pos = p;  // a truncated sequence at the end is one maximal subpart
      return REPLACEMENT_CHARACTER;
    }
    const auto b = static_cast<unsigned char>(text[p]);
    const bool ok = i == 0 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) {
      pos = p;  // the offending byte starts the next decode
      return REPLACEMENT_CHARACTER;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = p;
  return cp;
}

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

// The whole text decoded (with replacement), as code points.
std::u32string to_code_points(std::string_view text);
std::string to_utf8(std::u32string_view text);

// White space as a text runtime that follows Unicode treats it when stripping: the ASCII
// controls TAB..CR and FS..US, SPACE, NEL, NBSP and the Unicode space and separator
// characters.
inline bool is_white_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Unicode decimal digit (general category Nd).
bool is_decimal_digit(char32_t cp);

// Unicode lower-casing of the whole text (special cases such as U+0130 included); invalid
// UTF-8 is replaced first.
std::string unicode_lower(std::string_view text);

}  // namespace pilvar::duplicates

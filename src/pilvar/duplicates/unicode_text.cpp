/*
 * Converts whole texts between UTF-8 and code points, and lower-cases them by sending non-ASCII
 * text through both conversions first, so that GLib gets valid UTF-8 with U+FFFD in place of
 * invalid sequences.
 */
#include "pilvar/duplicates/unicode_text.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "pilvar/util/ascii.h"

namespace pilvar::duplicates {
// The range is not checked: cp must be at most U+10FFFF and no surrogate, which holds for what
// decode_utf8 returns. The lead byte takes the top bits and every following byte six more: U+00E9
// gives 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // A byte yields at most one code point, so the buffer never has to grow.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8(text, pos));
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return g_unichar_isdigit(static_cast<gunichar>(cp)) != FALSE;
}

std::string unicode_lower(std::string_view text) {
  // Pure ASCII skips both conversions and the GLib allocation.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return ascii_lower(text);
  }
  const std::string valid = to_utf8(to_code_points(text));  // GLib needs valid UTF-8
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())), &g_free);
  return lowered ? std::string(lowered.get()) : valid;
}

}  // namespace pilvar::duplicates

// Text signature: decode as UTF-8 (invalid sequences become U+FFFD), turn CR LF and lone CR
// into LF, drop white space at every line end, drop white space at both ends of the whole
// text, and digest the UTF-8 of the result.
//
// The normalised text is produced in one pass and streamed into the digest: white space is
// held back until the next visible character shows whether it is kept (inside a line, or
// the line breaks before it) or dropped (at a line end, or at the end of the text). Valid
// sequences are copied as they stand (decoding and encoding again gives the same bytes), so
// only white space and invalid bytes need a closer look; runs of plain ASCII go in whole.
#include <xxhash.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pilvar/util/digest.h"
#include "pilvar/duplicates/signature_kinds.h"
#include "pilvar/duplicates/unicode_text.h"

namespace pilvar::duplicates::detail {
namespace {

constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

class NormalisedTextDigest {
 public:
  NormalisedTextDigest() { out_.reserve(FLUSH_AT + 64); }

  void line_break() {
    line_space_.clear();  // white space at a line end is dropped
    ++pending_breaks_;
    held_ = true;
  }

  void space(std::string_view utf8) {
    line_space_ += utf8;
    held_ = true;
  }

  // Visible text (one or more characters, valid UTF-8).
  void visible(std::string_view utf8) {
    if (held_ || !started_) release_space();
    if (out_.size() + utf8.size() > FLUSH_AT) {
      flush();
      if (utf8.size() > FLUSH_AT) {
        sha_.update(utf8);
        return;
      }
    }
    out_ += utf8;
  }

  // Whatever white space is still held back is the end of the text and is dropped.
  std::string finish() {
    flush();
    return "text:" + sha_.hex_digest();
  }

 private:
  static constexpr std::size_t FLUSH_AT = 1 << 16;

  // A visible character follows: the held-back white space is inside the text after all
  // (leading white space of the whole text is dropped).
  void release_space() {
    if (started_) {
      out_.append(pending_breaks_, '\n');
      out_ += line_space_;
    }
    started_ = true;
    pending_breaks_ = 0;
    line_space_.clear();
    held_ = false;
  }

  void flush() {
    sha_.update(out_);
    out_.clear();
  }

  Sha256 sha_;
  std::string out_;
  std::string line_space_;  // white space since the last visible character, on this line
  std::size_t pending_breaks_ = 0;
  bool held_ = false;  // line_space_ or pending_breaks_ hold something
  bool started_ = false;
};

// ASCII that is neither white space nor a line end.
constexpr bool is_visible_ascii(unsigned char b) {
  return b < 0x80 && !(b >= 0x09 && b <= 0x0D) && !(b >= 0x1C && b <= 0x20);
}

}  // namespace

std::uint64_t text_skeleton(std::string_view bytes) {
  // Compact the visible ASCII bytes into a buffer without branches (random binary content
  // would defeat any branch predictor), then digest it once.
  static constexpr auto VISIBLE = [] {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = is_visible_ascii(static_cast<unsigned char>(b));
    return t;
  }();
  thread_local std::unique_ptr<char[]> buf;
  thread_local std::size_t capacity = 0;
  if (capacity < bytes.size()) {
    buf.reset(new char[bytes.size()]);
    capacity = bytes.size();
  }
  char* const out = buf.get();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t k = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[k] = static_cast<char>(in[i]);
    k += VISIBLE[in[i]];
  }
  return XXH3_64bits(out, k);
}

std::string text_signature(std::string_view bytes) {
  NormalisedTextDigest digest;
  const std::size_t n = bytes.size();
  for (std::size_t pos = 0; pos < n;) {
    const auto b = static_cast<unsigned char>(bytes[pos]);
    if (is_visible_ascii(b)) {
      std::size_t run = pos + 1;
      while (run < n && is_visible_ascii(static_cast<unsigned char>(bytes[run]))) ++run;
      digest.visible(bytes.substr(pos, run - pos));
      pos = run;
    } else if (b == '\n') {
      digest.line_break();
      ++pos;
    } else if (b == '\r') {
      pos += (pos + 1 < n && bytes[pos + 1] == '\n') ? 2 : 1;  // CR LF is one break
      digest.line_break();
    } else if (b < 0x80) {
      digest.space(bytes.substr(pos, 1));
      ++pos;
    } else {
      const std::size_t start = pos;
      const char32_t cp = decode_utf8(bytes, pos);
      // U+FFFD spelt out in the text is valid and copied; only an invalid sequence (the
      // decoder consumed bytes other than EF BF BD) is replaced.
      const std::string_view raw = bytes.substr(start, pos - start);
      const bool replaced = cp == REPLACEMENT_CHARACTER && raw != REPLACEMENT_UTF8;
      if (replaced) {
        digest.visible(REPLACEMENT_UTF8);
      } else if (is_white_space(cp)) {
        digest.space(raw);
      } else {
        digest.visible(raw);
      }
    }
  }
  return digest.finish();
}

}  // namespace pilvar::duplicates::detail

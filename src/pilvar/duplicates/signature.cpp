#include "pilvar/duplicates/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "pilvar/duplicates/signature_kinds.h"
#include "pilvar/duplicates/unicode_text.h"
#include "pilvar/util/ascii.h"
#include "pilvar/util/classify.h"

namespace pilvar::duplicates {
namespace {

constexpr std::array<std::string_view, 9> OOXML_EXTENSIONS = {
    ".docm", ".docx", ".dotx", ".potx", ".pptm", ".pptx", ".xlsm", ".xlsx", ".xltx"};
constexpr std::array<std::string_view, 12> TEXT_EXTENSIONS = {".csv", ".htm", ".html", ".json",
                                                              ".log", ".md",  ".rtf",  ".tsv",
                                                              ".txt", ".xml", ".yaml", ".yml"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

using Text = std::u32string;

Text stripped(const Text& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Index where a run of decimal digits ending at `end` starts (== end when there is none).
std::size_t digits_start(const Text& s, std::size_t end) {
  while (end > 0 && is_decimal_digit(s[end - 1])) --end;
  return end;
}

std::size_t spaces_start(const Text& s, std::size_t end) {
  while (end > 0 && is_white_space(s[end - 1])) --end;
  return end;
}

// Rule 2: optional blanks, "copy", optional blanks, optional digits, end of text.
void drop_trailing_copy(Text& s) {
  std::size_t p = spaces_start(s, digits_start(s, s.size()));
  static const Text COPY = U"copy";
  if (p < COPY.size() || s.compare(p - COPY.size(), COPY.size(), COPY) != 0) return;
  s.resize(spaces_start(s, p - COPY.size()));
}

// Rule 3: optional blanks, "(", one or more digits, ")", end of text.
void drop_trailing_counter(Text& s) {
  if (s.empty() || s.back() != U')') return;
  std::size_t d = digits_start(s, s.size() - 1);
  if (d == s.size() - 1 || d == 0 || s[d - 1] != U'(') return;
  s.resize(spaces_start(s, d - 1));
}

bool is_number_separator(char32_t c) {
  return c == U'_' || c == U'-' || is_white_space(c);
}

// Rule 4: one or more blanks, underscores or hyphens, then digits, end of text.
void drop_trailing_number(Text& s) {
  std::size_t d = digits_start(s, s.size());
  if (d == s.size() || d == 0 || !is_number_separator(s[d - 1])) return;
  while (d > 0 && is_number_separator(s[d - 1])) --d;
  s.resize(d);
}

}  // namespace

namespace detail {

// The file may grow while being read: read to the end, but never past the cap.
std::optional<std::string> read_capped(const std::filesystem::path& path) {
  int fd;
  do {
    // Never blocks on a FIFO put where a document was; only a regular file is read.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > SIGNATURE_SIZE_CAP) {
    ::close(fd);
    return std::nullopt;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size) + 1);  // one spare byte detects growth
  std::size_t done = 0;
  bool failed = false;
  for (;;) {
    if (done == data.size()) {
      if (data.size() > SIGNATURE_SIZE_CAP) break;
      data.resize(std::min<std::size_t>(data.size() * 2 + 4096, SIGNATURE_SIZE_CAP + 1));
    }
    const std::size_t want = data.size() - done;
    ssize_t got = ::read(fd, data.data() + done, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    // A short read once the size taken has come is the end: no final empty read.
    if (static_cast<std::size_t>(got) < want && done >= static_cast<std::uintmax_t>(st.st_size))
      break;
  }
  ::close(fd);
  if (failed || done > SIGNATURE_SIZE_CAP) return std::nullopt;
  data.resize(done);
  return data;
}

}  // namespace detail

std::string normalized_stem(std::string_view stem) {
  const Text lowered = to_code_points(unicode_lower(stem));
  Text s = stripped(lowered);
  drop_trailing_copy(s);
  drop_trailing_counter(s);
  drop_trailing_number(s);
  s = stripped(s);
  return to_utf8(s.empty() ? lowered : s);
}

bool has_signature_kind(std::string_view extension) {
  return contains(OOXML_EXTENSIONS, extension) || contains(TEXT_EXTENSIONS, extension);
}

namespace detail {

SignatureKind signature_kind(std::string_view path, const std::optional<std::string>& extension) {
  const std::string ext =
      extension && !extension->empty() ? ascii_lower(*extension) : file_extension(path);
  if (contains(OOXML_EXTENSIONS, ext)) return SignatureKind::kOoxml;
  if (contains(TEXT_EXTENSIONS, ext)) return SignatureKind::kText;
  return SignatureKind::kNone;
}

}  // namespace detail

std::optional<std::string> content_signature(const std::filesystem::path& path,
                                             const std::optional<std::string>& extension) {
  switch (detail::signature_kind(path.native(), extension)) {
    case detail::SignatureKind::kOoxml:
      return detail::ooxml_signature(path);
    case detail::SignatureKind::kText: {
      std::optional<std::string> bytes = detail::read_capped(path);
      if (!bytes) return std::nullopt;
      return detail::text_signature(*bytes);
    }
    case detail::SignatureKind::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace pilvar::duplicates

// Archive signature of Office Open XML files (ZIP archives): SHA-256 over, for each member
// name in code-point order, the name's UTF-8 bytes, a zero byte and the member's
// uncompressed content. Directory entries and the volatile parts (document properties,
// settings, calculation chain) are left out, so saving a document again without changing
// its content keeps its signature.
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "pilvar/util/digest.h"
#include "pilvar/duplicates/signature.h"
#include "pilvar/duplicates/signature_kinds.h"
#include "pilvar/duplicates/unicode_text.h"

namespace pilvar::duplicates::detail {
namespace {

constexpr std::array<std::string_view, 5> VOLATILE_MEMBERS = {
    "docprops/app.xml", "docprops/core.xml", "docprops/custom.xml", "word/settings.xml",
    "xl/calcchain.xml"};

constexpr std::size_t READ_CHUNK = 1 << 16;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool is_volatile(const std::string& name) {
  const std::string lower = unicode_lower(name);
  return std::find(VOLATILE_MEMBERS.begin(), VOLATILE_MEMBERS.end(), lower) !=
         VOLATILE_MEMBERS.end();
}

struct Member {
  std::string name;  // UTF-8
  zip_uint64_t index;
};

// Feeds one member's uncompressed content; false when it cannot be read whole and intact
// (encrypted, unsupported method, damaged data, checksum mismatch).
bool feed_member(zip_t* archive, zip_uint64_t index, Sha256& sha, std::vector<char>& buf) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return false;
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), buf.data(), buf.size());
    if (got < 0) return false;
    if (got == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(got));
  }
  // libzip checks the CRC when the end of the data is read; a mismatch shows up as an
  // error on the last read or on close.
  return zip_fclose(file.release()) == 0;
}

}  // namespace

std::optional<std::string> ooxml_signature(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > SIGNATURE_SIZE_CAP) return std::nullopt;
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!archive) return std::nullopt;

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return std::nullopt;
  std::vector<Member> members;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // ENC_STRICT: UTF-8 where the entry says so, code page 437 otherwise, as the ZIP
    // format defines; libzip hands both back as UTF-8.
    const char* raw = zip_get_name(archive.get(), i, ZIP_FL_ENC_STRICT);
    if (raw == nullptr) return std::nullopt;
    std::string name(raw);
    if (!name.empty() && name.back() == '/') continue;
    if (is_volatile(name)) continue;
    members.push_back({std::move(name), i});
  }
  if (members.empty()) return std::nullopt;
  // Byte order of UTF-8 text is code-point order.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });

  Sha256 sha;
  std::vector<char> buf(READ_CHUNK);
  for (const Member& m : members) {
    sha.update(m.name.data(), m.name.size() + 1);  // the name and its terminating zero
    if (!feed_member(archive.get(), m.index, sha, buf)) return std::nullopt;
  }
  return "ooxml:" + sha.hex_digest();
}

}  // namespace pilvar::duplicates::detail

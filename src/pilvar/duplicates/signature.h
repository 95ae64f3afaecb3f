// Content signatures: digests of what a document says rather than of its bytes, so that a
// re-saved office document (new timestamps, revision counters, calculation chain) or a text
// copied between systems (other line endings, trailing blanks) is recognised as the same
// content. normalized_stem is the cheap name key that decides which files are worth reading.
//
// A signature is "ooxml:" or "text:" followed by 64 lower-case hex digits of a SHA-256, so
// signatures of different kinds never compare equal.
//
// Failure: content_signature never throws for a file's own faults. A missing or unreadable
// file, a file above SIGNATURE_SIZE_CAP, an extension without a signature, an archive that
// is not a valid ZIP, fails a checksum, holds an encrypted member or one in an unsupported
// compression method, and an archive with no content member all give std::nullopt.
// Thread-safety: both functions are pure apart from reading the file; any thread may call
// them concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pilvar::duplicates {

// Files larger than this (64 MiB) get no signature: a file is read whole at most once.
inline constexpr std::uintmax_t SIGNATURE_SIZE_CAP = 67108864;

// The name key of a file stem (its name without the last extension): lower-cased and
// trimmed, with one trailing "copy [n]", then one trailing "(n)", then one trailing number
// after blanks, underscores or hyphens removed, in that order. "Testing copy 3",
// "Testing (1)", "Testing_2" and "IMG_0001" give "testing", ..., "img". When nothing is
// left, the lower-cased stem itself is returned ("copy" stays "copy").
std::string normalized_stem(std::string_view stem);

// The content signature of the file at `path`, or nullopt when it has none (see above).
// `extension` is the inventory's extension (with its dot, any case); when absent or empty
// the path's own last extension decides.
std::optional<std::string> content_signature(const std::filesystem::path& path,
                                             const std::optional<std::string>& extension = {});

// True when the extension (lower case, with its dot) has a signature kind at all: the
// Office Open XML and text extensions.
bool has_signature_kind(std::string_view extension);

}  // namespace pilvar::duplicates

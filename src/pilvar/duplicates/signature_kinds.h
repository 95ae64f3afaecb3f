// The pieces behind content_signature, for callers that sign many files and want to read
// each one once: which kind of signature an extension has, the capped whole-file read, the
// two signature kinds, and a cheap text fingerprint.
// Thread-safety: pure functions apart from reading files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pilvar::duplicates::detail {

enum class SignatureKind { kNone, kOoxml, kText };

// The kind for `extension` (any case, with its dot) or, when absent or empty, for the last
// extension of `path` (a path or a bare file name; only its text is looked at).
SignatureKind signature_kind(std::string_view path, const std::optional<std::string>& extension);

// The whole file, or nullopt on an operating-system error or when it is above the cap.
std::optional<std::string> read_capped(const std::filesystem::path& path);

// "ooxml:<sha256>" over the sorted non-volatile member names and contents of a ZIP
// archive of at most the cap, or nullopt for anything that is not a readable, intact
// archive with content.
std::optional<std::string> ooxml_signature(const std::filesystem::path& path);

// "text:<sha256>" of the normalised text (see signature_text.cpp).
std::string text_signature(std::string_view bytes);

// A 64-bit fingerprint of the visible ASCII characters of a text, in order. Normalising
// never adds, drops or changes one of them (white space, line ends and U+FFFD replacements
// are all outside that set), so two texts with equal text signatures always have equal
// fingerprints: a text whose fingerprint no other text shares cannot share its signature.
std::uint64_t text_skeleton(std::string_view bytes);

}  // namespace pilvar::duplicates::detail

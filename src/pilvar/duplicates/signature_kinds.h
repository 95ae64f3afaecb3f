// The two signature kinds behind content_signature, each over one file.
// Thread-safety: pure apart from reading the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pilvar::duplicates::detail {

// "ooxml:<sha256>" over the sorted non-volatile member names and contents of a ZIP
// archive, or nullopt for anything that is not a readable, intact archive with content.
std::optional<std::string> ooxml_signature(const std::filesystem::path& path);

// "text:<sha256>" of the normalised text (see signature_text.cpp).
std::string text_signature(std::string_view bytes);

struct SignedFile {
  std::optional<std::string> signature;
  // SHA-256 of the raw bytes, when asked for and the signature read the file whole anyway
  // (text kinds); equal to full_hash of the file as it was read.
  std::optional<std::string> sha256;
};

// content_signature, optionally with the SHA-256 of the bytes it read.
SignedFile sign_file(const std::filesystem::path& path, const std::optional<std::string>& extension,
                     bool want_sha256);

}  // namespace pilvar::duplicates::detail

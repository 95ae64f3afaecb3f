// Inventory paths turned into paths on disk, and the keep-both names of copies.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pilvar::compare {

// `root` joined with an inventory path, or nullopt when the relative path could leave the
// root: an absolute path, a ".." component or an empty text. "." and empty components are
// skipped, so "." is the root itself.
std::optional<std::filesystem::path> join_under(const std::filesystem::path& root,
                                                std::string_view relative);

// The name with `tag` before its extension: photo.jpg -> photo~fromB.jpg, archive.tar.gz ->
// archive.tar~fromB.gz, README -> README~fromB, .profile -> .profile~fromB. The extension
// starts at the last "." when that dot is neither the first nor the last character.
std::string tagged_name(std::string_view name, std::string_view tag);

// The same for a path: only its last component changes.
std::filesystem::path tagged(const std::filesystem::path& path, std::string_view tag);

// The n-th fallback name when the first choice is taken: the untagged path with the tag
// "{tag}-{n}", "~copy" standing in for an empty tag (photo~copy-2.jpg, photo~fromB-3.jpg).
std::filesystem::path numbered(const std::filesystem::path& path, std::string_view tag, int n);

}  // namespace pilvar::compare

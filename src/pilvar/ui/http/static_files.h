// Serving files from the folders the web server owns: the built web app, the artwork and
// the thumbnail cache. Names from requests are validated here and only ever looked up
// inside the one folder that serves them.
//
// Thread-safety: pure functions; files are only read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pilvar::ui {

// A thumbnail cache file name: 40 lower-case hexadecimal digits followed by ".jpg".
bool is_thumbnail_name(std::string_view name);

// A single plain file name: letters, digits, "_", "@", "-", "+", "~" and "."; not
// beginning with "." (so never "." or ".."), at most 255 characters.
bool is_safe_file_name(std::string_view name);

// The request path as a path relative to a served folder when every segment is a safe
// file name; nullopt otherwise (no "..", no hidden files, no empty segments).
std::optional<std::filesystem::path> safe_relative_path(std::string_view url_path);

// MIME type from the file name's extension; "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& file);

enum class Links { follow, refuse };

// The content of a regular file, or nullopt when it is missing, not a regular file, too
// large, unreadable, or (with Links::refuse) a symbolic link.
std::optional<std::string> read_regular_file(const std::filesystem::path& file, Links links,
                                             std::size_t max_bytes = 64u << 20);

}  // namespace pilvar::ui

// File categories, ignore rules, the cloud-placeholder test and sizes for people.
// Small pure functions: they never read file content and never touch the database, so
// every part of the program gets the same answer for the same name or status.
//
// Thread-safety: all functions are pure and may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pilvar {

// Category names as stored in files.category and shown across the UI.
inline constexpr std::string_view CATEGORY_IMAGE = "image";
inline constexpr std::string_view CATEGORY_VIDEO = "video";
inline constexpr std::string_view CATEGORY_AUDIO = "audio";
inline constexpr std::string_view CATEGORY_DOCUMENT = "document";
inline constexpr std::string_view CATEGORY_ARCHIVE = "archive";
inline constexpr std::string_view CATEGORY_OTHER = "other";

// Every category, in lookup order, with `other` last.
inline constexpr std::array<std::string_view, 6> CATEGORIES = {CATEGORY_IMAGE,   CATEGORY_VIDEO,
                                                               CATEGORY_AUDIO,   CATEGORY_DOCUMENT,
                                                               CATEGORY_ARCHIVE, CATEGORY_OTHER};

// Extension sets (lower case, with the dot). They do not overlap.
inline constexpr std::array<std::string_view, 18> IMAGE_EXTENSIONS = {
    ".arw", ".bmp", ".cr2", ".cr3", ".dng",  ".gif",  ".jpg",  ".nef",  ".orf",
    ".png", ".raw", ".rw2", ".tif", ".heic", ".heif", ".jpeg", ".tiff", ".webp"};
inline constexpr std::array<std::string_view, 11> VIDEO_EXTENSIONS = {
    ".3gp", ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mts", ".wmv", ".m2ts", ".webm"};
inline constexpr std::array<std::string_view, 8> AUDIO_EXTENSIONS = {
    ".aac", ".m4a", ".mp3", ".ogg", ".wav", ".wma", ".aiff", ".flac"};
inline constexpr std::array<std::string_view, 15> DOCUMENT_EXTENSIONS = {
    ".md",  ".csv", ".doc",  ".key",  ".odt",  ".pdf",   ".ppt",    ".rtf",
    ".txt", ".xls", ".docx", ".pptx", ".xlsx", ".pages", ".numbers"};
inline constexpr std::array<std::string_view, 8> ARCHIVE_EXTENSIONS = {
    ".7z", ".gz", ".bz2", ".dmg", ".iso", ".rar", ".tar", ".zip"};

// Names skipped whatever the settings say: office owner/temporary files and lock files.
inline constexpr std::array<std::string_view, 2> ALWAYS_IGNORED_GLOBS = {"~$*", ".~lock.*#"};

// macOS marks a file whose content lives only in the cloud with this status flag; its
// <sys/stat.h> defines the same name as a macro.
#ifndef SF_DATALESS
inline constexpr std::uint32_t SF_DATALESS = 0x40000000u;
#endif

// The part of a file's status that the placeholder test needs.
struct StatusRecord {
  std::int64_t size = 0;
  std::optional<std::int64_t> blocks;  // allocated blocks, where the platform reports them
  std::uint32_t flags = 0;             // file flags (st_flags); 0 where the platform has none
};

// The status record of a stat(2) result on this platform.
StatusRecord status_record(const struct stat& st);

// Final path component: everything after the last '/'.
std::string_view final_component(std::string_view path);

// Lower-cased extension of the final component, with its dot: the text from the last dot,
// unless that dot is the first or last character of the name (then "").
// "Photo.JPG" -> ".jpg", "archive.tar.gz" -> ".gz", ".bashrc" -> "", "notes." -> "".
std::string file_extension(std::string_view path);

// Category of an extension as returned by file_extension (lower case, with the dot).
std::string_view category_of_extension(std::string_view extension);

// Category name of a path's extension; `other` for an unknown or missing extension.
std::string_view classify(std::string_view path);

// True for the image, video and audio categories.
bool is_media(std::string_view path);

// True when the status looks like an online-only cloud placeholder: blocks are reported,
// are 0 and the size is positive; or the dataless flag is set. Never reads content.
bool is_cloud_placeholder(const StatusRecord& st);

// Byte count for people: "0 B", "1023 B", "1.0 KB", "953.7 MB", "1024.0 PB".
std::string human_size(std::int64_t bytes);

// Whether a directory entry (final name only) is skipped: hidden names when ignore_hidden
// is on, the always-ignored globs, then each pattern in order (a glob when it contains
// '*', '?' or '[', else an exact, case-sensitive name).
bool should_ignore(std::string_view name, const std::vector<std::string>& patterns,
                   bool ignore_hidden);

// The rules of should_ignore prepared once, for a walk that tests every name it meets: the
// answers are the same, but exact names are plain comparisons and a glob goes to fnmatch
// only when the name begins and ends with the glob's fixed text.
//
// Thread-safety: immutable after construction; share freely.
class IgnoreRules {
 public:
  IgnoreRules(const std::vector<std::string>& patterns, bool ignore_hidden);
  bool matches(std::string_view name) const;

 private:
  struct Glob {
    std::string pattern;
    std::string head;  // text every match starts with
    std::string tail;  // text every match ends with
  };
  bool ignore_hidden_;
  std::vector<std::string> names_;
  std::vector<Glob> globs_;
};

}  // namespace pilvar

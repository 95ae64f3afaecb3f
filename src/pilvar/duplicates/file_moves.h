// Moving a user's file without ever overwriting anything, and the folder names of the
// quarantine and review layouts.
//
// A move is a rename without replace on one volume. Across volumes the file is copied
// under a temporary name in the target folder (exclusively, flushed, with its times),
// the copy's size and SHA-256 are compared with the source, the copy is published under
// its final name without replace, and only then is the source removed. After any failure
// the source is untouched and no partial or temporary file is left behind.
//
// Every file operation goes through platform::FileSystem, so tests can inject faults.
// Failure: values (MoveResult), never exceptions for a file's own faults.
// Thread-safety: stateless; safe from any thread as far as the FileSystem is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "pilvar/platform/fs.h"

namespace pilvar::duplicates {

// The folder a drive's files go under: the label with every run of '/', '\' and ':'
// replaced by one '_', surrounding white space removed; "drive" when nothing is left.
std::string drive_folder_name(std::string_view label);

// The batch id of a stored quarantine path: the component right below the first one named
// exactly "Quarantine"; nullopt when there is no such component or nothing below it.
std::optional<std::string> batch_id_of(std::string_view path);

// `target` when nothing exists there, else the first free "{stem} ({n}){suffix}" in the
// same folder, n counting from 1 (suffix: the last extension, empty when there is none).
std::filesystem::path first_free_name(platform::FileSystem& fs,
                                      const std::filesystem::path& target);

// `root`/`folder`/`relative` where `relative` may not climb out of the root: a leading '/'
// is dropped; nullopt when a ".." component would leave it.
std::optional<std::filesystem::path> join_inside(const std::filesystem::path& root,
                                                 std::string_view folder,
                                                 std::string_view relative);

// What to do when the target name is taken (also when it is taken between the check and
// the rename).
enum class NameClash {
  numbered,  // take the next free "{stem} ({n}){suffix}"
  fail,      // give up with file_exists
};

struct MoveResult {
  std::error_code ec;                 // empty on success
  std::string what;                   // the step that failed
  std::filesystem::path destination;  // where the file landed, on success

  bool ok() const { return !ec; }
  // "{what}: {system message}", for audit rows and reports.
  std::string error_text() const;
};

// Moves `src` to `target` (whose folder must exist). `read_size` is the read block of the
// SHA-256 comparison after a copy across volumes.
MoveResult move_file(platform::FileSystem& fs, const std::filesystem::path& src,
                     const std::filesystem::path& target, NameClash clash, std::size_t read_size);

}  // namespace pilvar::duplicates

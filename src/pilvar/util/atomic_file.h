// Replacing a small application state file (settings, server password) as a whole:
// readers see either the old content or the new, never a half-written file.
//
// Thread-safety: thread-safe; two writers of the same path race only on which rename
// lands last, each leaving a complete file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace pilvar {

// Writes `content` to a new temporary file in the target's folder (created exclusively
// with `mode`, so a secret file is never readable by others, not even briefly), flushes
// it to disk and renames it over `path`. Creates the parent folder when missing.
// Throws std::system_error when any step fails; the temporary file is then removed and
// `path` is untouched.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           mode_t mode = 0644);

}  // namespace pilvar

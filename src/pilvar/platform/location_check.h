// Whether a registered location is really there before anything reads it as a whole or
// writes below it. An unplugged disk usually leaves its mount folder behind, empty, on the
// system disk: a plain "the folder exists" test would then read that folder as the drive,
// so a location with a volume identity must also be that volume, mounted at its path.
//
// Nothing here throws; the answer is a state.
// Thread-safety: pure functions over the file system and a const Volumes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pilvar/platform/volumes.h"

namespace pilvar::platform {

enum class LocationState {
  online,        // an existing, readable folder (on its own volume, when it has one)
  missing,       // no mount path, or nothing at it
  not_folder,    // something that is not a folder is there
  unreadable,    // a folder that cannot be listed
  wrong_volume,  // a folder, but not the volume the location was registered on
};

// The state of a location rooted at `mount_path`, registered with `volume_uuid` (none for
// a plain folder).
LocationState location_state(std::string_view mount_path,
                             const std::optional<std::string>& volume_uuid,
                             const Volumes& volumes);

// A short phrase for people: "is not there", "is not a folder", ...
std::string_view describe_location_state(LocationState state);

// True when the folder has no entries (or cannot be listed).
bool folder_is_empty(const std::filesystem::path& dir);

// Lexical normal form of an absolute path without a trailing "/" ("/" stays "/").
std::string normal_path(std::string_view path);

// True when `inner` is `outer` or lies below it, comparing whole components of the
// normal forms.
bool path_within(std::string_view inner, std::string_view outer);

}  // namespace pilvar::platform

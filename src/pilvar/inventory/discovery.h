// Drive discovery: enumerates mounted volumes, describes any folder as an inventory root,
// and derives the stable identity that the drive repository upserts by. A volume is
// identified by its UUID wherever it is mounted, a folder root by its resolved path, and a
// volume without a UUID by its name, file-system type and capacity.
//
// Discovery only reads volume information: it never writes to a drive and never touches
// the database. Platform queries that fail degrade (a volume is left out, a UUID is
// missing) instead of throwing.
//
// Thread-safety: free functions over a const platform::Volumes; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilvar/database/models.h"
#include "pilvar/platform/volumes.h"

namespace pilvar::inventory {

// Description of an inventory root before it is registered.
struct DiscoveredDrive {
  std::string label;
  std::filesystem::path mount_path;  // absolute root path
  std::optional<std::string> volume_uuid;
  std::optional<std::string> fs_type;  // "folder" for a folder root, else null
  std::int64_t total_bytes = 0;        // capacity of the volume holding the root
  std::int64_t free_bytes = 0;
  bool is_removable = false;                  // the root lies on an external volume
  std::optional<std::string> identity_basis;  // set for folder roots: "path:" + path

  // The text the identity is derived from: identity_basis when set, else "uuid:{uuid}",
  // else "fallback:{label}:{fs_type or None}:{total_bytes}".
  std::string identity_text() const;
  // First 32 hex digits (lower case) of the SHA-256 of identity_text().
  std::string identity_hash() const;
  // A drive row for the repository's upsert: no id, empty first/last seen.
  db::Drive to_model() const;

  bool operator==(const DiscoveredDrive&) const = default;
};

// Mounted volumes, each once by identity (the first in path order wins). With the boot
// volume, "/" comes first unless one of the volumes already has its identity.
std::vector<DiscoveredDrive> discover_drives(
    bool include_boot_volume = true, const platform::Volumes& volumes = platform::system_volumes());

// The folder at `path` (a leading `~` expanded, made absolute, links resolved) as a root.
// A path on an external volume keeps the volume's identity with its own name as label;
// any other path except "/" becomes a folder root identified by its path. Null when the
// path is missing, is not a directory, or its volume's space cannot be queried.
std::optional<DiscoveredDrive> describe_path(
    std::string_view path, const platform::Volumes& volumes = platform::system_volumes());

}  // namespace pilvar::inventory

// Location roles of the 3-2-1 backup plan: every scanned location is a master (its files
// must be protected), an onsite backup (its files are the onsite reference) or offsite
// (on neither side of the onsite comparison). Persisted in the settings key
// `location_roles` as drive id text -> role code; only non-default roles are stored.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pilvar/config/settings.h"

namespace pilvar::backup {

enum class LocationRole { master, onsite_backup, offsite };

inline constexpr std::array<LocationRole, 3> ROLES = {
    LocationRole::master, LocationRole::onsite_backup, LocationRole::offsite};
inline constexpr LocationRole DEFAULT_ROLE = LocationRole::master;

// "master", "onsite_backup", "offsite".
std::string_view to_string(LocationRole role);
// "Master", "Onsite backup", "Offsite".
std::string_view display_name(LocationRole role);
// The role of a code; nullopt for anything else.
std::optional<LocationRole> parse_location_role(std::string_view code);

// The role of a drive in the map: its entry when it holds a known code, else master.
LocationRole role_of(const LocationRoles& roles, std::int64_t drive_id);
// The map with the drive set to `role`: master removes the entry.
LocationRoles with_role(LocationRoles roles, std::int64_t drive_id, LocationRole role);

}  // namespace pilvar::backup

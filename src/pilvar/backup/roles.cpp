/*
 * Converts location roles to and from text and keeps the role map sparse, with a missing or
 * unknown entry read as the default role.
 */
#include "pilvar/backup/roles.h"

namespace pilvar::backup {

std::string_view to_string(LocationRole role) {
  switch (role) {
    case LocationRole::master:
      return "master";
    case LocationRole::onsite_backup:
      return "onsite_backup";
    case LocationRole::offsite:
      return "offsite";
  }
  // Reached only for a value outside the enumeration, since each named role returns above.
  return "master";
}

std::string_view display_name(LocationRole role) {
  switch (role) {
    case LocationRole::master:
      return "Master";
    case LocationRole::onsite_backup:
      return "Onsite backup";
    case LocationRole::offsite:
      return "Offsite";
  }
  return "Master";
}

std::optional<LocationRole> parse_location_role(std::string_view code) {
  // Searching through to_string keeps reading and writing on the same codes.
  for (LocationRole r : ROLES) {
    if (to_string(r) == code) return r;
  }
  return std::nullopt;
}

LocationRole role_of(const LocationRoles& roles, std::int64_t drive_id) {
  const auto it = roles.find(std::to_string(drive_id));
  if (it == roles.end()) return DEFAULT_ROLE;
  return parse_location_role(it->second).value_or(DEFAULT_ROLE);
}

LocationRoles with_role(LocationRoles roles, std::int64_t drive_id, LocationRole role) {
  const std::string key = std::to_string(drive_id);
  // Storing the default would break the sparse map: setting drive 12 to master erases key "12".
  if (role == DEFAULT_ROLE) {
    roles.erase(key);
  } else {
    roles[key] = std::string(to_string(role));
  }
  return roles;
}

}  // namespace pilvar::backup

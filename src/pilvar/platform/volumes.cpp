/*
 * Asks statvfs for a file system's block counts and converts them to bytes.
 */
#include "pilvar/platform/volumes.h"

#include <sys/statvfs.h>

namespace pilvar::platform {

std::optional<VolumeSpace> statvfs_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  VolumeSpace s;
  // Blocks are counted in units of f_frsize. Widening both factors first keeps the product from
  // overflowing a narrower type.
  s.total_bytes = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
  s.free_bytes = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  return s;
}

}  // namespace pilvar::platform

#include "pilvar/platform/fs_kind.h"

#if defined(__linux__)
#include <sys/vfs.h>

#include <cerrno>
#endif

namespace pilvar::platform {

PlaceholderFs placeholders_of_fs_type(std::uint64_t f_type) {
  // The kernel's magic numbers (linux/magic.h and the file systems' own headers).
  switch (f_type) {
    case 0x65735546:  // FUSE
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2/3
    case 0xFF534D42:  // CIFS
    case 0x5346414F:  // AFS (OpenAFS)
    case 0x6B414653:  // AFS (kAFS)
    case 0x73757245:  // Coda
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x0BD00BD0:  // Lustre
    case 0x19830326:  // OrangeFS
    case 0x564C:      // NCP
      return PlaceholderFs::possible;
    default:
      return PlaceholderFs::impossible;
  }
}

PlaceholderFs FileSystemKinds::placeholders(const std::filesystem::path& path) const {
#if defined(__linux__)
  struct statfs sf {};
  int rc;
  do rc = ::statfs(path.c_str(), &sf);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return PlaceholderFs::possible;
  // The magic numbers are 32-bit; where f_type is a signed 32-bit word they arrive
  // sign-extended.
  return placeholders_of_fs_type(static_cast<std::uint64_t>(sf.f_type) & 0xFFFFFFFFu);
#else
  (void)path;
  return PlaceholderFs::possible;
#endif
}

const FileSystemKinds& real_file_system_kinds() {
  static const FileSystemKinds kinds;
  return kinds;
}

}  // namespace pilvar::platform

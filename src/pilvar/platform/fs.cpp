#include "pilvar/platform/fs.h"

#include <sys/stat.h>

namespace pilvar::platform {

bool FileStat::is_regular() const {
  return S_ISREG(mode);
}
bool FileStat::is_directory() const {
  return S_ISDIR(mode);
}
bool FileStat::is_symlink() const {
  return S_ISLNK(mode);
}

StatusRecord FileStat::status_record() const {
  StatusRecord r;
  r.size = size;
  r.blocks = blocks;
  r.flags = flags;
  return r;
}

}  // namespace pilvar::platform

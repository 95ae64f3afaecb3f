/*
 * Classifies file status by its mode bits and manages the descriptor of an open directory. A
 * DirHandle owns at most one descriptor, and -1 means closed.
 */
#include "pilvar/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and lose it.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::error_code DirHandle::open(const std::filesystem::path& dir) {
  close();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  fd_ = fd;
  return {};
}

void DirHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting keeps a repeated close, such as the destructor's, from closing a descriptor number
  // reused elsewhere.
  fd_ = -1;
}

}  // namespace pilvar::platform

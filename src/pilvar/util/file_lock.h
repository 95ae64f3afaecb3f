// An advisory lock (flock) on a file, held from construction until destruction or
// release(). Processes use one to know whether another process is working on the same
// inventory. flock belongs to the open file description, so two FileLocks on one path
// conflict even inside one process, and the kernel drops a lock when its holder dies.
//
// Thread-safety: one FileLock is used by one thread at a time; distinct locks are
// independent.
#pragma once

#include <filesystem>
#include <optional>

namespace pilvar {

class FileLock {
 public:
  // Creates `path` when missing and takes an exclusive lock on it without waiting. Nothing
  // when another holder has it. Throws std::system_error when the file cannot be opened or
  // the lock fails for another reason.
  static std::optional<FileLock> try_exclusive(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Gives the lock up now. Idempotent.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pilvar

// A file opened for reading its content, the way the hashing code reads: O_NOATIME where
// the caller may ask for it (reads then never dirty the inode), retried on EINTR, closed
// with the object. Failures throw std::filesystem::filesystem_error naming the path.
//
// Thread-safety: one object per thread; objects are independent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace pilvar {

class ReadOnlyFile {
 public:
  // Throws filesystem_error ("cannot open file for hashing") when the file cannot be opened.
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The size of the open file (fstat), not of whatever the path names by now.
  std::uint64_t size() const;
  // One read at the current position; 0 at the end of the file.
  std::size_t read_some(void* buf, std::size_t n);
  // Reads until n bytes or the end of the file from `offset`; returns the count read.
  std::size_t read_at(void* buf, std::size_t n, off_t offset);
  // Tells the system the file will be read from start to end.
  void advise_sequential();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace pilvar

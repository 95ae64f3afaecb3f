// A file opened for reading its content, the way the hashing code reads: O_NOATIME where
// the caller may ask for it (reads then never dirty the inode), retried on EINTR, closed
// with the object. Only a regular file is ever read: the open cannot block (O_NONBLOCK)
// and anything else found at the path (a FIFO, a device, a folder) is refused. Failures
// throw std::filesystem::filesystem_error naming the path.
//
// Thread-safety: one object per thread; objects are independent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pilvar {

class ReadOnlyFile {
 public:
  // Throws filesystem_error ("cannot open file for hashing") when the file cannot be opened,
  // and ("not a regular file; not read", EINVAL or EISDIR) when the path names anything
  // but a regular file.
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The size of the open file (fstat), not of whatever the path names by now.
  std::uint64_t size() const;
  // One read at the current position; 0 at the end of the file.
  std::size_t read_some(void* buf, std::size_t n);
  // Reads from the current position to the end of the file, handing each piece (at most n
  // bytes, in buf) to sink(const unsigned char*, std::size_t). `expected` is the size the
  // caller took with size(): a short read once that much has come is the end, which saves
  // the final empty read of a small file; before that, reading goes on until a read returns
  // nothing (a file that shrank, or a file system that reads in pieces).
  template <class Sink>
  void read_to_end(unsigned char* buf, std::size_t n, std::uint64_t expected, Sink&& sink) {
    std::uint64_t done = 0;
    for (;;) {
      const std::size_t got = read_some(buf, n);
      if (got == 0) return;
      sink(static_cast<const unsigned char*>(buf), got);
      done += got;
      if (got < n && done >= expected) return;
    }
  }
  // Reads until n bytes or the end of the file from `offset`; returns the count read.
  std::size_t read_at(void* buf, std::size_t n, off_t offset);
  // Tells the system the file will be read from start to end.
  void advise_sequential();

 private:
  std::string path_;  // for error messages
  int fd_ = -1;
};

}  // namespace pilvar

#include "pilvar/duplicates/file_hashes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "pilvar/util/digest.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/log.h"
#include "pilvar/util/timeout.h"

namespace pilvar::duplicates {
namespace {

[[noreturn]] void throw_fs_error(const char* what, const std::string& path, int err) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(err, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(const std::string& path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    do {
      fd_ = ::open(path.c_str(), flags | O_NOATIME);  // owners only; plain open otherwise
      if (fd_ < 0 && errno == EPERM) fd_ = ::open(path.c_str(), flags);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_fs_error("cannot open file for hashing", path, errno);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

FileHashes compute(const std::string& path, HashWant want, const HashSettings& s) {
  switch (want) {
    case HashWant::kQuick:
      return {quick_hash(path, s.quick_hash_bytes), std::nullopt, std::nullopt};
    case HashWant::kFull:
      return {std::nullopt, full_hash(path, s.hash_read_size), std::nullopt};
    case HashWant::kQuickAndKeep:
      return quick_and_keep(path, s.quick_hash_bytes);
  }
  return {};
}

}  // namespace

FileHashes quick_and_keep(const std::string& path, std::size_t sample) {
  {
    Fd fd(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_fs_error("cannot read file status", path, errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Whole-content quick hash (size <= 2 * sample, written so that a huge sample cannot
    // overflow) of a file small enough to keep.
    if (sample >= size / 2 + size % 2 && size <= KEEP_CONTENT_BYTES) {
      std::string content(static_cast<std::size_t>(size), '\0');
      std::size_t done = 0;
      for (;;) {  // to the end, even if the file grew since its status was taken
        if (done == content.size()) content.resize(content.size() * 2 + 4096);
        ssize_t got = ::read(fd.get(), content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_fs_error("cannot read file", path, errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
      }
      content.resize(done);
      Xxh3 quick;
      unsigned char le_size[8];
      for (int i = 0; i < 8; ++i) le_size[i] = static_cast<unsigned char>(size >> (8 * i));
      quick.update(le_size, sizeof le_size);
      quick.update(content.data(), content.size());
      return {quick.hex_digest(), std::nullopt, std::move(content)};
    }
  }
  return {quick_hash(path, sample), std::nullopt, std::nullopt};
}

std::string sha256_text(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

FileHashes guarded_hashes(const std::string& path, HashWant want, const HashSettings& settings) {
  try {
    // The guarded call owns copies of everything it uses: an abandoned call may outlive
    // this frame.
    return run_with_timeout(
        [want, settings](const std::string& p) { return compute(p, want, settings); },
        settings.io_timeout_seconds, path);
  } catch (const IOTimeout&) {
    get_logger("duplicates.engine").warning("hash timed out; skipping file", {{"path", path}});
  } catch (const std::system_error&) {
    // Missing, vanished, unreadable: no hash, no log line.
  }
  return {};
}

}  // namespace pilvar::duplicates

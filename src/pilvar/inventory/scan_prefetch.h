// The file-system half of the scanner's main walk, run on a helper thread ahead of the
// thread that records what it finds.
//
// The helper walks the walk roots in order (each directory before its subdirectories,
// entries in listing order) and, for each directory, drops the subdirectories the scan
// does not enter (excluded paths, then ignored names), takes the status of every file name
// the ignore rules keep, and hands the directory over as one WalkedDir. Directories that
// cannot be listed are handed over as errors, in walk order, so the recording thread sees
// exactly the sequence a walk on its own thread would give. Listing and status calls then
// overlap with the database work instead of adding to it.
//
// The helper runs at most QUEUE_DIRS directories ahead. stop() ends it at the next
// directory; the destructor stops and joins it. WalkedDir buffers are recycled, so a walk
// allocates per directory at most.
//
// Thread-safety: next() and stop() are for the one consuming thread. The file system,
// ignore rules and exclusion set are read from the helper thread while it runs, so they
// must not change meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pilvar/inventory/scan_scope.h"
#include "pilvar/platform/fs.h"
#include "pilvar/platform/fs_kind.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/placeholder_fs.h"

namespace pilvar::inventory::detail {

// One listed directory, or one that could not be listed (`error` set).
struct WalkedDir {
  struct File {
    std::uint32_t name_at = 0;  // offset into names
    std::uint32_t name_len = 0;
    platform::FileStat status;  // following links
    // Whether online-only placeholders can live on the file's file system. Asked only for
    // a file with a size and no blocks, the one case where the answer matters.
    PlaceholderFs placeholders = PlaceholderFs::impossible;
  };

  std::string abs_path;
  std::string rel_path;  // "." for the drive root
  std::error_code error;
  // Listed, but the status of its entries was refused (the folder lacks search
  // permission): the first such error. Its files are not examined.
  std::error_code denied;
  std::string names;        // the kept file names, back to back
  std::vector<File> files;  // kept names whose status could be read, in listing order

  std::string_view name_of(const File& f) const { return {names.data() + f.name_at, f.name_len}; }
};

class WalkPrefetch {
 public:
  static constexpr std::size_t QUEUE_DIRS = 64;

  // Starts the helper thread at once.
  WalkPrefetch(platform::FileSystem& fs, const platform::FileSystemKinds& kinds,
               bool follow_symlinks, std::vector<WalkRoot> roots, const IgnoreRules& ignore,
               const std::unordered_set<std::string>& exclusions);
  ~WalkPrefetch();
  WalkPrefetch(const WalkPrefetch&) = delete;
  WalkPrefetch& operator=(const WalkPrefetch&) = delete;

  // The next directory in walk order, or nullptr when the walk is over. The directory stays
  // valid until the next call. Rethrows what the helper thread failed with.
  const WalkedDir* next();
  // Ends the helper at its next directory; next() then returns nullptr.
  void stop();

 private:
  class Producer;

  void produce();
  // Helper side: the placeholder kind of the file system of the file at `path` (device
  // `dev`); asked once per device.
  PlaceholderFs placeholders(std::uint64_t dev, const std::string& path);
  // Helper side: a buffer to fill (recycled when possible), or nullptr once stopped.
  std::unique_ptr<WalkedDir> take_buffer();
  // Helper side: queues a filled directory; false once stopped.
  bool publish(std::unique_ptr<WalkedDir> dir);

  platform::FileSystem& fs_;
  const platform::FileSystemKinds& kinds_;
  const bool follow_;
  const std::vector<WalkRoot> roots_;
  const IgnoreRules& ignore_;
  const std::unordered_set<std::string>& exclusions_;
  std::unordered_map<std::uint64_t, PlaceholderFs> placeholder_devs_;  // helper thread only

  std::mutex mu_;
  std::condition_variable ready_;  // a directory was queued, or the helper finished
  std::condition_variable room_;   // the queue has room, or stop was asked
  std::deque<std::unique_ptr<WalkedDir>> queue_;
  std::vector<std::unique_ptr<WalkedDir>> spare_;
  std::unique_ptr<WalkedDir> current_;  // the directory last returned by next()
  bool finished_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace pilvar::inventory::detail

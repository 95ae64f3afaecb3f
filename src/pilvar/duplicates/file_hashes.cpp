#include "pilvar/duplicates/file_hashes.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "pilvar/duplicates/signature_kinds.h"
#include "pilvar/util/digest.h"
#include "pilvar/util/guarded_batch.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/log.h"
#include "pilvar/util/read_only_file.h"
#include "pilvar/util/timeout.h"

namespace pilvar::duplicates {
namespace {

FileHashes compute(const std::string& path, HashWant want, bool fingerprint,
                   std::uint64_t expected_size, const HashSettings& s) {
  switch (want) {
    case HashWant::kQuick:
      return {quick_hash(path, s.quick_hash_bytes), std::nullopt};
    case HashWant::kFull:
      return {std::nullopt, full_hash(path, s.hash_read_size)};
    case HashWant::kQuickAndSmallFull:
      return quick_and_small_full(path, s.quick_hash_bytes, fingerprint, expected_size);
  }
  return {};
}

// One reusable buffer per thread for the whole content of a small file.
std::string& small_buffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

FileHashes quick_and_small_full(const std::string& path, std::size_t sample, bool fingerprint,
                                std::uint64_t expected_size) {
  {
    ReadOnlyFile file(path);
    // Read to the end, with no status call: the bytes that come are the size. The buffer
    // holds the size (filled in below) and then the content, so that the quick hash is one
    // digest of one span.
    constexpr std::size_t HEAD = 8;
    std::string& buffer = small_buffer();
    const std::size_t room =
        HEAD + static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, SMALL_FULL_BYTES)) +
        4096;
    if (buffer.size() < room) buffer.resize(room);
    std::size_t done = HEAD;
    for (;;) {
      if (done == buffer.size()) {
        // Larger than it was recorded: past the small limit, it is hashed the ordinary way
        // below.
        if (done - HEAD > SMALL_FULL_BYTES) break;
        buffer.resize(buffer.size() * 2);
      }
      const std::size_t want = buffer.size() - done;
      const std::size_t got = file.read_some(buffer.data() + done, want);
      done += got;
      // The end: a read that returns nothing, or a short read that completes exactly the
      // size expected (a file as it was recorded). Any other count reads on to be sure.
      if (got == 0 || (got < want && done - HEAD == expected_size)) break;
    }
    const std::uint64_t size = done - HEAD;
    // Whole-content quick hash (size <= 2 * sample, written so that a huge sample cannot
    // overflow) of a small file.
    if (size <= SMALL_FULL_BYTES && sample >= size / 2 + size % 2) {
      for (std::size_t i = 0; i < HEAD; ++i) buffer[i] = static_cast<char>(size >> (8 * i));
      const std::string_view bytes(buffer.data() + HEAD, static_cast<std::size_t>(size));
      FileHashes out{xxh3_hex({buffer.data(), done}), sha256_hex(bytes)};
      if (fingerprint) out.fingerprint = detail::text_skeleton(bytes);
      return out;
    }
  }
  return {quick_hash(path, sample), std::nullopt};
}

namespace {

void log_timeout(const std::string& path) {
  get_logger("duplicates.engine").warning("hash timed out; skipping file", {{"path", path}});
}

}  // namespace

void guarded_hashes_each(std::vector<HashJob> jobs, const HashSettings& settings,
                         const std::function<void(std::size_t, FileHashes&&)>& on_done) {
  std::vector<std::uint64_t> weights;
  weights.reserve(jobs.size());
  for (const HashJob& j : jobs) weights.push_back(j.weight);
  std::vector<std::string> paths;  // for the log line of a time-out
  paths.reserve(jobs.size());
  for (const HashJob& j : jobs) paths.push_back(j.path);
  // The call owns a copy of the settings: an abandoned call may outlive this frame.
  run_each_with_timeout(
      std::move(jobs), std::move(weights),
      [settings](const HashJob& j) {
        return compute(j.path, j.want, j.fingerprint, j.expected_size, settings);
      },
      settings.io_timeout_seconds,
      [&](std::size_t i, GuardedResult<FileHashes>&& r) {
        if (r.value) {
          on_done(i, std::move(*r.value));
          return;
        }
        if (r.timed_out) {
          log_timeout(paths[i]);
        } else if (r.error) {
          try {
            std::rethrow_exception(r.error);
          } catch (const std::system_error&) {
            // Missing, vanished, unreadable: no hash, no log line.
          }
        }
        on_done(i, FileHashes{});
      });
}

FileHashes guarded_hashes(const std::string& path, HashWant want, const HashSettings& settings) {
  try {
    // The guarded call owns copies of everything it uses: an abandoned call may outlive
    // this frame.
    return run_with_timeout(
        [want, settings](const std::string& p) { return compute(p, want, false, 0, settings); },
        settings.io_timeout_seconds, path);
  } catch (const IOTimeout&) {
    log_timeout(path);
  } catch (const std::system_error&) {
    // Missing, vanished, unreadable: no hash, no log line.
  }
  return {};
}

}  // namespace pilvar::duplicates

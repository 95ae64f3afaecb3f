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
    ReadOnlyFile file(path);
    const std::uint64_t size = file.size();
    // Whole-content quick hash (size <= 2 * sample, written so that a huge sample cannot
    // overflow) of a file small enough to keep.
    if (sample >= size / 2 + size % 2 && size <= KEEP_CONTENT_BYTES) {
      std::string content(static_cast<std::size_t>(size), '\0');
      std::size_t done = 0;
      for (;;) {  // to the end, even if the file grew since its status was taken
        if (done == content.size()) content.resize(content.size() * 2 + 4096);
        const std::size_t got = file.read_some(content.data() + done, content.size() - done);
        if (got == 0) break;
        done += got;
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
        FileHashes h = compute(j.path, j.want, settings);
        if (j.fingerprint && h.content) h.fingerprint = detail::text_skeleton(*h.content);
        return h;
      },
      settings.io_timeout_seconds, [&](std::size_t i, GuardedResult<FileHashes>&& r) {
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
        [want, settings](const std::string& p) { return compute(p, want, settings); },
        settings.io_timeout_seconds, path);
  } catch (const IOTimeout&) {
    log_timeout(path);
  } catch (const std::system_error&) {
    // Missing, vanished, unreadable: no hash, no log line.
  }
  return {};
}

}  // namespace pilvar::duplicates

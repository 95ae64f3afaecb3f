// Content hashes of files: the sampled quick hash (XXH3-64 over size, head and tail) that
// separates non-duplicates cheaply, and the SHA-256 full hash that proves identity.
//
// Thread-safety: both hashes are reentrant and may run on many threads at once; each
// thread keeps one read buffer of its own, reused for every file it hashes.
// Failure: file-system errors (missing file, permission denied, read error) are thrown as
// std::system_error whose code is the errno value and whose message names the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pilvar {

inline constexpr std::size_t DEFAULT_QUICK_HASH_BYTES = 262144;  // 256 KiB head and tail
inline constexpr std::size_t DEFAULT_HASH_READ_SIZE = 1048576;   // 1 MiB reads

// Quick hash: XXH3-64 (seed 0) of the size as 8 little-endian bytes followed by the whole
// content when the size is at most 2 * sample, else by the first and the last `sample`
// bytes. 16 lower-case hex digits, most significant byte first. Reads at most 2 * sample
// bytes whatever the file's size. A sample of 0 hashes the size alone.
std::string quick_hash(const std::filesystem::path& path,
                       std::size_t sample = DEFAULT_QUICK_HASH_BYTES);

// Full hash: SHA-256 of the whole content, 64 lower-case hex digits. Streams the file in
// reads of `read_size` bytes (0 counts as the default); the size only affects speed.
std::string full_hash(const std::filesystem::path& path,
                      std::size_t read_size = DEFAULT_HASH_READ_SIZE);

// Name of the quick-hash algorithm in use: "xxh3_64".
std::string algorithm_name();

// Bytes read from files by quick_hash on the calling thread since it started (a
// measurement aid for benchmarks and tests).
std::uint64_t quick_hash_bytes_read();

}  // namespace pilvar

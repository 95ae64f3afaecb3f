// Hashing benchmark driver. Times are taken by run.sh around whole invocations, so this
// program does what the peer tools do and prints only a summary line.
//
//   bench_hash full PATH...      SHA-256 of every regular file (directories recursively);
//                                BENCH_READ_SIZE sets the read size (default 1 MiB)
//   bench_hash quick PATH...     quick hash of every regular file, and the bytes it read
//   bench_hash gen DIR COUNT     writes COUNT small files (1 B to 64 KiB) into DIR
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pilvar/util/hashing.h"

namespace fs = std::filesystem;

namespace {

template <class Fn>
int for_each_file(int argc, char** argv, Fn&& fn) {
  std::uint64_t files = 0, mix = 0;
  for (int i = 2; i < argc; ++i) {
    const fs::path root = argv[i];
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
          mix ^= std::hash<std::string>{}(fn(it->path()));
          ++files;
        }
      }
      if (ec) {
        std::fprintf(stderr, "walk %s: %s\n", root.c_str(), ec.message().c_str());
        return 1;
      }
    } else {
      mix ^= std::hash<std::string>{}(fn(root));
      ++files;
    }
  }
  std::printf("files=%llu mix=%016llx quick_bytes_read=%llu\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(mix),
              static_cast<unsigned long long>(pilvar::quick_hash_bytes_read()));
  return 0;
}

int generate(const fs::path& dir, long count) {
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  std::string data(64 * 1024, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (long i = 0; i < count; ++i) {
    // 100 files per folder, like a photo or document tree.
    // (names built with fmt: GCC 12 at -O3 warns falsely on "literal" + std::string)
    fs::path sub = dir / fmt::format("d{}", i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    const std::size_t size = 1 + rng() % data.size();
    const std::size_t offset = rng() % (data.size() - size + 1);
    std::ofstream(sub / fmt::format("f{}.bin", i), std::ios::binary)
        .write(data.data() + offset, static_cast<std::streamsize>(size));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "full" && argc > 2) {
      const char* rs = std::getenv("BENCH_READ_SIZE");
      const std::size_t read_size = rs ? std::strtoull(rs, nullptr, 10) : 0;
      return for_each_file(argc, argv, [read_size](const fs::path& p) {
        return read_size ? pilvar::full_hash(p, read_size) : pilvar::full_hash(p);
      });
    }
    if (mode == "quick" && argc > 2) {
      return for_each_file(argc, argv, [](const fs::path& p) { return pilvar::quick_hash(p); });
    }
    if (mode == "gen" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_hash: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_hash full|quick PATH... | gen DIR COUNT\n");
  return 2;
}

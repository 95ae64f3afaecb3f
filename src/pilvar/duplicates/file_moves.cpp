#include "pilvar/duplicates/file_moves.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cctype>
#include <exception>

#include "pilvar/util/hashing.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;
using platform::FileStat;
using platform::FileSystem;

// A bound on name attempts so a folder that keeps filling up cannot spin forever.
constexpr int MAX_NAME_ATTEMPTS = 10000;
constexpr int MAX_TEMP_ATTEMPTS = 16;

bool exists(FileSystem& fsys, const fs::path& p) {
  FileStat st;
  return !fsys.lstat(p, st);  // a dangling symbolic link still occupies the name
}

std::string random_tag() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // No secret here: the tag only has to differ from names already in the folder.
    static unsigned counter = 0;
    return fmt::format("{:012x}", ++counter);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

MoveResult failure(std::error_code ec, std::string what) {
  return MoveResult{ec, std::move(what), {}};
}

// Renames `from` to `target` without replace, taking the next numbered name when the
// target is taken (also when it was taken after the check) unless the clash must fail.
MoveResult publish(FileSystem& fsys, const fs::path& from, const fs::path& target,
                   NameClash clash) {
  fs::path name = clash == NameClash::numbered ? first_free_name(fsys, target) : target;
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    std::error_code ec = fsys.rename_no_replace(from, name);
    if (!ec) return MoveResult{{}, {}, name};
    if (ec != std::errc::file_exists || clash == NameClash::fail) {
      return failure(ec, "cannot move to " + name.string());
    }
    name = first_free_name(fsys, target);  // someone took the name after our check
  }
  return failure(std::make_error_code(std::errc::file_exists),
                 "no free name for " + target.string());
}

// Whether the copy holds exactly the source's bytes.
std::error_code same_content(FileSystem& fsys, const fs::path& src, const fs::path& copy,
                             std::size_t read_size) {
  FileStat a, b;
  if (auto ec = fsys.stat(src, a)) return ec;
  if (auto ec = fsys.stat(copy, b)) return ec;
  const auto mismatch = std::make_error_code(std::errc::io_error);
  if (a.size != b.size) return mismatch;
  try {
    if (full_hash(src, read_size) != full_hash(copy, read_size)) return mismatch;
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

MoveResult move_across_volumes(FileSystem& fsys, const fs::path& src, const fs::path& target,
                               NameClash clash, std::size_t read_size) {
  const fs::path folder = target.parent_path();
  fs::path temp;
  std::error_code ec;
  for (int attempt = 0; attempt < MAX_TEMP_ATTEMPTS; ++attempt) {
    temp = folder / (".pilvar-part-" + random_tag() + "-" + target.filename().string());
    ec = fsys.copy_file_exclusive(src, temp, platform::CopyMetadata::mode_and_times);
    if (ec != std::errc::file_exists) break;  // that name belongs to someone else: retry
  }
  // From here on the temporary file is ours, so a failure removes it.
  auto drop_temp = [&] {
    if (exists(fsys, temp)) fsys.remove_file(temp);
  };
  if (ec) {
    if (ec != std::errc::file_exists) drop_temp();
    return failure(ec, "cannot copy to " + folder.string());
  }
  if (auto bad = same_content(fsys, src, temp, read_size)) {
    drop_temp();
    if (bad == std::errc::io_error) return failure(bad, "the copy does not match the original");
    return failure(bad, "cannot check the copy");
  }
  MoveResult published = publish(fsys, temp, target, clash);
  if (!published.ok()) {
    drop_temp();
    return published;
  }
  if (auto rm = fsys.remove_file(src)) {
    // Keep one copy only: take the published copy back rather than leave an untracked twin.
    fsys.remove_file(published.destination);
    return failure(rm, "cannot remove the original after copying");
  }
  return published;
}

}  // namespace

std::string MoveResult::error_text() const {
  if (what.empty()) return ec.message();
  return what + ": " + ec.message();
}

std::string drive_folder_name(std::string_view label) {
  std::string out;
  bool in_run = false;
  for (char c : label) {
    const bool sep = c == '/' || c == '\\' || c == ':';
    if (sep && !in_run) out += '_';
    if (!sep) out += c;
    in_run = sep;
  }
  const auto first = out.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "drive";
  const auto last = out.find_last_not_of(" \t\n\r\f\v");
  return out.substr(first, last - first + 1);
}

std::optional<std::string> batch_id_of(std::string_view path) {
  const fs::path p{std::string(path)};
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (it->string() != "Quarantine") continue;
    auto next = std::next(it);
    if (next == p.end() || next->empty()) return std::nullopt;
    return next->string();
  }
  return std::nullopt;
}

fs::path first_free_name(FileSystem& fsys, const fs::path& target) {
  if (!exists(fsys, target)) return target;
  const fs::path folder = target.parent_path();
  const std::string stem = target.stem().string();
  const std::string suffix = target.extension().string();
  for (int n = 1;; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, suffix);
    if (!exists(fsys, candidate) || n >= MAX_NAME_ATTEMPTS) return candidate;
  }
}

std::optional<fs::path> join_inside(const fs::path& root, std::string_view folder,
                                    std::string_view relative) {
  fs::path out = root / std::string(folder);
  for (const auto& part : fs::path(std::string(relative))) {
    if (part.empty() || part == "." || part == part.root_path()) continue;
    if (part == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

MoveResult move_file(FileSystem& fsys, const fs::path& src, const fs::path& target, NameClash clash,
                     std::size_t read_size) {
  MoveResult moved = publish(fsys, src, target, clash);
  if (moved.ec == std::errc::cross_device_link) {
    return move_across_volumes(fsys, src, target, clash, read_size);
  }
  return moved;
}

}  // namespace pilvar::duplicates

// Whether a folder may receive the copies a "move" clean-up relocates. A destination whose
// targets land inside a scanned location (or inside a victim's own folder) would only
// rename the copies where they are: nothing is reclaimed, and the next scan finds them
// again. Example: with /X/data scanned as the location "data", a move to /X gives every
// copy the target /X/data/<its relative path>, which is its own place.
//
// Failure: none; problems are returned as text for the user.
// Thread-safety: pure apart from resolving symbolic links of the paths compared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pilvar::duplicates {

// One copy to be moved: where it is, and where the move would put it.
struct MoveTarget {
  std::filesystem::path source;
  std::filesystem::path target;
};

// The first reason why moving the copies to their targets must not happen, or nullopt.
// `scanned_roots`: the roots of the scanned locations (drive mount paths). `dest_root` is
// the folder the user chose, named in the message.
std::optional<std::string> move_destination_problem(
    const std::filesystem::path& dest_root, const std::vector<std::string>& scanned_roots,
    const std::vector<MoveTarget>& moves);

// Whether `path` is `folder` or lies below it, after resolving symbolic links of the parts
// that exist and normalising both.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace pilvar::duplicates

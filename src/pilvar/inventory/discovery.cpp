/*
 * Turns mount points and user-given paths into inventory roots with a hashed identity. Both entry
 * points go through describe_root, which gathers a volume's facts or gives up when its space is
 * unknown. discover_drives then drops duplicates by identity, while describe_path resolves the
 * path first and may replace the volume's identity with one based on the folder's path. The hash
 * is computed anew on each call, so it follows later changes to the fields it uses.
 */
#include "pilvar/inventory/discovery.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "pilvar/util/log.h"
#include "pilvar/util/user_paths.h"

namespace pilvar::inventory {

namespace {

namespace fs = std::filesystem;

// Half of the 64 digits that SHA-256 gives. Drives are upserted by this text, so another length
// would no longer match stored rows.
constexpr std::size_t IDENTITY_HEX_DIGITS = 32;

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// Describes the root at the absolute path `root` as a volume; null when its space cannot
// be queried.
std::optional<DiscoveredDrive> describe_root(const fs::path& root,
                                             const platform::Volumes& volumes) {
  auto space = volumes.space(root);
  if (!space) return std::nullopt;
  DiscoveredDrive d;
  d.mount_path = root;
  d.total_bytes = space->total_bytes;
  d.free_bytes = space->free_bytes;
  d.is_removable = volumes.is_removable(root);
  // The path / has no filename, so its label must come from the system.
  d.label = root == "/" ? volumes.boot_volume_label() : root.filename().string();
  d.volume_uuid = volumes.volume_uuid(root);
  return d;
}

}  // namespace

std::string DiscoveredDrive::identity_text() const {
  if (identity_basis) return *identity_basis;
  if (volume_uuid) return "uuid:" + *volume_uuid;
  // free_bytes stays out: it changes as the volume is used, and the identity would change with it.
  return "fallback:" + label + ":" + fs_type.value_or("None") + ":" + std::to_string(total_bytes);
}

std::string DiscoveredDrive::identity_hash() const {
  return sha256_hex(identity_text()).substr(0, IDENTITY_HEX_DIGITS);
}

db::Drive DiscoveredDrive::to_model() const {
  db::Drive d;
  d.identity_hash = identity_hash();
  d.label = label;
  d.mount_path = mount_path.string();
  d.volume_uuid = volume_uuid;
  d.fs_type = fs_type;
  d.total_bytes = total_bytes;
  d.free_bytes = free_bytes;
  d.is_removable = is_removable;
  return d;
}

std::vector<DiscoveredDrive> discover_drives(bool include_boot_volume,
                                             const platform::Volumes& volumes) {
  std::vector<DiscoveredDrive> out;
  std::set<std::string> seen;
  for (const fs::path& root : volumes.volume_roots()) {
    auto d = describe_root(root, volumes);
    // Skipped before its identity is recorded, so another mount point of the same volume can still
    // stand for it.
    if (!d) continue;
    // Two mount points of one volume: the first in path order stands for it.
    if (!seen.insert(d->identity_hash()).second) continue;
    out.push_back(std::move(*d));
  }
  if (include_boot_volume) {
    auto boot = describe_root("/", volumes);
    if (boot && !seen.count(boot->identity_hash())) out.insert(out.begin(), std::move(*boot));
  }
  get_logger("inventory.discovery").info("discovered drives", {{"count", out.size()}});
  return out;
}

std::optional<DiscoveredDrive> describe_path(std::string_view path,
                                             const platform::Volumes& volumes) {
  std::error_code ec;
  // canonical fails on a missing path and resolves links, . and .., so different spellings of a
  // folder yield one identity.
  fs::path root = fs::canonical(fs::path(expand_user(path)), ec);
  if (ec || !fs::is_directory(root, ec) || ec) return std::nullopt;

  auto d = describe_root(root, volumes);
  if (!d) return std::nullopt;
  // The path basis outranks the UUID, so two folders on one internal volume stay two roots. A
  // folder on an external volume keeps the volume's identity.
  if (root != "/" && !d->is_removable) {
    std::string name = root.filename().string();
    d->label = name.empty() ? root.string() : name;
    d->fs_type = "folder";
    d->identity_basis = "path:" + root.string();
  }
  return d;
}

}  // namespace pilvar::inventory

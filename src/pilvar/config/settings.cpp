#include "pilvar/config/settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "pilvar/util/atomic_file.h"
#include "pilvar/util/log.h"

namespace pilvar {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Calls f(key, member) for every setting, in file order. One list serves reading,
// writing and the key list, so they cannot drift apart.
template <class Data, class F>
void for_each_field(Data& d, F&& f) {
  f("batch_size", d.batch_size);
  f("follow_symlinks", d.follow_symlinks);
  f("ignore_hidden", d.ignore_hidden);
  f("ignore_patterns", d.ignore_patterns);
  f("hash_read_size", d.hash_read_size);
  f("quick_hash_bytes", d.quick_hash_bytes);
  f("perceptual_threshold", d.perceptual_threshold);
  f("skip_cloud_files", d.skip_cloud_files);
  f("io_timeout_seconds", d.io_timeout_seconds);
  f("excluded_paths", d.excluded_paths);
  f("read_only", d.read_only);
  f("require_approval_for_destructive", d.require_approval_for_destructive);
  f("auto_cleanup_report", d.auto_cleanup_report);
  f("auto_clutter_report", d.auto_clutter_report);
  f("retention_limit", d.retention_limit);
  f("duplicate_scope_drive_ids", d.duplicate_scope_drive_ids);
  f("duplicate_include_media", d.duplicate_include_media);
  f("library_folder_strategy", d.library_folder_strategy);
  f("library_use_sidecars", d.library_use_sidecars);
  f("library_dir_override", d.library_dir_override);
  f("library_built_strategy", d.library_built_strategy);
  f("location_roles", d.location_roles);
  f("offsite_manifest_path", d.offsite_manifest_path);
  f("offsite_sync_script", d.offsite_sync_script);
}

// Each read_value accepts only the JSON type of its setting and leaves `out` alone
// otherwise, so a mistyped value keeps the default.
bool read_value(const ordered_json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

bool read_value(const ordered_json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_value(const ordered_json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool read_value(const ordered_json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

template <class T>
bool read_value(const ordered_json& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    T value{};
    if (!read_value(item, value)) return false;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return true;
}

bool read_value(const ordered_json& v, LocationRoles& out) {
  if (!v.is_object()) return false;
  LocationRoles roles;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return false;
    roles[key] = value.get<std::string>();
  }
  out = std::move(roles);
  return true;
}

// The sane range of each numeric setting. A value outside it (a hand-edited batch_size of
// 10^9 once made every scan fail allocating its batch) is pulled to the nearest bound when
// the file is read, with a warning, instead of failing somewhere later.
struct NumericRange {
  const char* key;
  double lo;
  double hi;
};
constexpr NumericRange NUMERIC_RANGES[] = {
    {"batch_size", 1, 100000},
    {"hash_read_size", 4096, 64LL << 20},
    {"quick_hash_bytes", 4096, 64LL << 20},
    {"perceptual_threshold", 0, 64},
    {"io_timeout_seconds", 1, 3600},
    {"retention_limit", 1, 100000},
};

const NumericRange* range_of(std::string_view key) {
  for (const NumericRange& r : NUMERIC_RANGES) {
    if (key == r.key) return &r;
  }
  return nullptr;
}

void warn_clamped(const NumericRange& r, const std::string& value, const std::string& used) {
  get_logger("config").warning(
      fmt::format("setting {} = {} is outside {}..{}; using {}", r.key, value, r.lo, r.hi, used),
      {{"key", r.key}, {"value", value}, {"min", r.lo}, {"max", r.hi}});
}

void clamp_setting(const char* key, std::int64_t& v) {
  const NumericRange* r = range_of(key);
  if (r == nullptr) return;
  const auto lo = static_cast<std::int64_t>(r->lo);
  const auto hi = static_cast<std::int64_t>(r->hi);
  if (v >= lo && v <= hi) return;
  const std::int64_t used = v < lo ? lo : hi;
  warn_clamped(*r, std::to_string(v), std::to_string(used));
  v = used;
}

void clamp_setting(const char* key, double& v) {
  const NumericRange* r = range_of(key);
  if (r == nullptr) return;
  if (v >= r->lo && v <= r->hi) return;
  const double used = v < r->lo ? r->lo : r->hi;
  warn_clamped(*r, fmt::format("{}", v), fmt::format("{}", used));
  v = used;
}

template <class T>
void clamp_setting(const char*, T&) {}

// Settings files that load() found damaged and no save has replaced yet. The damaged file
// may be all the user has of their settings, so it is not overwritten unseen.
std::mutex& damaged_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& damaged_files() {
  static auto* files = new std::set<std::string>;
  return *files;
}

// Before the first save over a damaged settings file: keeps it as <path>.bad (or .bad.N
// when that exists), as a hard link, so nothing is copied or overwritten. Throws
// std::system_error when it cannot, so the save does not go ahead.
void keep_damaged_aside(const fs::path& path) {
  std::lock_guard<std::mutex> lock(damaged_mu());
  const auto it = damaged_files().find(path.string());
  if (it == damaged_files().end()) return;
  for (int n = 0; n < 100; ++n) {
    const fs::path bad = path.string() + (n == 0 ? ".bad" : ".bad." + std::to_string(n));
    if (::link(path.c_str(), bad.c_str()) == 0) {
      get_logger("config").warning("damaged settings file kept as " + bad.string(),
                                   {{"path", bad.string()}});
      damaged_files().erase(it);
      return;
    }
    if (errno == ENOENT) {  // gone meanwhile: nothing left to keep
      damaged_files().erase(it);
      return;
    }
    if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot keep the damaged settings file as " + bad.string());
    }
  }
  throw std::system_error(EEXIST, std::generic_category(),
                          "cannot keep the damaged settings file " + path.string());
}

ordered_json to_json_value(const LocationRoles& roles) {
  ordered_json obj = ordered_json::object();
  for (const auto& [key, value] : roles) obj[key] = value;
  return obj;
}

template <class T>
ordered_json to_json_value(const T& v) {
  return ordered_json(v);
}

}  // namespace

const std::vector<std::string>& SettingsData::keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> names;
    const SettingsData d;
    for_each_field(d, [&](const char* key, const auto&) { names.emplace_back(key); });
    return names;
  }();
  return all;
}

SettingsData SettingsData::from_dict(const ordered_json& dict) {
  SettingsData d;
  if (!dict.is_object()) return d;
  for_each_field(d, [&](const char* key, auto& member) {
    const auto it = dict.find(key);
    if (it != dict.end() && read_value(*it, member)) clamp_setting(key, member);
  });
  return d;
}

ordered_json SettingsData::to_dict() const {
  ordered_json obj = ordered_json::object();
  for_each_field(*this,
                 [&](const char* key, const auto& member) { obj[key] = to_json_value(member); });
  return obj;
}

std::string SettingsData::to_json_text() const {
  return to_dict().dump(2, ' ', /*ensure_ascii=*/true, ordered_json::error_handler_t::replace);
}

// A file that exists but cannot be used gives the defaults and a warning; it is left as it
// is, and the first save of settings over it keeps it aside first (keep_damaged_aside).
SettingsData SettingsData::load(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) return SettingsData{};
  const auto damaged = [&](const char* why) {
    get_logger("config").warning(
        fmt::format("settings file {} {}; using the default settings", path.string(), why),
        {{"path", path.string()}});
    if (fs::is_regular_file(st)) {
      std::lock_guard<std::mutex> lock(damaged_mu());
      damaged_files().insert(path.string());
    }
    return SettingsData{};
  };
  if (!fs::is_regular_file(st)) return damaged("is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return damaged("cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return damaged("cannot be read");
  const ordered_json parsed =
      ordered_json::parse(text.str(), /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return damaged("is not valid JSON");
  if (!parsed.is_object()) return damaged("does not hold a JSON object");
  return from_dict(parsed);
}

void SettingsData::save(const fs::path& path) const {
  keep_damaged_aside(path);
  write_file_atomically(path, to_json_text());
}

Settings::Settings(fs::path config_path, SettingsData initial)
    : config_path_(std::move(config_path)), data_(std::move(initial)) {}

std::shared_ptr<Settings> Settings::load(const fs::path& config_path) {
  return std::make_shared<Settings>(config_path, SettingsData::load(config_path));
}

SettingsData Settings::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void Settings::save() const {
  std::lock_guard<std::mutex> lock(mu_);
  data_.save(config_path_);
}

void Settings::update(const std::function<void(SettingsData&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(data_);
  data_.save(config_path_);
}

}  // namespace pilvar

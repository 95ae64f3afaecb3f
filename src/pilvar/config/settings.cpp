#include "pilvar/config/settings.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "pilvar/util/atomic_file.h"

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
    if (it != dict.end()) read_value(*it, member);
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

SettingsData SettingsData::load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SettingsData{};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return SettingsData{};
  const ordered_json parsed =
      ordered_json::parse(text.str(), /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return SettingsData{};
  return from_dict(parsed);
}

void SettingsData::save(const fs::path& path) const {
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

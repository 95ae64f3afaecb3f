// User-tunable settings, persisted as config.json in the support directory.
//
// SettingsData is the plain record (24 keys, in file order) with its JSON form.
// Settings is the one shared, mutable copy: job threads read it while the UI thread
// changes it, so every access goes through a mutex; a reader gets either the old or the
// new value of a key, and snapshot() gives a consistent copy of all of them. Each setter
// saves the file before releasing the lock, so saves land in the order of the changes.
//
// Thread-safety: SettingsData is a value type (no sharing); Settings is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pilvar {

// Drive id (as text) -> backup location role ("master", "onsite_backup", "offsite").
using LocationRoles = std::map<std::string, std::string>;

struct SettingsData {
  std::int64_t batch_size = 2000;
  bool follow_symlinks = false;
  bool ignore_hidden = true;
  std::vector<std::string> ignore_patterns = {".DS_Store", "Thumbs.db",  ".Spotlight-V100",
                                              ".Trashes",  ".fseventsd", "@eaDir",
                                              "~$*",       "*.tmp"};
  std::int64_t hash_read_size = 1048576;
  std::int64_t quick_hash_bytes = 262144;
  std::int64_t perceptual_threshold = 10;
  bool skip_cloud_files = true;
  double io_timeout_seconds = 30.0;
  std::vector<std::string> excluded_paths = {"/System",
                                             "/Library",
                                             "/private",
                                             "/Volumes",
                                             "/dev",
                                             "/net",
                                             "/cores",
                                             "/Network",
                                             "/.vol",
                                             "/.Spotlight-V100",
                                             "/.fseventsd",
                                             "/.DocumentRevisions-V100",
                                             "/.TemporaryItems",
                                             "/.PKInstallSandboxManager",
                                             "~/Library",
                                             "~/.Trash"};
  bool read_only = true;
  bool require_approval_for_destructive = true;
  bool auto_cleanup_report = true;
  bool auto_clutter_report = false;
  std::int64_t retention_limit = 50;
  std::vector<std::int64_t> duplicate_scope_drive_ids;
  bool duplicate_include_media = false;
  std::string library_folder_strategy = "smart";
  bool library_use_sidecars = true;
  std::string library_dir_override;
  std::string library_built_strategy;
  LocationRoles location_roles;
  std::string offsite_manifest_path;
  std::string offsite_sync_script;

  bool operator==(const SettingsData&) const = default;

  // Every key, in file order.
  static const std::vector<std::string>& keys();

  // Defaults overwritten by the members of `dict` that are settings keys; other members
  // are ignored. A value of the wrong JSON type leaves that key at its default. A `dict`
  // that is not an object gives the defaults.
  static SettingsData from_dict(const nlohmann::ordered_json& dict);
  // All 24 keys in file order; io_timeout_seconds is always a real.
  nlohmann::ordered_json to_dict() const;
  // The exact config.json text: two-blank indent, ASCII only (\uXXXX escapes, surrogate
  // pairs beyond the BMP), no line end after the closing brace.
  std::string to_json_text() const;

  // The settings in `path`: defaults when the file is missing, unreadable, not valid JSON
  // or not a JSON object (silently; the file is left as it is). Never throws.
  static SettingsData load(const std::filesystem::path& path);
  // Replaces `path` (temporary file + rename), creating its folder when missing.
  // Throws std::system_error when the file cannot be written.
  void save(const std::filesystem::path& path) const;
};

class Settings {
 public:
  // The shared record for `config_path`, starting from `initial`. Saves go to config_path.
  explicit Settings(std::filesystem::path config_path, SettingsData initial = {});
  // Loads `config_path` (rules of SettingsData::load). Never throws.
  static std::shared_ptr<Settings> load(const std::filesystem::path& config_path);

  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  const std::filesystem::path& config_path() const { return config_path_; }

  // A consistent copy of every value: what a job takes once at its start.
  SettingsData snapshot() const;

  // Saves the current values. Throws std::system_error on failure.
  void save() const;

  // Applies `change` to the record and saves, under one lock. When the save throws, the
  // change stays in memory and the error propagates.
  void update(const std::function<void(SettingsData&)>& change);

  // Typed reads of single values.
  std::int64_t batch_size() const { return get(&SettingsData::batch_size); }
  bool follow_symlinks() const { return get(&SettingsData::follow_symlinks); }
  bool ignore_hidden() const { return get(&SettingsData::ignore_hidden); }
  std::vector<std::string> ignore_patterns() const { return get(&SettingsData::ignore_patterns); }
  std::int64_t hash_read_size() const { return get(&SettingsData::hash_read_size); }
  std::int64_t quick_hash_bytes() const { return get(&SettingsData::quick_hash_bytes); }
  std::int64_t perceptual_threshold() const { return get(&SettingsData::perceptual_threshold); }
  bool skip_cloud_files() const { return get(&SettingsData::skip_cloud_files); }
  double io_timeout_seconds() const { return get(&SettingsData::io_timeout_seconds); }
  std::vector<std::string> excluded_paths() const { return get(&SettingsData::excluded_paths); }
  bool read_only() const { return get(&SettingsData::read_only); }
  bool require_approval_for_destructive() const {
    return get(&SettingsData::require_approval_for_destructive);
  }
  bool auto_cleanup_report() const { return get(&SettingsData::auto_cleanup_report); }
  bool auto_clutter_report() const { return get(&SettingsData::auto_clutter_report); }
  std::int64_t retention_limit() const { return get(&SettingsData::retention_limit); }
  std::vector<std::int64_t> duplicate_scope_drive_ids() const {
    return get(&SettingsData::duplicate_scope_drive_ids);
  }
  bool duplicate_include_media() const { return get(&SettingsData::duplicate_include_media); }
  std::string library_folder_strategy() const {
    return get(&SettingsData::library_folder_strategy);
  }
  bool library_use_sidecars() const { return get(&SettingsData::library_use_sidecars); }
  std::string library_dir_override() const { return get(&SettingsData::library_dir_override); }
  std::string library_built_strategy() const { return get(&SettingsData::library_built_strategy); }
  LocationRoles location_roles() const { return get(&SettingsData::location_roles); }
  std::string offsite_manifest_path() const { return get(&SettingsData::offsite_manifest_path); }
  std::string offsite_sync_script() const { return get(&SettingsData::offsite_sync_script); }

  // The values the program changes at run time; each one is saved at once (see update).
  void set_retention_limit(std::int64_t v) { set(&SettingsData::retention_limit, v); }
  void set_auto_cleanup_report(bool v) { set(&SettingsData::auto_cleanup_report, v); }
  void set_auto_clutter_report(bool v) { set(&SettingsData::auto_clutter_report, v); }
  void set_duplicate_scope_drive_ids(std::vector<std::int64_t> v) {
    set(&SettingsData::duplicate_scope_drive_ids, std::move(v));
  }
  void set_duplicate_include_media(bool v) { set(&SettingsData::duplicate_include_media, v); }
  void set_location_roles(LocationRoles v) { set(&SettingsData::location_roles, std::move(v)); }
  void set_offsite_manifest_path(std::string v) {
    set(&SettingsData::offsite_manifest_path, std::move(v));
  }
  void set_offsite_sync_script(std::string v) {
    set(&SettingsData::offsite_sync_script, std::move(v));
  }

 private:
  template <class T>
  T get(T SettingsData::*member) const {
    std::lock_guard<std::mutex> lock(mu_);
    return data_.*member;
  }
  template <class T>
  void set(T SettingsData::*member, T value) {
    update([&](SettingsData& d) { d.*member = std::move(value); });
  }

  const std::filesystem::path config_path_;
  mutable std::mutex mu_;
  SettingsData data_;
};

}  // namespace pilvar

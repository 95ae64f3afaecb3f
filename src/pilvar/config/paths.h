// Where the application keeps its state (support directory: database, logs, settings,
// server password) and where it puts what the user opens (the assets folder: reports,
// libraries, quarantine, thumbnails).
//
// Thread-safety: AppPaths is an immutable value once resolved; copy it freely.
// resolve() reads the environment and creates nothing; ensure() creates directories.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pilvar {

// Looks up an environment variable; std::nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup process_environment();

struct AppPaths {
  std::filesystem::path support_dir;
  std::filesystem::path database_path;  // support_dir/pilvar.db
  std::filesystem::path log_dir;        // support_dir/logs
  std::filesystem::path config_path;    // support_dir/config.json
  std::filesystem::path assets_dir;   // support_dir/"Pilvar Assets" or ~/Documents/"Pilvar Assets"
  std::filesystem::path library_dir;  // assets_dir/MasterLibrary
  std::filesystem::path reports_dir;  // assets_dir/Reports

  // Computes every path from the process environment; creates nothing.
  static AppPaths resolve();
  // Same, reading PILVAR_HOME, XDG_DATA_HOME and HOME through `env`. Without HOME the
  // home directory comes from the password database.
  static AppPaths resolve(const EnvLookup& env);

  // Creates support_dir, log_dir, reports_dir and library_dir with missing parents.
  // Throws std::filesystem::filesystem_error when a directory cannot be created.
  const AppPaths& ensure() const;
};

// The support directory: PILVAR_HOME (with `~` expanded) when set and not empty; else
// home/Library/Application Support/Pilvar where that folder exists (macOS); else
// XDG_DATA_HOME (with `~` expanded; home/.local/share when unset or empty) / Pilvar.
std::filesystem::path resolve_support_dir(const EnvLookup& env);

}  // namespace pilvar

#include "pilvar/config/paths.h"

#include <cstdlib>
#include <system_error>

#include "pilvar/config/constants.h"
#include "pilvar/util/user_paths.h"

namespace pilvar {
namespace fs = std::filesystem;

namespace {

std::string non_empty(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string();
}

std::string home_of(const EnvLookup& env) {
  std::string home = non_empty(env, "HOME");
  return home.empty() ? home_dir() : home;
}

// Absolute, without a trailing separator (so "/tmp/x/" and "/tmp/x" compare equal);
// ".." is kept as typed because it may pass through a symbolic link.
fs::path absolute_of(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  return ec ? fs::path(p) : abs;
}

}  // namespace

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

fs::path resolve_support_dir(const EnvLookup& env) {
  const std::string home = home_of(env);
  const std::string override_dir = non_empty(env, "PILVAR_HOME");
  if (!override_dir.empty()) return absolute_of(expand_user(override_dir, home));

  const fs::path app_support = fs::path(home) / "Library" / "Application Support";
  std::error_code ec;
  if (fs::is_directory(app_support, ec)) return absolute_of(app_support.string()) / APP_NAME;

  std::string data_home = non_empty(env, "XDG_DATA_HOME");
  if (data_home.empty())
    return absolute_of((fs::path(home) / ".local" / "share").string()) / APP_NAME;
  return absolute_of(expand_user(data_home, home)) / APP_NAME;
}

AppPaths AppPaths::resolve() {
  return resolve(process_environment());
}

AppPaths AppPaths::resolve(const EnvLookup& env) {
  AppPaths p;
  p.support_dir = resolve_support_dir(env);
  p.database_path = p.support_dir / "pilvar.db";
  p.log_dir = p.support_dir / "logs";
  p.config_path = p.support_dir / "config.json";
  const std::string assets_name = std::string(APP_NAME) + " Assets";
  // With the override everything lives under it, so a test or a second profile is isolated.
  if (!non_empty(env, "PILVAR_HOME").empty()) {
    p.assets_dir = p.support_dir / assets_name;
  } else {
    p.assets_dir = absolute_of(home_of(env)) / "Documents" / assets_name;
  }
  p.library_dir = p.assets_dir / "MasterLibrary";
  p.reports_dir = p.assets_dir / "Reports";
  return p;
}

const AppPaths& AppPaths::ensure() const {
  for (const fs::path* dir : {&support_dir, &log_dir, &reports_dir, &library_dir}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // A log folder that cannot be made is configure_logging's to report (it falls back to
    // the console): a log that cannot be written must not stop the program.
    if (ec && dir != &log_dir) throw fs::filesystem_error("cannot create directory", *dir, ec);
  }
  return *this;
}

}  // namespace pilvar

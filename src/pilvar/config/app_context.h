// The resolved paths and the shared settings of one application service.
//
// Thread-safety: `paths` is immutable; `settings` is the thread-safe shared record that
// the service, its job threads and the UI all hold.
#pragma once

#include <memory>

#include "pilvar/config/paths.h"
#include "pilvar/config/settings.h"

namespace pilvar {

struct AppContext {
  AppPaths paths;
  std::shared_ptr<Settings> settings;

  // resolve, ensure, then load the settings from paths.config_path.
  // Throws std::filesystem::filesystem_error when a directory cannot be created.
  static AppContext bootstrap();
  static AppContext bootstrap(const EnvLookup& env);
};

}  // namespace pilvar

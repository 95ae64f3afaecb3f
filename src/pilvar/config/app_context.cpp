/*
 * Builds the context in a fixed order: paths first, then their folders, then the settings read
 * from the resolved path.
 */
#include "pilvar/config/app_context.h"

namespace pilvar {

AppContext AppContext::bootstrap() {
  return bootstrap(process_environment());
}

AppContext AppContext::bootstrap(const EnvLookup& env) {
  AppContext ctx;
  ctx.paths = AppPaths::resolve(env);
  ctx.paths.ensure();
  ctx.settings = Settings::load(ctx.paths.config_path);
  return ctx;
}

}  // namespace pilvar

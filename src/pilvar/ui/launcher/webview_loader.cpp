// The program's side of the window: webview_gtk.h answered through the window module,
// loaded on first use. Without the module (a build without WebKitGTK, or a module that does
// not load) there is no window and the desktop form opens the browser instead.
#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "pilvar/ui/launcher/webview_gtk.h"
#include "pilvar/ui/launcher/webview_module.h"
#include "pilvar/util/log.h"

namespace pilvar::ui {
namespace fs = std::filesystem;

const WebviewModule* load_webview_module(const std::vector<fs::path>& dirs, std::string& error) {
  error.clear();
  for (const fs::path& dir : dirs) {
    const fs::path file = dir / WEBVIEW_MODULE_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      error = file.string() + ": " + (why != nullptr ? why : "could not be loaded");
      continue;
    }
    using Entry = const WebviewModule* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, WEBVIEW_MODULE_ENTRY));
    const WebviewModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->abi != WEBVIEW_MODULE_ABI || module->can_open == nullptr ||
        module->run == nullptr || module->pick_folder == nullptr) {
      error = file.string() + ": not a window module of this build";
      dlclose(handle);
      continue;
    }
    return module;  // stays loaded: GTK cannot be unloaded once initialised
  }
  if (error.empty()) error = std::string(WEBVIEW_MODULE_FILE) + " not found";
  return nullptr;
}

std::vector<fs::path> webview_module_dirs(const fs::path& executable) {
  if (executable.empty()) return {};
  const fs::path bin = executable.parent_path();
  return {bin, bin.parent_path() / "lib" / "pilvar"};
}

namespace {

// The module of this process, loaded once; nullptr when there is none.
const WebviewModule* module() {
  static std::once_flag once;
  static const WebviewModule* loaded = nullptr;
  std::call_once(once, [] {
#ifdef PILVAR_HAVE_WEBKIT
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::string error;
    loaded = load_webview_module(webview_module_dirs(ec ? fs::path() : exe), error);
    if (loaded == nullptr) {
      get_logger("ui.launcher").warning("the window module could not be loaded",
                                        {{"error", error}});
    }
#endif
  });
  return loaded;
}

}  // namespace

bool webview_can_open() {
  const WebviewModule* m = module();
  return m != nullptr && m->can_open();
}

void run_webview(const WebviewOptions& options) {
  if (const WebviewModule* m = module()) m->run(options);
}

std::optional<std::string> pick_folder_native(const std::string& start_dir) {
  const WebviewModule* m = module();
  return m != nullptr ? m->pick_folder(start_dir) : std::nullopt;
}

}  // namespace pilvar::ui

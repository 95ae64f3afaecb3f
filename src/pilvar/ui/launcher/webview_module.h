// The interface between the program and its window module, libpilvar_webview.so, which
// alone links GTK and WebKitGTK. The desktop form loads the module when it opens a window,
// so the command-line and server forms never map the web engine's libraries at start-up.
// Both sides are built from this tree with the same compiler, so the table carries C++ types;
// the ABI number guards against a module left over from another build.
//
// Thread-safety: load_webview_module may be called from any thread; the table's functions
// follow the rules of webview_gtk.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/ui/launcher/webview_gtk.h"

namespace pilvar::ui {

inline constexpr int WEBVIEW_MODULE_ABI = 1;
inline constexpr const char* WEBVIEW_MODULE_FILE = "libpilvar_webview.so";
inline constexpr const char* WEBVIEW_MODULE_ENTRY = "pilvar_webview_module";

struct WebviewModule {
  int abi = 0;  // WEBVIEW_MODULE_ABI of the build that made the module
  bool (*can_open)() = nullptr;
  void (*run)(const WebviewOptions& options) = nullptr;
  std::optional<std::string> (*pick_folder)(const std::string& start_dir) = nullptr;
};

// Loads the module from the first of `dirs` that holds it and returns its table (the module
// stays loaded for the life of the process); nullptr with `error` set when no folder holds a
// module that loads and speaks this ABI.
const WebviewModule* load_webview_module(const std::vector<std::filesystem::path>& dirs,
                                         std::string& error);

// Where the program looks for the module: beside its executable (a build tree), then in
// lib/pilvar beside its bin folder (an installed tree).
std::vector<std::filesystem::path> webview_module_dirs(const std::filesystem::path& executable);

}  // namespace pilvar::ui

extern "C" const pilvar::ui::WebviewModule* pilvar_webview_module();

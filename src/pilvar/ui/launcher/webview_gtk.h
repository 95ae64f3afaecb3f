// The native desktop window: a GTK window holding a WebKitGTK web view that shows the
// loopback interface. Links that leave the interface's origin open in the default
// browser instead. Available only when built with WebKitGTK; the window itself lives in a
// module loaded on first use (webview_module.h).
//
// Thread-safety: GTK is single-threaded; call everything from the main thread, except
// pick_folder_native, which any thread may call (it hands the dialog to the main loop).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pilvar::ui {

struct WebviewOptions {
  std::string url;     // first page (carries the launch token)
  std::string origin;  // "http://127.0.0.1:<port>": navigation stays inside it
  std::string title = "Pilvar";
  int width = 1240;
  int height = 840;
  std::filesystem::path icon;  // window icon when the file exists
  std::function<void(const std::string& url)> open_external;
};

// True when built with WebKitGTK, a display is named (DISPLAY or WAYLAND_DISPLAY) and
// GTK could be initialised on it.
bool webview_can_open();

// Shows the window and runs the GTK main loop until it is closed. Call only after
// webview_can_open() returned true.
void run_webview(const WebviewOptions& options);

// The window's folder chooser (single choice, starting in `start_dir` when that is an
// existing folder): the chosen absolute path, or nothing when the user cancels, no window
// is open, the window closes meanwhile, or another choice is already being made. Blocks
// the calling thread until the user answers; never call it from the main thread.
std::optional<std::string> pick_folder_native(const std::string& start_dir);

}  // namespace pilvar::ui

// Handing a URL to the desktop's default browser (xdg-open), started with an argument
// vector, never through a shell.
//
// Thread-safety: thread-safe.
#pragma once

#include <string>

namespace pilvar::ui {

// Starts `xdg-open <url>` for http and https URLs. Returns false when the URL has another
// scheme, the opener cannot be started, or it fails within a few seconds (no browser).
// Does not wait for the browser itself.
bool open_in_browser(const std::string& url);

}  // namespace pilvar::ui

// Starting the user interface in one of its two forms.
//
//  - Desktop form (launch_gui): serves on 127.0.0.1 only, with a random per-launch token
//    that only the launcher's own window receives, and shows the interface in a native
//    1240x840 WebKitGTK window titled "Pilvar" (or in the default browser when PILVAR_UI
//    is "web", or when no display can be opened).
//  - Server form (launch_server): serves on a network interface behind the password
//    login; refuses to start while no password is set.
// Both hand the API to `register_routes`, which adds the application's routes before
// the server accepts a request.
//
// Thread-safety: call from the main thread, once per process.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "pilvar/ui/http/api_router.h"

namespace pilvar::ui {

inline constexpr int DESKTOP_PORT = 8000;
inline constexpr const char* SERVER_HOST = "0.0.0.0";
inline constexpr int SERVER_PORT = 8765;
inline constexpr int WINDOW_WIDTH = 1240;
inline constexpr int WINDOW_HEIGHT = 840;

using RouteRegistrar = std::function<void(ApiRouter&)>;

struct GuiOptions {
  std::optional<bool> native;  // absent: native unless PILVAR_UI is "web"
  int port = DESKTOP_PORT;     // PILVAR_PORT, when set, wins
  // Empty: taken from AppPaths (support folder; assets folder / "Thumbnails").
  std::filesystem::path support_dir;
  std::filesystem::path thumbnails_dir;
  // Browser form only: replaces handing the first address to the default browser (for
  // tests and embedding). Receives that address and a function that stops the server;
  // must return without waiting for the server, which starts serving right after.
  std::function<void(const std::string& first_url, std::function<void()> stop)> open_browser;
};

struct ServeOptions {
  std::string host = SERVER_HOST;
  int port = SERVER_PORT;
  std::filesystem::path support_dir;     // empty: AppPaths
  std::filesystem::path thumbnails_dir;  // empty: AppPaths
  // TLS: PEM certificate chain and private key, both or neither.
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
  // Where the messages go (standard error when null).
  std::ostream* err = nullptr;
};

// Runs the desktop form until its window closes (or, in the browser form, until the
// process is stopped). Returns the process exit status: 0 after a normal end, 2 for a
// PILVAR_PORT that is not a port number (nothing is started), 1 when the server cannot
// listen. Messages go to standard error.
int launch_gui(const GuiOptions& options, const RouteRegistrar& register_routes);

// Runs the server form until the process is stopped. Without a server password it prints
//   No server password is set. Run:
//       pilvar set-password
//   then start the server again.
// to standard error and returns 1 before opening any port (a password file that exists
// but is damaged or unreadable is named, with the reason, instead); 1 also when it cannot
// listen or load the TLS files. Serving on an address other than loopback without TLS
// prints a warning that the password and the pages travel unencrypted.
int launch_server(const ServeOptions& options, const RouteRegistrar& register_routes);

// ---- Decisions from the environment (pure, for tests) --------------------------------

// True for a host that only this machine can reach: "localhost", "::1", "127.x.y.z".
bool is_loopback_host(const std::string& host);

// `native` when given; otherwise true unless PILVAR_UI (`ui_env`) equals "web".
bool resolve_native(std::optional<bool> native, const std::optional<std::string>& ui_env);

struct PortChoice {
  int port = 0;
  std::string error;  // non-empty: the value was refused, with a sentence saying why
};
// PILVAR_PORT (`port_env`) read as a whole number from 1 to 65535 when set; otherwise
// `fallback`.
PortChoice resolve_port(int fallback, const std::optional<std::string>& port_env);

}  // namespace pilvar::ui

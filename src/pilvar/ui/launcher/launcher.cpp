/*
 * Starts the web server in its desktop or server form and returns the process exit status. Both
 * forms complete the folders, fill the options from base_options, build the router with build_api
 * and bind before serving. launch_gui then runs a window beside the started server, or blocks in
 * serve() while a browser uses it. launch_server first checks the password, the port and the TLS
 * pair, so a refused start registers no routes and opens no port.
 */
#include "pilvar/ui/launcher/launcher.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "pilvar/config/constants.h"
#include "pilvar/config/paths.h"
#include "pilvar/ui/http/auth_store.h"
#include "pilvar/ui/http/server.h"
#include "pilvar/ui/launcher/external_open.h"
#include "pilvar/ui/launcher/stop_signals.h"
#include "pilvar/ui/launcher/webview_gtk.h"
#include "pilvar/util/log.h"
#include "pilvar/util/resources.h"

namespace pilvar::ui {
namespace fs = std::filesystem;

namespace {

const Logger& launcher_log() {
  return get_logger("ui.launcher");
}

// A variable that is set but empty gives an empty string, not nullopt, so an empty PILVAR_PORT is
// refused by resolve_port instead of falling back.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// Fills the folders the caller left empty from the application's paths, and makes sure
// the thumbnail cache exists (it is served even before anything was cached).
void complete_paths(fs::path& support_dir, fs::path& thumbnails_dir) {
  if (support_dir.empty() || thumbnails_dir.empty()) {
    const AppPaths paths = AppPaths::resolve();
    if (support_dir.empty()) support_dir = paths.support_dir;
    if (thumbnails_dir.empty()) thumbnails_dir = paths.assets_dir / "Thumbnails";
  }
  // With an error_code, a failure does not throw: it is logged and the launch goes on.
  std::error_code ec;
  fs::create_directories(thumbnails_dir, ec);
  if (ec) {
    launcher_log().warning("could not create the thumbnail folder",
                           {{"path", thumbnails_dir.string()}, {"error", ec.message()}});
  }
}

// Sets what both forms share. Host, port and the token or password settings are left for the
// caller to add.
ServerOptions base_options(ServerMode mode, const fs::path& thumbnails_dir) {
  ServerOptions o;
  o.mode = mode;
  o.web_root = bundled_path("web", "dist");
  o.artwork_dir = resource_assets_dir();
  o.thumbnails_dir = thumbnails_dir;
  return o;
}

// The window's folder chooser: {"start_dir": "/abs"} (optional) answers {"path": "/abs"} or
// {"path": null} when nothing was chosen. Only the desktop form with a window has it.
void add_folder_chooser_route(ApiRouter& api) {
  api.post("/api/ui/pick_folder", [](const ApiRequest& req) -> ApiResponse {
    const std::string start = req.opt_text("start_dir").value_or("");
    // An absent start_dir and an empty one are treated alike: both skip this check and reach the
    // chooser as "".
    if (!start.empty() && !fs::path(start).is_absolute()) {
      throw ApiError(400, "'start_dir' must be an absolute path.");
    }
    const std::optional<std::string> chosen = pick_folder_native(start);
    return nlohmann::json{{"path", chosen ? nlohmann::json(*chosen) : nlohmann::json(nullptr)}};
  });
}

std::shared_ptr<const ApiRouter> build_api(const RouteRegistrar& register_routes, ServedForm form,
                                           bool folder_chooser = false) {
  auto api = std::make_shared<ApiRouter>();
  // The form is set before register_routes runs, so the registrar receives a router that already
  // has it. An empty registrar is allowed and adds nothing.
  api->set_form(form);
  if (register_routes) register_routes(*api);
  if (folder_chooser) add_folder_chooser_route(*api);
  return api;
}

}  // namespace

int launch_gui(const GuiOptions& options, const RouteRegistrar& register_routes) {
  const bool native = resolve_native(options.native, env("PILVAR_UI"));
  const PortChoice port = resolve_port(options.port, env("PILVAR_PORT"));
  // Refused before complete_paths, so a bad PILVAR_PORT leaves no folder behind.
  if (!port.error.empty()) {
    std::cerr << port.error << "\n";
    return 2;
  }
  fs::path support_dir = options.support_dir, thumbnails_dir = options.thumbnails_dir;
  complete_paths(support_dir, thumbnails_dir);

  // Decided before the routes: the window brings the native folder chooser with it.
  const bool window = native && webview_can_open();
  ServerOptions so = base_options(ServerMode::desktop, thumbnails_dir);
  so.host = "127.0.0.1";
  so.port = port.port;
  so.native_folder_chooser = window;
  const std::string token = make_launch_token();
  so.desktop_token = token;
  // The options are moved away here; the token keeps its own variable because the first address
  // still needs it.
  WebServer server(std::move(so), build_api(register_routes, ServedForm::desktop, window));
  try {
    // Has to come before the first address is built: with port 0 the system picks the port, and
    // origin() can name it only after binding.
    server.bind();
  } catch (const std::exception& e) {
    std::cerr << "Pilvar could not start: " << e.what() << "\n";
    return 1;
  }
  // The token travels only in this first address, which goes to our own window (or the
  // user's browser); the server swaps it for a cookie and drops it from the address bar.
  const std::string first_url = server.origin() + "/?token=" + token;

  if (window) {
    launcher_log().info("opening window", {{"port", server.port()}});
    // start() returns while the server keeps running, which leaves this thread free for
    // run_webview until the window closes.
    server.start();
    WebviewOptions wo;
    wo.url = first_url;
    wo.origin = server.origin();
    wo.title = std::string(APP_DISPLAY_NAME);
    wo.width = WINDOW_WIDTH;
    wo.height = WINDOW_HEIGHT;
    wo.icon = asset_path("PilvarLogoIcon.svg");
    wo.open_external = [](const std::string& url) { open_in_browser(url); };
    run_webview(wo);
    server.stop();  // closing the window ends the program
    return 0;
  }

  if (native) launcher_log().info("no display for a window; using the browser");
  std::cout << "Pilvar is running at " << server.origin() << "/ (press Ctrl+C to stop)."
            << std::endl;
  // Runs on this thread before serve(), so a callback that waited here for an answer from the
  // server would never return. open_in_browser may itself take about three seconds while it waits
  // for the opener's verdict.
  if (options.open_browser) {
    options.open_browser(first_url, [&server] { server.stop(); });
  } else if (!open_in_browser(first_url)) {
    std::cout << "Open this address in your browser:\n    " << first_url << std::endl;
  }
  // Declared after the server, so it is destroyed first; its callback holds a reference to the
  // server and must not outlive it.
  const StopOnSignals on_ctrl_c([&server] { server.stop(); });
  return server.serve() ? 0 : 1;
}

int launch_server(const ServeOptions& options, const RouteRegistrar& register_routes) {
  std::ostream& err = options.err ? *options.err : std::cerr;
  fs::path support_dir = options.support_dir, thumbnails_dir = options.thumbnails_dir;
  complete_paths(support_dir, thumbnails_dir);
  // Comes before has_password so that a damaged file is reported as such and not as a missing
  // password.
  if (std::optional<std::string> problem = auth_file_problem(support_dir)) {
    err << "The server password file " << auth_file_path(support_dir).string()
        << " is damaged or unreadable (" << *problem << "). Run:\n"
        << "    pilvar set-password\n"
        << "to write a new one, then start the server again.\n";
    return 1;
  }
  if (!has_password(support_dir)) {
    err << "No server password is set. Run:\n"
        << "    pilvar set-password\n"
        << "then start the server again.\n";
    return 1;
  }
  // The password checks come first: with no password set, a bad port still ends in status 1, not
  // 2.
  if (options.port < 1 || options.port > 65535) {
    err << "The port must be a whole number from 1 to 65535.\n";
    return 2;
  }
  // The two differ only when exactly one path was given; both empty means plain HTTP.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    err << "TLS needs both --cert and --key.\n";
    return 2;
  }
  ServerOptions so = base_options(ServerMode::server, thumbnails_dir);
  so.host = options.host;
  so.port = options.port;
  so.support_dir = support_dir;
  so.tls_cert = options.tls_cert;
  so.tls_key = options.tls_key;
  const bool tls = !options.tls_cert.empty();
  // A pointer, so that the server can be built inside the try block and still be used after it.
  std::unique_ptr<WebServer> server;
  // Covers reading the session secret, the caller's route registration and the server's
  // constructor; an exception from any of them becomes a message and status 1.
  try {
    so.session_secret = session_secret(support_dir);
    server =
        std::make_unique<WebServer>(std::move(so), build_api(register_routes, ServedForm::server));
  } catch (const std::exception& e) {
    err << "Pilvar could not start: " << e.what() << "\n";
    return 1;
  }
  launcher_log().info("server auth enabled");
  launcher_log().info("starting server",
                      {{"host", options.host}, {"port", options.port}, {"tls", tls}});
  try {
    server->bind();
  } catch (const std::exception& e) {
    err << "Pilvar could not start: " << e.what() << "\n";
    return 1;
  }
  if (!tls && !is_loopback_host(options.host)) {
    err << "Warning: serving without TLS on " << options.host
        << ": the password and every page cross the network unencrypted. Give --cert and --key, "
           "or reach the server only through a VPN or an encrypting proxy.\n";
    launcher_log().warning("serving without TLS on a network interface", {{"host", options.host}});
  }
  std::cout << "Pilvar is serving on " << (tls ? "https://" : "http://") << options.host << ":"
            << server->port() << " (press Ctrl+C to stop)." << std::endl;
  const StopOnSignals on_ctrl_c([&server] { server->stop(); });
  return server->serve() ? 0 : 1;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace pilvar::ui

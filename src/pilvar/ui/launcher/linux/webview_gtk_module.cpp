// The window module (libpilvar_webview.so): the GTK window with its WebKitGTK web view.
// Built apart from the program so that only the desktop form, when it opens a window,
// maps GTK, WebKit and their libraries; the command-line and server forms start without
// them. The program reaches it through pilvar_webview_module() (see webview_module.h).
//
// Thread-safety: GTK is single-threaded; everything runs on the main thread except
// pick_folder, which hands the dialog to the main loop and waits for the answer.
#include "pilvar/ui/launcher/webview_module.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace pilvar::ui {
namespace {

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

bool inside_origin(const std::string& uri, const std::string& origin) {
  return uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?") ||
         uri.starts_with(origin + "#") || uri == "about:blank";
}

// Navigation inside the interface goes ahead; anything else opens in the browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto* options = static_cast<const WebviewOptions*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      inside_origin(uri, options->origin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (options->open_external && (uri.starts_with("http://") || uri.starts_with("https://"))) {
    options->open_external(uri);
  }
  return TRUE;
}

// The open window, for the folder chooser; written on the main thread only.
GtkWindow* g_window = nullptr;
// Whether the main loop runs and can still answer a choice.
std::atomic<bool> g_loop_running{false};
// One choice at a time: a second request while a dialog is open gets nothing.
std::atomic<bool> g_choosing{false};

struct PickRequest {
  std::string start_dir;
  std::promise<std::optional<std::string>> answer;
};

// Runs on the main loop: shows the dialog (its own nested loop) and answers.
gboolean run_pick(gpointer data) {
  auto* request = static_cast<std::shared_ptr<PickRequest>*>(data);
  std::optional<std::string> chosen;
  if (g_window != nullptr) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Choose a folder", g_window,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    const std::string& start = (*request)->start_dir;
    if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = name;
        g_free(name);
      }
    }
    g_object_unref(dialog);
  }
  (*request)->answer.set_value(std::move(chosen));
  return G_SOURCE_REMOVE;
}

void on_window_destroyed(GtkWidget*, gpointer) {
  g_window = nullptr;  // a choice still queued finds no window and answers nothing
  gtk_main_quit();
}

void drop_pick(gpointer data) {
  delete static_cast<std::shared_ptr<PickRequest>*>(data);
}


std::optional<std::string> pick_folder(const std::string& start_dir) {
  if (!g_loop_running.load() || g_choosing.exchange(true)) return std::nullopt;
  struct Release {
    ~Release() { g_choosing.store(false); }
  } release;
  auto request = std::make_shared<PickRequest>();
  request->start_dir = start_dir;
  std::future<std::optional<std::string>> answer = request->answer.get_future();
  // The main loop holds its own reference: the request outlives this call if the window
  // closes before the dialog ran.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_pick,
                             new std::shared_ptr<PickRequest>(request), drop_pick);
  while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!g_loop_running.load()) return std::nullopt;  // the window closed
  }
  return answer.get();
}

bool can_open() {
  return display_named() && gtk_init_check(nullptr, nullptr);
}

void run(const WebviewOptions& options) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (!options.icon.empty()) {
    gtk_window_set_icon_from_file(GTK_WINDOW(window), options.icon.c_str(), nullptr);
  }
  // An ephemeral context: the launch cookie lives only as long as this window.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                   const_cast<WebviewOptions*>(&options));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(window);
  g_window = GTK_WINDOW(window);
  g_loop_running.store(true);
  gtk_main();
  g_loop_running.store(false);
  g_window = nullptr;
}

const WebviewModule MODULE{WEBVIEW_MODULE_ABI, &can_open, &run, &pick_folder};

}  // namespace
}  // namespace pilvar::ui

extern "C" const pilvar::ui::WebviewModule* pilvar_webview_module() {
  return &pilvar::ui::MODULE;
}

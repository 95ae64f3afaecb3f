/*
 * Shows one GTK window around a WebKitGTK view and keeps its navigation inside a single origin.
 * webview_can_open initialises GTK, which run_webview relies on, so it has to succeed first.
 * run_webview then blocks in the GTK main loop, from which on_decide_policy is called to accept a
 * page or hand it to the caller's open_external. Without PILVAR_HAVE_WEBKIT the first answers
 * false and the second does nothing.
 */
#include "pilvar/ui/launcher/webview_gtk.h"

#include <cstdlib>

#ifdef PILVAR_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace pilvar::ui {
namespace {

[[maybe_unused]] bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

#ifdef PILVAR_HAVE_WEBKIT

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
  // A new-window request fails this test even for the interface's own pages, so it goes to
  // open_external.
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

#endif

}  // namespace

bool webview_can_open() {
#ifdef PILVAR_HAVE_WEBKIT
  // The names are tested first, so GTK is not initialised when both variables are unset or empty.
  return display_named() && gtk_init_check(nullptr, nullptr);
#else
  return false;
#endif
}

void run_webview(const WebviewOptions& options) {
#ifdef PILVAR_HAVE_WEBKIT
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
  // The handler keeps the address of the caller's options, which stays valid because this function
  // returns only after gtk_main does.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                   const_cast<WebviewOptions*>(&options));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
#else
  (void)options;
#endif
}

}  // namespace pilvar::ui

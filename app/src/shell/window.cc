/*
 * Builds the one window and its web view, and limits what the page can do. The constructor sets up
 * the window, then a web view on a shared ephemeral context that has the own scheme registered,
 * then the bridge and an optional test script. It connects the policy, create, context-menu, close
 * and destroy handlers before loading the start page. Inside the view only own pages load;
 * new-window requests never make a view, and only the fixed outside pages reach the system
 * browser. After GTK destroys the window, window_ and view_ are null, so show, hide and emit do
 * nothing.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "shell/identity.h"
#include "shell/navigation.h"
#include "shell/scheme.h"

namespace shell {

namespace {

// Opens one of the fixed outside pages in the system browser; the child is
// reaped when it ends.
void open_outside(const std::string& uri) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GPid pid = 0;
  // With G_SPAWN_DO_NOT_REAP_CHILD, GLib does not reap the child itself, so the child watch added
  // below reaps it. A failed spawn is dropped without any report.
  if (g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                    nullptr, &pid, nullptr))
    g_child_watch_add(pid, +[](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
}

std::string request_uri(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null URI becomes the empty string, which the policy checks then judge like any other URI.
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      const std::string uri = request_uri(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // A navigation inside the view goes ahead only for own pages; every other URI is refused,
      // outside pages included. Returning TRUE marks the decision as taken here.
      if (is_own_page(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      const std::string uri = request_uri(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // The request is always ignored, so no second view ever opens; a fixed outside page
      // additionally goes to the browser.
      if (is_fixed_outside_page(uri)) open_outside(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;  // responses: WebKit's own handling
  }
}

// window.open: no second view is ever made; of the outside pages only the two
// fixed ones open, in the system browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_fixed_outside_page(uri)) open_outside(uri);
  // Returning null tells WebKit that no new view was made.
  return nullptr;
}

// Only editable fields keep a context menu (cut, copy, paste); elsewhere its
// entries would open links or reload the page.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // Returning TRUE suppresses the menu; FALSE lets WebKit show its own.
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

GdkPixbuf* icon_pixbuf(const Context& c) {
  GBytes* bytes = g_bytes_new(c.icon_rgba.data(), c.icon_rgba.size());
  // The bytes are read as 8-bit RGBA with alpha, kIconSize square, kIconSize * 4 bytes per row.
  // For a size of 32 that is a 128-byte row and 4096 bytes in all. The pixbuf keeps its own
  // reference, so dropping ours afterwards is fine.
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4);
  g_bytes_unref(bytes);
  return p;
}

WebKitWebContext* page_context() {
  // A function-local static is built once, so every view shares one context and the scheme is
  // registered a single time.
  static WebKitWebContext* context = [] {
    // ephemeral: the page keeps nothing between launches
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_scheme(c);
    return c;
  }();
  return context;
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, const Context& context, bool hidden, WindowHooks hooks)
    : hooks_(std::move(hooks)) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  // The title is copied into a std::string to get a null-terminated c_str().
  gtk_window_set_title(window_, std::string(kWindowTitle).c_str());
  gtk_widget_set_name(GTK_WIDGET(window_), std::string(kWindowLabel).c_str());
  gtk_window_set_role(window_, std::string(kWindowLabel).c_str());
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  // Only the min fields are read, because only GDK_HINT_MIN_SIZE is passed.
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = icon_pixbuf(context)) {
    gtk_window_set_icon(window_, icon);
    // The icon also becomes the default for windows made later. The window holds its own
    // reference, so ours is released next.
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The context and the content manager are construct-time properties, hence g_object_new. The
  // view keeps the manager alive after our unref.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(), "user-content-manager",
                                       content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // The page may use the clipboard. It gets no inspector, no script-opened windows and no access
  // from file URLs.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The bridge is installed before the start page loads at the end of the constructor, so it
  // exists from the first document.
  install_bridge(content, view_, window_, hooks_.invoke);
  if (!hooks_.extra_script.empty()) {
    const gchar* allow[] = {"zub://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(hooks_.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (hooks_.print_page_titles) {
    // Each title change prints one "PAGE-TITLE <title>" line and flushes it, so a test reading the
    // pipe sees it at once; a null title prints as empty.
    g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                       const char* t = webkit_web_view_get_title(v);
                       std::printf("PAGE-TITLE %s\n", t ? t : "");
                       std::fflush(stdout);
                     }),
                     nullptr);
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<MainWindow*>(data);
                     // With no hook, or a hook answering false, FALSE lets GTK's default handling
                     // destroy the window. Otherwise the window is only hidden, and TRUE stops the
                     // destroy.
                     if (!self->hooks_.hide_on_close || !self->hooks_.hide_on_close()) return FALSE;
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   this);

  // after the last close GTK destroys the window; later calls then do nothing
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     // Once these are null, show, hide and emit return without touching GTK.
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   this);

  // Loading starts even for a hidden window, so the page is ready when show() maps it.
  webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (!hidden) gtk_window_present(window_);
}

void MainWindow::show() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  // The window is restored if minimized, then raised and focused.
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::emit(std::string_view event, std::string_view payload_json) {
  // Events sent after the window is destroyed are dropped.
  if (view_) dispatch_event(view_, event, payload_json);
}

}  // namespace shell

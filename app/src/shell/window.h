// Window "main": a GtkApplicationWindow holding the web view of the page,
// with the identity's title, default and minimum sizes, the default icon,
// the page's own scheme, the bridge and the navigation rules. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/bridge.h"
#include "shell/context.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

struct WindowHooks {
  // Asked on a close request: true keeps the application running and only
  // hides the window.
  std::function<bool()> hide_on_close;
  Invoke invoke;
  // Test programs only: the page's titles to standard output.
  bool print_page_titles = false;
  // Test programs only: one more user script for the own page (see AppOptions).
  std::string extra_script;
};

class MainWindow {
 public:
  // Creates the window and starts loading the start page; the window is shown
  // unless `hidden` (it is then never mapped until show()).
  MainWindow(GtkApplication* app, const Context& context, bool hidden, WindowHooks hooks);

  // Show, unminimize, focus; nothing is reported.
  void show();
  void hide();
  // Sends an event to the page (no-op while another page is shown).
  void emit(std::string_view event, std::string_view payload_json);

  // Null once GTK destroyed the window (after the last close).
  GtkWindow* window() const { return window_; }

 private:
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowHooks hooks_;
};

}  // namespace shell

// The page bridge: a user script defines `window.__zub` in the main frame of
// zub://localhost with exactly three entry points:
//   invoke(command, args) -> Promise of the command's JSON value, rejected
//                            with the error text;
//   listen(event, handler) -> registers `handler(payload)`; returns a function
//                            that removes it;
//   open(options)          -> Promise of a chosen path or null (native chooser).
// Messages reach the native side through one script-message handler with
// reply, answered only while the view shows a page of the own origin. Events
// go to the page with dispatch_event. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GtkWindow GtkWindow;

namespace shell {

// Answers one page call once, on the main thread: ok with the value's JSON
// text, or not ok with the error text.
using Reply = std::function<void(bool ok, std::string text)>;
// A page call: the command name and its arguments as JSON text ("null" when
// the page passed none). Must call `reply` exactly once.
using Invoke = std::function<void(const std::string& command, const std::string& args_json, Reply reply)>;

// Adds the user script and the message handler to `manager`; `view` and
// `parent` (the chooser's window) must outlive it.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, GtkWindow* parent, Invoke invoke);

// Sends `event` with its JSON payload to the page's listeners.
void dispatch_event(WebKitWebView* view, std::string_view event, std::string_view payload_json);

// The script that defines window.__zub (for tests that read it).
std::string_view bridge_script();

}  // namespace shell

#include "shell/bridge.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "shell/chooser.h"
#include "shell/navigation.h"
#include "util/json_reader.h"

namespace shell {

namespace {

// Must match messageHandlers.zub in the script and the "::zub" detail of the signal connected in
// install_bridge.
constexpr const char* kHandler = "zub";
// 64 << 20 bytes, that is 64 MiB.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxDepth = 128;

// Every answer is an envelope the script unwraps, so a rejection always
// carries the plain error text.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zub;
  if (!handler || window.__zub) return;
  const post = (message) =>
    handler.postMessage(JSON.stringify(message)).then((answer) => {
      const envelope = JSON.parse(answer);
      if ('error' in envelope) throw envelope.error;
      return envelope.ok;
    });
  const listeners = new Map();
  const bridge = Object.freeze({
    invoke: (command, args) =>
      post({ kind: 'invoke', command: String(command), args: args === undefined ? null : args }),
    listen: (event, fn) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    open: (options) => post({ kind: 'open', options: options === undefined ? null : options }),
  });
  const emit = (event, payload) => {
    for (const fn of listeners.get(event) || []) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__zub', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__zubEmit', { value: emit });
})();)JS";

// json_text must already be JSON text; it is placed verbatim, e.g. "null" gives {"ok":null}.
std::string envelope_ok(const std::string& json_text) { return "{\"ok\":" + json_text + "}"; }

// The text is dumped as a JSON string with replace, so invalid UTF-8 is replaced rather than
// throwing.
std::string envelope_error(const std::string& text) {
  return "{\"error\":" + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

struct BridgeState {
  WebKitWebView* view;
  GtkWindow* parent;
  Invoke invoke;
};

// Holds the page's reply object until the answer is ready.
struct PendingReply {
  // Takes its own reference in the constructor and drops it in the destructor, so the reply stays
  // usable until the last shared copy is gone.
  WebKitScriptMessageReply* reply;
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  void send(const std::string& text) {
    JSCContext* ctx = jsc_context_new();
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    g_object_unref(ctx);
  }
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* st = static_cast<BridgeState*>(data);
  // Shared because the invoke and chooser callbacks keep copies and may answer after this handler
  // returns; TRUE tells WebKit a reply will come.
  auto pending = std::make_shared<PendingReply>(reply);
  const char* uri = webkit_web_view_get_uri(st->view);
  // No URI, a page that is not the application's own, or a message that is not a string each get
  // the refusal.
  if (!uri || !is_own_page(uri) || !jsc_value_is_string(message)) {
    pending->send(envelope_error("this page may not use the application's commands"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  const std::string text = raw ? raw : "";
  g_free(raw);
  // Checked before parsing, so oversized text is never parsed.
  if (text.size() > kMaxMessageBytes) {
    pending->send(envelope_error("the page's message is too large"));
    return TRUE;
  }
  auto parsed = zub::json::parse_limited(text, kMaxDepth);
  // Only an object with a string "kind" goes on; anything else gets the same reply as an unknown
  // kind.
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("kind") || !(*parsed)["kind"].is_string()) {
    pending->send(envelope_error("the page's message is not understood"));
    return TRUE;
  }
  const nlohmann::json& m = *parsed;
  const std::string kind = m["kind"].get<std::string>();
  if (kind == "invoke" && m.contains("command") && m["command"].is_string()) {
    // Invoke takes the arguments as JSON text, so they are dumped again; missing args become
    // "null".
    const std::string args = m.contains("args") ? m["args"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                                : std::string("null");
    // A success answer is JSON text put under "ok"; a failure's text goes under "error" as a
    // string.
    st->invoke(m["command"].get<std::string>(), args, [pending](bool ok, std::string answer) {
      pending->send(ok ? envelope_ok(answer) : envelope_error(answer));
    });
    return TRUE;
  }
  if (kind == "open") {
    choose_path(st->parent, m.contains("options") ? m["options"] : nlohmann::json(),
                [pending](std::optional<std::string> path) {
                  // A chosen path is sent as a JSON string; no choice gives {"ok":null}.
                  pending->send(envelope_ok(path ? nlohmann::json(*path).dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::replace)
                                                 : std::string("null")));
                });
    return TRUE;
  }
  // Reached by an unknown kind, or by "invoke" without a string command.
  pending->send(envelope_error("the page's message is not understood"));
  return TRUE;
}

}  // namespace

std::string_view bridge_script() { return kScript; }

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, GtkWindow* parent, Invoke invoke) {
  const gchar* allow[] = {"zub://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(std::string(kScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // Never freed, so on_message can use it for every message.
  auto* st = new BridgeState{view, parent, std::move(invoke)};  // lives as long as the process
  g_signal_connect(manager, "script-message-with-reply-received::zub", G_CALLBACK(on_message), st);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, nullptr);
}

void dispatch_event(WebKitWebView* view, std::string_view event, std::string_view payload_json) {
  const char* uri = webkit_web_view_get_uri(view);
  // Events reach only the application's own page.
  if (!uri || !is_own_page(uri)) return;
  // the payload travels as a string literal and is parsed in the page, so no
  // text of it is ever read as code
  const auto dump = [](const nlohmann::json& v) { return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); };
  const std::string code = "window.__zubEmit && window.__zubEmit(" + dump(std::string(event)) + ", JSON.parse(" +
                           dump(std::string(payload_json)) + "));";
  // No callback is passed, so the result and any script error are ignored.
  webkit_web_view_evaluate_javascript(view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace shell

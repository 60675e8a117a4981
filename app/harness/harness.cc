// zub-app-harness: the page commands without a window, for the page's browser
// tests. Test-only; never installed.
//
//   zub-app-harness [--ui DIR]
//
// Listens on 127.0.0.1 on an ephemeral port and prints one line on standard
// output, "ws://127.0.0.1:PORT/", once it accepts connections. It serves the
// real dispatcher (the same one the window uses) with the real `zub`
// (ZUB_BIN) and `zub-vault` (ZUB_VAULT_BIN) behind it, in the data folder of
// ZUB_APP_DIR. With --ui, plain HTTP GETs on the same port serve the files of
// DIR ("/" is index.html), so the page and the socket share one origin. Stop it
// with SIGTERM or SIGINT to its pid: a live relay session is stopped first.
//
// Wire format: WebSocket text frames, one JSON object each. Requests carry a
// number "id" of the client's choosing, echoed in the one reply:
//
//   {"type":"invoke","id":1,"cmd":"get_state","args":{...}}
//       -> {"type":"reply","id":1,"ok":true,"value":<the command's value>}
//       -> {"type":"reply","id":1,"ok":false,"error":"<the error text>"}
//   "args" may be left out (no keys). Values keep the native side's key order.
//
//   {"type":"open","id":2,"options":{"directory":true,"title":"..","filters":[..]}}
//       -> {"type":"reply","id":2,"ok":true,"value":"/chosen/path"}  (or null)
//   The file chooser: answers the oldest queued answer and removes it; with
//   the queue empty it answers null (the user cancelled). Every request's
//   options are logged.
//
//   {"type":"queue_open","id":3,"answers":["/a/path",null,...]}
//       -> {"type":"reply","id":3,"ok":true,"value":null}
//   Appends chooser answers (a text is a chosen path, null a cancel). The
//   queue is shared by all connections.
//
//   {"type":"open_log","id":4}    -> value: [options of every "open", in order]
//   {"type":"tooltips","id":5}    -> value: [every tooltip text set, in order;
//                                           "ZUB Backup" first, as at start]
//
// Events go to every connected client as they happen:
//
//   {"type":"event","event":"run-finished","payload":{"id":..,"record":{..}}}
//
// A frame that is not such an object gets {"type":"reply","id":null,"ok":false,
// "error":"<why>"}. bridge_init.js (beside this file) builds window.__zub on
// top of this protocol for Playwright's addInitScript.

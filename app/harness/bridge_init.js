// window.__zub over the headless harness, for Playwright's addInitScript:
//
//   await context.addInitScript({ content:
//     `window.__ZUB_HARNESS_URL = ${JSON.stringify(url)};\n` + fs.readFileSync(BRIDGE_INIT, 'utf8') });
//
// url is the line the harness printed ("ws://127.0.0.1:PORT/"). Without it, a
// page served by the harness itself (--ui) finds the socket on its own origin.
//
//   window.__zub.invoke(cmd, args)    -> Promise of the value; rejects with the
//                                        error text (a string)
//   window.__zub.listen(event, fn)    -> fn(payload) for every such event;
//                                        returns a function that stops it
//   window.__zub.open({directory, title, filters})
//                                     -> Promise of a path or null
//
// Test-only helpers, for tests that drive the page:
//   window.__zubHarness.queueOpen([path|null, ...]) -> Promise
//   window.__zubHarness.openLog()                   -> Promise of [options]
//   window.__zubHarness.tooltips()                  -> Promise of [text]
(() => {
  const url = globalThis.__ZUB_HARNESS_URL ||
      (location.protocol === 'http:' ? `ws://${location.host}/` : null);
  const pending = new Map();
  const listeners = new Map();
  const outbox = [];
  let nextId = 1;
  let socket = null;

  function fail(text) {
    for (const { reject } of pending.values()) reject(text);
    pending.clear();
  }

  function connect() {
    if (!url) return;
    socket = new WebSocket(url);
    socket.addEventListener('open', () => {
      while (outbox.length) socket.send(outbox.shift());
    });
    socket.addEventListener('message', (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (m.type === 'event') {
        for (const fn of [...(listeners.get(m.event) || [])]) {
          try {
            fn(m.payload);
          } catch (err) {
            console.error(err);
          }
        }
        return;
      }
      if (m.type !== 'reply') return;
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(m.error);
    });
    socket.addEventListener('close', () => fail('the harness connection closed'));
  }

  function request(message) {
    return new Promise((resolve, reject) => {
      if (!url) {
        reject('no harness address (window.__ZUB_HARNESS_URL)');
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const text = JSON.stringify({ ...message, id });
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else if (socket.readyState === WebSocket.CONNECTING) outbox.push(text);
      else {
        pending.delete(id);
        reject('the harness connection closed');
      }
    });
  }

  connect();

  window.__zub = {
    invoke(cmd, args) {
      return request({ type: 'invoke', cmd, args: args === undefined ? {} : args });
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
    open(options) {
      return request({ type: 'open', options: options || {} });
    },
  };
  window.__zubHarness = {
    queueOpen(answers) {
      return request({ type: 'queue_open', answers });
    },
    openLog() {
      return request({ type: 'open_log' });
    },
    tooltips() {
      return request({ type: 'tooltips' });
    },
  };
})();

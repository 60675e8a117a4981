// Runs the bridge's user script against a stand-in message handler and checks
// what the page sees: node bridge_test.js SCRIPT_FILE (exit 0 when all hold).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const posted = [];
globalThis.window = globalThis;
window.webkit = {
  messageHandlers: {
    zub: {
      postMessage(text) {
        assert.equal(typeof text, 'string');
        const m = JSON.parse(text);
        posted.push(m);
        if (m.kind === 'invoke' && m.command === 'get_state') return Promise.resolve('{"ok":{"plans":[]}}');
        if (m.kind === 'invoke' && m.command === 'relay_state') return Promise.resolve('{"ok":null}');
        if (m.kind === 'invoke') return Promise.resolve(JSON.stringify({ error: `unknown command ${m.command}` }));
        if (m.kind === 'open') return Promise.resolve(JSON.stringify({ ok: m.options.directory ? null : '/home/u/c.json' }));
        return Promise.resolve('{"error":"?"}');
      },
    },
  },
};

(async () => {
  const script = fs.readFileSync(process.argv[2], 'utf8');
  vm.runInThisContext(script);
  const first = window.__zub;
  vm.runInThisContext(script);  // a second injection leaves the first bridge
  assert.equal(window.__zub, first);
  assert.deepEqual(Object.keys(window.__zub), ['invoke', 'listen', 'open']);
  assert.ok(Object.isFrozen(window.__zub));

  assert.deepEqual(await window.__zub.invoke('get_state'), { plans: [] });
  assert.equal(await window.__zub.invoke('relay_state', {}), null);
  await assert.rejects(window.__zub.invoke('sh -c id', { x: 1 }), (e) => e === 'unknown command sh -c id');
  assert.deepEqual(posted[0], { kind: 'invoke', command: 'get_state', args: null });
  assert.deepEqual(posted[2], { kind: 'invoke', command: 'sh -c id', args: { x: 1 } });

  const filters = [{ name: 'Conversation exports', extensions: ['json', 'md', 'txt'] }];
  assert.equal(await window.__zub.open({ directory: false, filters }), '/home/u/c.json');
  assert.equal(await window.__zub.open({ directory: true }), null);
  assert.deepEqual(posted[3].options.filters, filters);

  const got = [];
  const stop = window.__zub.listen('run-finished', (p) => got.push(p));
  window.__zub.listen('run-finished', () => { throw new Error('a failing listener'); });
  const quiet = console.error;
  console.error = () => {};
  window.__zubEmit('run-finished', { id: 'p1', record: { outcome: 'ok' } });
  window.__zubEmit('other', { id: 'x' });
  stop();
  window.__zubEmit('run-finished', { id: 'p2' });
  console.error = quiet;
  assert.deepEqual(got, [{ id: 'p1', record: { outcome: 'ok' } }]);
  console.log('bridge script: all checks hold');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});

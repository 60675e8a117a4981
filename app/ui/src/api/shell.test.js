import { describe, expect, it } from 'vitest';
import { shellApi } from './shell.js';

function fakeBridge(answer = null) {
  const calls = [];
  const listeners = {};
  return {
    calls,
    listeners,
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      return Promise.resolve(answer);
    },
    listen: (event, handler) => {
      listeners[event] = handler;
    },
    open: (options) => {
      calls.push(['open', options]);
      return Promise.resolve(answer);
    },
  };
}

describe('shellApi', () => {
  it.each([
    ['getState', [], 'get_state', {}],
    ['createPlan', [{ name: 'n' }], 'create_plan', { input: { name: 'n' } }],
    ['updatePlan', [{ id: 'p1' }], 'update_plan', { plan: { id: 'p1' } }],
    ['deletePlan', ['p1'], 'delete_plan', { id: 'p1' }],
    ['runNow', ['p1'], 'run_now', { id: 'p1' }],
    ['snapshots', ['p1'], 'snapshots', { id: 'p1' }],
    ['history', ['p1'], 'history', { id: 'p1' }],
    ['restore', ['p1', 12, '/d'], 'restore', { id: 'p1', snapshot: '12', dest: '/d' }],
    ['autostartGet', [], 'autostart_get', {}],
    ['autostartSet', [true], 'autostart_set', { on: true }],
    ['vaultStatus', [], 'vault_status', {}],
    ['vaultCreate', ['a', 'b'], 'vault_create', { password: 'a', confirm: 'b' }],
    ['vaultUnlock', ['a'], 'vault_unlock', { password: 'a' }],
    ['vaultLock', [], 'vault_lock', {}],
    ['vaultImport', ['/f.json'], 'vault_import', { path: '/f.json' }],
    ['codexStatus', [], 'codex_status', {}],
    ['codexConnect', [], 'codex_connect', {}],
    ['filesSummary', [], 'files_summary', {}],
    ['filesOpen', [], 'files_open', {}],
    ['relayHealth', [''], 'relay_health', { origin: '' }],
    ['relayHealth', [null], 'relay_health', { origin: null }],
    ['relayState', [], 'relay_state', {}],
    ['relayStart', [undefined], 'relay_start', { origin: null }],
    ['relayCode', [], 'relay_code', {}],
    ['relayStop', [], 'relay_stop', {}],
  ])('%s sends %s', async (operation, args, command, payload) => {
    const bridge = fakeBridge();
    await shellApi(bridge)[operation](...args);
    expect(bridge.calls).toEqual([[command, payload]]);
  });

  it('asks the chooser for a file with the export filter, and for a folder', async () => {
    const bridge = fakeBridge('/home/u/c.json');
    const api = shellApi(bridge);
    expect(await api.pickFile('Import')).toBe('/home/u/c.json');
    expect(await api.pickFolder('Restore into')).toBe('/home/u/c.json');
    expect(bridge.calls).toEqual([
      ['open', { directory: false, multiple: false, title: 'Import', filters: [{ name: 'Conversation exports', extensions: ['json', 'md', 'txt'] }] }],
      ['open', { directory: true, multiple: false, title: 'Restore into' }],
    ]);
  });

  it.each([[null], [undefined], [['/a', '/b']], [{ path: '/a' }]])('a chooser answer %j is no choice', async (answer) => {
    expect(await shellApi(fakeBridge(answer)).pickFolder('x')).toBeNull();
  });

  it('hands the run-finished payload on as id and record', () => {
    const bridge = fakeBridge();
    const seen = [];
    shellApi(bridge).onRunFinished((id, record) => seen.push([id, record]));
    bridge.listeners['run-finished']({ id: 'p2', record: { outcome: 'ok' } });
    expect(seen).toEqual([['p2', { outcome: 'ok' }]]);
  });

  it('passes a rejection text through unchanged', async () => {
    const bridge = fakeBridge();
    bridge.invoke = () => Promise.reject('this plan is already backing up');
    await expect(shellApi(bridge).runNow('p1')).rejects.toBe('this plan is already backing up');
  });
});

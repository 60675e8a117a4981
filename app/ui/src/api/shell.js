// The data layer inside the desktop window: every operation is one command
// of the native side, reached through the bridge object `window.__zub`
// (invoke(cmd, args) → Promise; listen(event, handler); open(options)).

export function shellApi(bridge) {
  const call = (command, args = {}) => bridge.invoke(command, args);
  const chosenPath = (answer) => (typeof answer === 'string' ? answer : null);
  return {
    getState: () => call('get_state'),
    createPlan: (input) => call('create_plan', { input }),
    updatePlan: (plan) => call('update_plan', { plan }),
    deletePlan: (id) => call('delete_plan', { id }),
    runNow: (id) => call('run_now', { id }),
    snapshots: (id) => call('snapshots', { id }),
    history: (id) => call('history', { id }),
    restore: (id, snapshot, dest) => call('restore', { id, snapshot: String(snapshot), dest }),
    autostartGet: () => call('autostart_get'),
    autostartSet: (on) => call('autostart_set', { on }),
    vaultStatus: () => call('vault_status'),
    vaultCreate: (password, confirm) => call('vault_create', { password, confirm }),
    vaultUnlock: (password) => call('vault_unlock', { password }),
    vaultLock: () => call('vault_lock'),
    vaultImport: (path) => call('vault_import', { path }),
    codexStatus: () => call('codex_status'),
    codexConnect: () => call('codex_connect'),
    filesSummary: () => call('files_summary'),
    filesOpen: () => call('files_open'),
    relayHealth: (origin) => call('relay_health', { origin: origin ?? null }),
    relayState: () => call('relay_state'),
    relayStart: (origin) => call('relay_start', { origin: origin ?? null }),
    relayCode: () => call('relay_code'),
    relayStop: () => call('relay_stop'),
    pickFile: async (title) =>
      chosenPath(
        await bridge.open({
          directory: false,
          multiple: false,
          title,
          filters: [{ name: 'Conversation exports', extensions: ['json', 'md', 'txt'] }],
        }),
      ),
    pickFolder: async (title) => chosenPath(await bridge.open({ directory: true, multiple: false, title })),
    onRunFinished: (handler) =>
      bridge.listen('run-finished', (payload) => handler(payload?.id, payload?.record)),
  };
}

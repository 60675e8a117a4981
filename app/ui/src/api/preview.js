// The data layer of a plain browser: the same operations as the shell's,
// answered from sample data kept in memory. Nothing is stored; a reload
// starts over. Times count back from T, the moment the layer is made.

const HOUR = 3600;
const DAY = 86400;
const RECOVERY_KEY = 'K7QD-M2XR-9FTA-PL4W-ZB8N-C3HV-Y6JE-R1US-W5GK-T9MB-Q2XF-H8LD-N4VA-7PCE';
const FIRST_CODE = 'Q8ZK3MWT7RJ2XPLC9VNB4HDF6GSA1YEU';
const NEW_CODE = 'K7M-4QX2';
const CONNECTOR = 'https://relay.zub.example/c/8f3a1c2e9b';
const RELAY_ORIGIN = 'https://relay.zub.example';
const HOST = 'DESKTOP-7QK2M4';
const DEFAULT_KEEP = { last: 5, daily: 7, weekly: 4, monthly: 12 };
const MESSAGES = {
  ok: 'snapshot saved',
  warning: '2 file(s) could not be read and are not in this snapshot',
};

function record(outcome, started, overrides = {}) {
  return {
    started,
    finished: started + 42,
    trigger: 'schedule',
    outcome,
    message: MESSAGES[outcome] ?? 'the backup drive is not connected',
    snapshot_seq: null,
    files: 18342,
    bytes: 48700000000,
    new_bytes: 312000000,
    skipped: outcome === 'warning' ? 2 : 0,
    ...overrides,
  };
}

const empty = { files: 0, bytes: 0, new_bytes: 0 };

function samplePlans(T) {
  const plan = (id, name, source, repository, schedule, paused, created) => ({
    id, name, source, repository, schedule, keep: { ...DEFAULT_KEEP }, paused, created,
  });
  return [
    {
      plan: plan('p1', 'Documents', 'C:\\Users\\Dana\\Documents', 'E:\\zub-backups\\Documents',
        { kind: 'daily', at: '02:00' }, false, T - 960 * HOUR),
      last_run: record('ok', T - 9 * HOUR, { snapshot_seq: 38 }),
      running: false,
    },
    {
      plan: plan('p2', 'Photos', 'C:\\Users\\Dana\\Pictures', 'E:\\zub-backups\\Photos',
        { kind: 'every_hours', hours: 6 }, false, T - 288 * HOUR),
      last_run: record('failed', T - 26 * HOUR, empty),
      running: false,
    },
    {
      plan: plan('p3', 'Projects', 'D:\\Code', '\\\\nas\\backups\\Projects',
        { kind: 'manual' }, true, T - 72 * HOUR),
      last_run: record('warning', T - 72 * HOUR, { snapshot_seq: 4 }),
      running: false,
    },
  ];
}

function sampleHistory(T) {
  return [
    record('ok', T - 9 * HOUR, { snapshot_seq: 38 }),
    record('ok', T - 33 * HOUR, { snapshot_seq: 37, new_bytes: 88000000 }),
    record('ok', T - 57 * HOUR, { snapshot_seq: 36, new_bytes: 1240000000, trigger: 'manual' }),
    record('skipped', T - 81 * HOUR, { message: 'another backup was already writing to this repository', ...empty }),
    record('warning', T - 105 * HOUR, { snapshot_seq: 35 }),
  ];
}

function hexId(seq) {
  return (seq.toString(16).padStart(2, '0') + '5be0c3a91d7f').repeat(5).padEnd(64, '0').slice(0, 64);
}

function sampleSnapshots(T) {
  const daysBack = [0, 1, 2, 3, 4, 5, 6, 13, 20, 27, 58, 89];
  const newestFirst = daysBack.map((days, i) => {
    const seq = 38 - i;
    return {
      host: HOST,
      id: hexId(seq),
      protected: seq === 28,
      seq,
      skipped: seq === 34 ? 2 : 0,
      source: 'C:\\Users\\Dana\\Documents',
      time: T - 9 * HOUR - days * DAY,
    };
  });
  return newestFirst.reverse();
}

function later(ms, produce) {
  return new Promise((resolve) => setTimeout(() => resolve(produce()), ms));
}

export function previewApi(mock, nowMs = Date.now()) {
  const T = Math.floor(nowMs / 1000);
  const answer = (value) => Promise.resolve(value === undefined ? null : structuredClone(value));
  const data = {
    plans: mock === 'empty' ? [] : samplePlans(T),
    history: sampleHistory(T),
    snapshots: sampleSnapshots(T),
    vault: mock === 'connected' || mock === 'ready' ? 'ready' : 'new',
    connected: mock === 'connected',
    code: FIRST_CODE,
    autostart: false,
    runFinished: null,
  };
  const find = (id) => data.plans.find((v) => v.plan.id === id);
  const relayInfo = () =>
    data.connected ? { connected: true, url: CONNECTOR, code: data.code } : { connected: false, url: '', code: '' };

  return {
    getState: () => answer({ plans: data.plans, scheduling_supported: true, platform: 'windows' }),
    createPlan: (input) =>
      later(400, () => {
        const plan = {
          id: `p${data.plans.length + 1}`,
          name: input.name || input.source,
          source: input.source,
          repository: input.repository,
          schedule: input.schedule,
          keep: input.keep ?? { ...DEFAULT_KEEP },
          paused: false,
          created: T,
        };
        data.plans.push({ plan, last_run: null, running: false });
        return structuredClone({
          plan,
          recovery_key: input.existing ? null : RECOVERY_KEY,
          schedule_warning: null,
        });
      }),
    updatePlan: (plan) => {
      const view = find(plan.id);
      if (view) view.plan = structuredClone(plan);
      return answer(null);
    },
    deletePlan: (id) => {
      data.plans = data.plans.filter((v) => v.plan.id !== id);
      return answer(null);
    },
    runNow: (id) => {
      const view = find(id);
      if (view) {
        view.running = true;
        setTimeout(() => {
          const run = record('ok', T, { snapshot_seq: 39, trigger: 'manual' });
          view.running = false;
          view.last_run = run;
          data.history.unshift(run);
          if (data.runFinished) data.runFinished(id, structuredClone(run));
        }, 2500);
      }
      return answer(null);
    },
    snapshots: (id) => {
      const list = { kind: 'backup-list', last_drill: null, problems: [], snapshots: [], verified: null };
      if (id === 'p1') {
        list.snapshots = data.snapshots;
        list.verified = { seq: 37, time: T - 30 * HOUR };
        list.last_drill = { bytes: 81000000, files: 20, full: false, seq: 36, time: T - 50 * HOUR };
      } else if (id === 'p2' || id === 'p3') {
        list.snapshots = data.snapshots.slice(-4);
      } else if (find(id)?.last_run) {
        list.snapshots = [{ host: HOST, id: hexId(1), protected: false, seq: 1, skipped: 0, source: '', time: T }];
      }
      return answer(list);
    },
    history: () => answer(data.history),
    restore: (id, snapshot, dest) => later(600, () => `restored 18342 files from snapshot #${snapshot} into ${dest}`),
    autostartGet: () => answer(data.autostart),
    autostartSet: (on) => {
      data.autostart = Boolean(on);
      return answer(null);
    },
    vaultStatus: () =>
      answer({
        state: data.vault,
        message: data.vault === 'ready' ? 'Vault ready · 3 snapshots' : 'Create a vault to get started.',
        snapshots: 3,
        origin: RELAY_ORIGIN,
        repo: 'C:\\Users\\Dana\\AppData\\Local\\zub-backup\\vault-data',
      }),
    vaultCreate: () =>
      later(400, () => {
        data.vault = 'ready';
        return { warning: '', recovery_key: RECOVERY_KEY };
      }),
    vaultUnlock: () => {
      data.vault = 'ready';
      return answer({ message: 'Unlocked.' });
    },
    vaultLock: () => {
      data.vault = 'locked';
      data.connected = false;
      return answer({ message: 'Locked.' });
    },
    vaultImport: () => answer({ imported: 42 }),
    codexStatus: () => answer({ state: 'missing', message: 'Not connected yet.', found: true }),
    codexConnect: () => answer({ message: 'Connection saved. Restart Codex to load it.' }),
    filesSummary: () =>
      answer({ count: 3, bytes: 4800000, folder: 'C:\\Users\\Dana\\AppData\\Local\\zub-backup\\files' }),
    filesOpen: () => answer(null),
    relayHealth: () => answer({ reachable: true, enrollment_open: true }),
    relayState: () => answer(relayInfo()),
    relayStart: () =>
      later(600, () => {
        data.connected = true;
        return relayInfo();
      }),
    relayCode: () => {
      data.code = NEW_CODE;
      return answer(data.code);
    },
    relayStop: () => {
      data.connected = false;
      return answer(true);
    },
    pickFile: () => answer('C:\\Users\\Dana\\Downloads\\conversations.json'),
    pickFolder: (title) =>
      answer(String(title).includes('back up') ? 'C:\\Users\\Dana\\Music' : 'E:\\zub-backups\\Music'),
    onRunFinished: (handler) => {
      data.runFinished = handler;
    },
  };
}

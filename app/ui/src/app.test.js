import { afterEach, describe, expect, it, vi } from 'vitest';
import { createApp } from './app.js';
import { previewApi } from './api/preview.js';

const NOW = 1_800_000_000;

function stateWith(name) {
  return {
    plans: [{
      plan: { id: 'x', name, source: '/s', repository: '/r&"<>', schedule: { kind: 'manual' }, keep: { last: 1, daily: 0, weekly: 0, monthly: 0 }, paused: false, created: 0 },
      last_run: { started: NOW - 30, finished: NOW - 20, trigger: 'manual', outcome: 'failed', message: '<i>disk</i> gone', snapshot_seq: null, files: 0, bytes: 0, new_bytes: 0 },
      running: false,
    }],
    scheduling_supported: true,
  };
}

describe('render', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  it('draws native texts as text on the home and plan screens', async () => {
    const root = document.createElement('div');
    document.body.appendChild(root);
    const name = '<img src=x onerror=alert(1)>';
    const app = createApp({ getState: async () => stateWith(name), snapshots: () => new Promise(() => {}) }, root);
    await app.reloadState();
    app.render();
    expect(root.querySelector('img')).toBeNull();
    expect(root.querySelector('.plan-name').textContent).toBe(name);
    app.openPlan('x');
    expect(root.querySelector('h1').textContent).toBe(name);
    expect(root.querySelector('.status-card .muted').textContent).toBe('<i>disk</i> gone. ');
    expect(root.querySelector('i')).toBeNull();
    expect(root.querySelector('.tab-body').textContent.trim()).toBe('Opening the repository…');
  });

  it('shows an ok run of 0 seconds as 1 s in the History tab', async () => {
    const root = document.createElement('div');
    const run = { started: NOW, finished: NOW, trigger: 'schedule', outcome: 'ok', message: 'snapshot saved', snapshot_seq: 0, files: 1234567, bytes: 1, new_bytes: 1500 };
    const app = createApp({ getState: async () => stateWith('A'), history: async () => [run] }, root);
    await app.reloadState();
    app.selected = 'x';
    app.view = 'plan';
    app.tab = 'activity';
    app.render();
    await Promise.resolve();
    await Promise.resolve();
    expect(root.querySelector('.run-badge').textContent).toBe('Saved');
    expect(root.querySelector('.run .muted.small').textContent).toBe(`${(1234567).toLocaleString()} files, 1.5 KB new data, 1 s`);
    expect(root.querySelector('.run .grow > div .muted').textContent).toBe('· on schedule');
  });

  it('falls back home when the selected plan is gone', async () => {
    const root = document.createElement('div');
    let state = stateWith('A');
    const app = createApp({ getState: async () => state, snapshots: () => new Promise(() => {}) }, root);
    await app.reloadState();
    app.openPlan('x');
    state = { plans: [], scheduling_supported: true };
    await app.reloadState();
    expect(app.selected).toBeNull();
    app.render();
    expect(app.view).toBe('home');
    expect(root.querySelector('h1').textContent).toBe('Nothing is backed up yet');
  });
});

describe('previewApi', () => {
  afterEach(() => vi.useRealTimers());

  it('creates a plan named after its source after 400 ms, with the default keep', async () => {
    vi.useFakeTimers();
    const api = previewApi(null, NOW * 1000);
    const pending = api.createPlan({ name: '', source: 'C:\\Music', repository: 'E:\\b', schedule: { kind: 'manual' }, keep: null, password: 'p', existing: false });
    await vi.advanceTimersByTimeAsync(399);
    expect((await api.getState()).plans).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    const created = await pending;
    expect(created.plan).toEqual({
      id: 'p4', name: 'C:\\Music', source: 'C:\\Music', repository: 'E:\\b', schedule: { kind: 'manual' },
      keep: { last: 5, daily: 7, weekly: 4, monthly: 12 }, paused: false, created: NOW,
    });
    expect(created.recovery_key.split('-')).toHaveLength(14);
    expect(created.schedule_warning).toBeNull();
  });

  it('runs a plan for 2.5 s, then reports the new run', async () => {
    vi.useFakeTimers();
    const api = previewApi('empty', NOW * 1000);
    expect((await api.getState()).plans).toEqual([]);
    const full = previewApi(undefined, NOW * 1000);
    const finished = vi.fn();
    full.onRunFinished(finished);
    await full.runNow('p2');
    expect((await full.getState()).plans[1].running).toBe(true);
    await vi.advanceTimersByTimeAsync(2500);
    const view = (await full.getState()).plans[1];
    expect(view.running).toBe(false);
    expect(view.last_run).toMatchObject({ outcome: 'ok', started: NOW, snapshot_seq: 39, trigger: 'manual' });
    expect(finished).toHaveBeenCalledWith('p2', view.last_run);
    expect((await full.history('p1'))[0]).toEqual(view.last_run);
  });

  it('answers copies, so page changes do not reach the samples', async () => {
    const api = previewApi(undefined, NOW * 1000);
    const state = await api.getState();
    state.plans[0].plan.name = 'changed';
    expect((await api.getState()).plans[0].plan.name).toBe('Documents');
    expect((await api.getState()).platform).toBe('windows');
  });

  it.each([
    ['p1', 12, 37],
    ['p2', 4, null],
    ['p3', 4, null],
  ])('lists the snapshots of %s', async (id, count, verified) => {
    const list = await previewApi(undefined, NOW * 1000).snapshots(id);
    expect(list.snapshots).toHaveLength(count);
    expect(list.snapshots.at(-1).seq).toBe(38);
    expect(list.verified?.seq ?? null).toBe(verified);
    expect(list.problems).toEqual([]);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { homeHeadline, nextRun, planStatusLine, planTone } from './status.js';

const NOW = 1_800_000_000;
const HOUR = 3600;

function view(schedule, run, { paused = false, running = false } = {}) {
  return {
    plan: { id: 'a', name: 'A', schedule, paused, keep: { last: 1, daily: 0, weekly: 0, monthly: 0 } },
    last_run: run && { started: run.started, finished: run.started + 10, outcome: run.outcome, message: 'm' },
    running,
  };
}

describe('planTone', () => {
  afterEach(() => vi.useRealTimers());
  const daily = { kind: 'daily', at: '02:00' };
  it.each([
    ['daily ok 48 h + 1 s ago', view(daily, { outcome: 'ok', started: NOW - 48 * HOUR - 1 }), 'bad'],
    ['daily ok 48 h ago', view(daily, { outcome: 'ok', started: NOW - 48 * HOUR }), 'ok'],
    ['manual ok a year ago', view({ kind: 'manual' }, { outcome: 'ok', started: NOW - 365 * 86400 }), 'ok'],
    ['skipped', view(daily, { outcome: 'skipped', started: NOW - HOUR }), 'ok'],
    ['warning', view(daily, { outcome: 'warning', started: NOW - HOUR }), 'warn'],
    ['paused with a failed run', view(daily, { outcome: 'failed', started: NOW - HOUR }, { paused: true }), 'idle'],
    ['running and failed', view(daily, { outcome: 'failed', started: NOW }, { running: true }), 'running'],
    ['no run', view(daily, null), 'idle'],
    ['hours 0, run 90 min ago', view({ kind: 'every_hours', hours: 0 }, { outcome: 'ok', started: NOW - 90 * 60 }), 'ok'],
    ['hours 0, run 2 h + 1 s ago', view({ kind: 'every_hours', hours: 0 }, { outcome: 'ok', started: NOW - 2 * HOUR - 1 }), 'bad'],
    ['hours 500, run 340 h ago', view({ kind: 'every_hours', hours: 500 }, { outcome: 'ok', started: NOW - 340 * HOUR }), 'bad'],
  ])('%s is %s', (_, v, tone) => {
    expect(planTone(v, NOW)).toBe(tone);
  });

  it('keeps "Backed up" as the line of an overdue daily plan', () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW * 1000);
    const v = view(daily, { outcome: 'ok', started: NOW - 48 * HOUR - 1 });
    expect(planTone(v)).toBe('bad');
    expect(planStatusLine(v)).toBe('Backed up yesterday');
  });
});

describe('homeHeadline', () => {
  const daily = { kind: 'daily', at: '02:00' };
  it.each([
    ['no plans', [], 'Nothing is backed up yet'],
    ['one bad and one running', [view(daily, { outcome: 'failed', started: NOW }), view(daily, null, { running: true })], '1 backup needs attention'],
    ['two bad', [view(daily, { outcome: 'failed', started: NOW }), view(daily, { outcome: 'failed', started: NOW })], '2 backups need attention'],
    ['two paused', [view(daily, null, { paused: true }), view(daily, null, { paused: true })], 'Ready to back up'],
    ['a warning and an ok', [view(daily, { outcome: 'warning', started: NOW }), view(daily, { outcome: 'ok', started: NOW })], 'Backed up, with a few warnings'],
    ['ok and paused', [view(daily, { outcome: 'ok', started: NOW }), view(daily, null, { paused: true })], 'Everything is backed up'],
  ])('%s: %s', (_, views, title) => {
    expect(homeHeadline(views, NOW).title).toBe(title);
  });
});

describe('nextRun', () => {
  afterEach(() => vi.useRealTimers());
  const at = (text) => new Date(text);
  it.each([
    ['02:00 seen at 01:59', { kind: 'daily', at: '02:00' }, null, '2026-03-10T01:59:00', '2026-03-10T02:00:00'],
    ['02:00 seen at 02:00', { kind: 'daily', at: '02:00' }, null, '2026-03-10T02:00:00', '2026-03-11T02:00:00'],
    ['every 6 h, last run 20 h ago', { kind: 'every_hours', hours: 6 }, '2026-03-09T16:00:00', '2026-03-10T12:00:00', '2026-03-10T16:00:00'],
    ['hours 0 without a run', { kind: 'every_hours', hours: 0 }, null, '2026-03-10T12:00:00', '2026-03-10T13:00:00'],
    ['hours 500 without a run', { kind: 'every_hours', hours: 500 }, null, '2026-03-10T12:00:00', '2026-03-17T12:00:00'],
  ])('%s', (_, schedule, started, now, expected) => {
    vi.useFakeTimers();
    vi.setSystemTime(at(now));
    const run = started ? { started: at(started).getTime() / 1000 } : null;
    expect(nextRun({ schedule, paused: false }, run).getTime()).toBe(at(expected).getTime());
  });
  it('gives none for manual, paused and unsupported scheduling', () => {
    expect(nextRun({ schedule: { kind: 'manual' }, paused: false }, null)).toBeNull();
    expect(nextRun({ schedule: { kind: 'daily', at: '02:00' }, paused: true }, null)).toBeNull();
    expect(nextRun({ schedule: { kind: 'daily', at: '02:00' }, paused: false }, null, false)).toBeNull();
  });
});

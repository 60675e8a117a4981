// The built page in headless chromium with a stand-in `window.__zub`: the
// page goes through its shell data layer, and each test decides what the
// native side answers and which calls fail.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startPreview } from './support.js';

let server;
let browser;

before(async () => {
  server = await startPreview();
  browser = await startBrowser('light');
  browser.context.setDefaultTimeout(10000);
  await browser.context.route('**/favicon.ico', (route) => route.fulfill({ status: 204, body: '' }));
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const NOW = Math.floor(Date.now() / 1000);
const PLAN = {
  id: 'a1', name: 'Work', source: '/home/u/work', repository: '/mnt/backup/work',
  schedule: { kind: 'daily', at: '02:00' }, keep: { last: 5, daily: 7, weekly: 4, monthly: 12 },
  paused: false, created: NOW - 86400,
};
const RUN = {
  started: NOW - 3600, finished: NOW - 3590, trigger: 'manual', outcome: 'ok', message: 'snapshot saved',
  snapshot_seq: 1, files: 3, bytes: 3000, new_bytes: 3000,
};

// Runs in the page before its script: answers come from `config.answers`
// (by command), failures from `config.fail` (by command, one text per call).
function installBridge(config) {
  const fake = { calls: [], listeners: {}, ...config };
  window.__fake = fake;
  window.__zub = {
    invoke(cmd, args) {
      fake.calls.push([cmd, args]);
      const failures = fake.fail?.[cmd];
      if (failures && failures.length) return Promise.reject(failures.shift());
      const answer = fake.answers?.[cmd];
      return Promise.resolve(answer === undefined ? null : JSON.parse(JSON.stringify(answer)));
    },
    listen(event, handler) {
      fake.listeners[event] = handler;
    },
    open(options) {
      (fake.opened ??= []).push(options);
      return Promise.resolve(fake.chooser?.length ? fake.chooser.shift() : null);
    },
  };
}

const STATE = { plans: [{ plan: PLAN, last_run: RUN, running: false }], scheduling_supported: true, platform: 'macos' };
const LIST = { kind: 'backup-list', last_drill: null, problems: [], snapshots: [], verified: null };

async function openWith(config, query = '') {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  await page.addInitScript(installBridge, {
    answers: { get_state: STATE, snapshots: LIST, history: [RUN], vault_status: { state: 'new', message: 'm' },
      relay_state: { connected: false, url: '', code: '' }, autostart_get: false, ...config.answers },
    fail: config.fail ?? {},
    chooser: config.chooser ?? [],
  });
  await page.goto(`${server.base}${query}`);
  return { page, problems };
}

const text = (page, selector) => page.locator(selector).innerText();
const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter(([name]) => name === c), cmd);

async function finish(o) {
  assert.deepEqual(o.problems, []);
  await o.page.close();
}

describe('shell data layer', () => {
  it('draws a failed first load with "Try again", which starts over', async () => {
    const o = await openWith({ fail: { get_state: ['expected value at line 1 column 1'] } });
    await o.page.locator('[data-retry]').waitFor();
    assert.equal(await text(o.page, '.start-error .error'), 'expected value at line 1 column 1');
    assert.equal(await text(o.page, '[data-retry]'), 'Try again');
    await o.page.locator('[data-retry]').click();
    await o.page.locator('.plan-row').waitFor();
    assert.equal(await text(o.page, '.plan-name'), 'Work');
    assert.equal((await calls(o.page, 'get_state')).length, 2);
    await finish(o);
  });

  it('follows run-finished: caches dropped, state reloaded', async () => {
    const o = await openWith({}, '?plan=a1&tab=activity');
    await o.page.locator('.run').waitFor();
    assert.equal((await calls(o.page, 'history')).length, 1);
    await o.page.evaluate(() => {
      window.__fake.answers.history = [];
      window.__fake.listeners['run-finished']({ id: 'a1', record: {} });
    });
    await o.page.locator('.tab-body', { hasText: 'Nothing has run yet.' }).waitFor();
    assert.equal((await calls(o.page, 'get_state')).length, 2);
    assert.deepEqual((await calls(o.page, 'history')).at(-1), ['history', { id: 'a1' }]);
    await finish(o);
  });

  it('shows a failed history load in red and asks again on the next tab click', async () => {
    const o = await openWith({ fail: { history: ['the history file is unreadable'] } }, '?plan=a1&tab=activity');
    await o.page.locator('.tab-body .error').waitFor();
    assert.equal(await text(o.page, '.tab-body .error'), 'the history file is unreadable');
    await o.page.locator('.tab', { hasText: 'History' }).click();
    await o.page.locator('.run').waitFor();
    assert.equal((await calls(o.page, 'history')).length, 2);
    await finish(o);
  });

  it('shows a failed snapshot listing in red', async () => {
    const o = await openWith({ fail: { snapshots: ['wrong password'] } }, '?plan=a1');
    await o.page.locator('.tab-body .error').waitFor();
    assert.equal(await text(o.page, '.tab-body .error'), 'wrong password');
    await finish(o);
  });

  it('sends the whole plan on save, and tells a failed save and a refused schedule', async () => {
    const o = await openWith({ fail: { update_plan: ['Permission denied (os error 13)'] } }, '?plan=a1&tab=settings');
    await o.page.locator('#s-name').fill('Office');
    await o.page.locator('[data-save]').click();
    await o.page.locator('.dialog h2', { hasText: 'Could not save the plan' }).waitFor();
    assert.equal(await text(o.page, '.dialog p'), 'Permission denied (os error 13)');
    await o.page.locator('.dialog [data-ok]').click();
    assert.equal(await o.page.locator('#s-name').inputValue(), 'Office', 'the typed name stays after a failed save');
    await o.page.evaluate(() => { window.__fake.answers.update_plan = 'launchctl bootstrap failed: 5'; });
    await o.page.locator('[data-pause]').click();
    await o.page.locator('.dialog h2', { hasText: 'Schedule not updated' }).waitFor();
    assert.equal(await text(o.page, '.dialog p'), 'launchctl bootstrap failed: 5');
    const sent = (await calls(o.page, 'update_plan')).map(([, args]) => args.plan);
    assert.deepEqual(sent[0], { ...PLAN, name: 'Office' });
    assert.deepEqual(sent[1], { ...PLAN, paused: true });
    await finish(o);
  });

  it('tells a refused "Back up now"', async () => {
    const o = await openWith({ fail: { run_now: ['this plan is already backing up'] } });
    await o.page.locator('.plan-row [data-run]').click();
    await o.page.locator('.dialog h2', { hasText: 'Could not start the backup' }).waitFor();
    assert.equal(await text(o.page, '.dialog p'), 'this plan is already backing up');
    await finish(o);
  });

  it('creates a plan: the schedule warning lies above the recovery key', async () => {
    const created = {
      plan: { ...PLAN, id: 'b2', name: 'Projects', source: '/Volumes/Work/Projects/' },
      recovery_key: 'ABCD-EFGH-IJKL', schedule_warning: 'launchctl refused the job',
    };
    const o = await openWith({
      answers: { create_plan: created },
      chooser: ['/Volumes/Work/Projects/', '/Volumes/Backup'],
    });
    await o.page.evaluate((c) => {
      const state = window.__fake.answers.get_state;
      window.__fake.answers.get_state = { ...state, plans: [...state.plans, { plan: c.plan, last_run: null, running: false }] };
    }, created);
    await o.page.locator('[data-new]').click();
    await o.page.locator('[data-pick-source]').click();
    await o.page.waitForFunction(() => document.querySelector('#n-name').value === 'Projects');
    await o.page.locator('[data-pick-repo]').click();
    await o.page.waitForFunction(() => document.querySelector('#n-repo').value === '/Volumes/Backup');
    await o.page.locator('#n-password').fill('pässwörd');
    await o.page.locator('#n-repeat').fill('pässwörd');
    await o.page.locator('input[name="n-kind"][value="manual"]').check();
    await o.page.locator('[data-create]').click();
    await o.page.locator('.dialog h2', { hasText: 'Plan saved without a schedule' }).waitFor();
    const headings = await o.page.locator('.overlay h2').allInnerTexts();
    assert.deepEqual(headings, ['Write down your recovery key', 'Plan saved without a schedule']);
    assert.equal(await text(o.page, '#app h1'), 'Projects');
    const [[, args]] = await calls(o.page, 'create_plan');
    assert.deepEqual(args, { input: {
      name: 'Projects', source: '/Volumes/Work/Projects/', repository: '/Volumes/Backup',
      schedule: { kind: 'manual' }, keep: null, password: 'pässwörd', existing: false,
    } });
    await finish(o);
  });

  it('puts the refusal of an existing repository in the dialog and lets it be tried again', async () => {
    const o = await openWith({
      fail: { create_plan: ['wrong password or no key slot matches'] },
      chooser: ['/src', '/repo'],
    });
    await o.page.locator('[data-new]').click();
    await o.page.locator('#n-existing').check();
    await o.page.locator('[data-pick-source]').click();
    await o.page.waitForFunction(() => document.querySelector('#n-source').value === '/src');
    await o.page.locator('[data-pick-repo]').click();
    await o.page.waitForFunction(() => document.querySelector('#n-repo').value === '/repo');
    await o.page.locator('#n-password').fill('nope');
    await o.page.locator('[data-create]').click();
    await o.page.locator('.dialog [data-error]', { hasText: 'wrong password' }).waitFor();
    assert.equal(await text(o.page, '.dialog [data-error]'), 'wrong password or no key slot matches');
    assert.equal(await text(o.page, '[data-create]'), 'Create plan');
    assert.equal(await o.page.locator('[data-create]').isDisabled(), false);
    await o.page.mouse.click(5, 5);
    assert.equal(await o.page.locator('.overlay').count(), 0, 'unlocked again after the failure');
    await finish(o);
  });

  it('restores into a folder named after the plan, separators made safe', async () => {
    const list = { ...LIST, snapshots: [{ seq: 12, time: NOW - 60, host: 'mac', skipped: 0, protected: false }] };
    const state = { ...STATE, plans: [{ plan: { ...PLAN, name: 'a/b' }, last_run: RUN, running: false }] };
    const o = await openWith({
      answers: { get_state: state, snapshots: list, restore: 'restored 3 files from snapshot #12 into /Volumes/Spare/a-b snapshot 12' },
      chooser: ['/Volumes/Spare'],
    }, '?plan=a1');
    await o.page.locator('[data-restore="12"]').click();
    await o.page.locator('.dialog [data-pick]').click();
    await o.page.locator('.dialog [data-dest]', { hasText: 'Files go into' }).waitFor();
    await o.page.locator('.dialog [data-restore]').click();
    await o.page.locator('.dialog h2', { hasText: 'Restore finished' }).waitFor();
    const [[, args]] = await calls(o.page, 'restore');
    assert.deepEqual(args, { id: 'a1', snapshot: '12', dest: '/Volumes/Spare/a-b snapshot 12' });
    await finish(o);
  });
  it('shows a failed first AI load with its error, a way back and "Try again"', async () => {
    const o = await openWith({ fail: { vault_status: ['zub-vault: No such file or directory (os error 2)'] } }, '?view=ai');
    await o.page.locator('[data-retry]').waitFor();
    assert.equal(await text(o.page, 'h1'), 'Connect your AI');
    assert.equal(await text(o.page, '.banner'), 'zub-vault: No such file or directory (os error 2)');
    assert.equal(await text(o.page, '[data-back]'), '‹ Back');
    await o.page.locator('[data-retry]').click();
    await o.page.locator('.step').waitFor();
    assert.equal(await text(o.page, '.step h2'), 'Choose a vault password');
    assert.deepEqual((await calls(o.page, 'relay_health')).map(([, a]) => a), [{ origin: null }]);
    await o.page.locator('[data-back]').click();
    assert.equal(await text(o.page, 'h1'), 'Everything is backed up');
    await finish(o);
  });

  it('sends the AI commands with their argument keys', async () => {
    const o = await openWith({
      answers: {
        vault_status: { state: 'ready', message: 'Vault ready · 1 snapshots', origin: 'https://relay.zub.example' },
        relay_start: { connected: true, url: 'https://relay.test/c/1', code: 'C0DE' },
        vault_import: { imported: 2 }, files_summary: { count: 0, bytes: 0 },
      },
      chooser: ['/home/u/export.json'],
    }, '?view=ai');
    await o.page.locator('[data-connect]').waitFor();
    assert.equal(await text(o.page, '.files-line .grow'), 'Saved files: 0');
    await o.page.locator('.advanced summary').click();
    await o.page.locator('#r-origin').fill('  https://relay.test  ');
    await o.page.locator('[data-connect]').click();
    await o.page.locator('[data-code]', { hasText: 'C0DE' }).waitFor();
    assert.deepEqual((await calls(o.page, 'relay_start')).map(([, a]) => a), [{ origin: 'https://relay.test' }]);
    await o.page.locator('.vault-more summary').click();
    await o.page.locator('[data-import]').click();
    await o.page.locator('.dialog h2', { hasText: 'Imported' }).waitFor();
    assert.equal(await text(o.page, '.dialog p'), '2 conversation(s) saved to your vault.');
    assert.deepEqual((await calls(o.page, 'vault_import')).map(([, a]) => a), [{ path: '/home/u/export.json' }]);
    const chooser = await o.page.evaluate(() => window.__fake.opened);
    assert.deepEqual(chooser, [{ directory: false, multiple: false, title: 'Import conversations',
      filters: [{ name: 'Conversation exports', extensions: ['json', 'md', 'txt'] }] }]);
    await finish(o);
  });
});

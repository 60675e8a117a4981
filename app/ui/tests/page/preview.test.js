// The built page in headless chromium on the preview sample data.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startPreview, UI_DIR } from './support.js';

const SHOTS = process.env.ZUB_UI_SHOT_DIR || join(UI_DIR, 'test-output');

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

async function open(query = '', options) {
  const opened = await openPage(browser.context, server.base, query, options);
  await opened.page.locator('#app .column').waitFor();
  return opened;
}

const text = (page, selector) => page.locator(selector).innerText();

function row(page, name) {
  return page.locator('.plan-row', { has: page.locator('.plan-name', { hasText: name }) });
}

async function finish(opened) {
  assert.deepEqual(opened.problems, []);
  await opened.page.close();
}

// Chooses both folders of the new-plan dialog and fills it.
async function fillNewPlan(page, { name = null, password = 'correct horse' } = {}) {
  const dialog = page.locator('.dialog');
  await dialog.locator('[data-pick-source]').click();
  await assert.doesNotReject(dialog.locator('#n-source').evaluate((e) => e.value));
  await dialog.locator('[data-pick-repo]').click();
  await page.waitForFunction(() => document.querySelector('#n-repo').value !== '');
  if (name !== null) await dialog.locator('#n-name').fill(name);
  await dialog.locator('#n-password').fill(password);
  if (await dialog.locator('#n-repeat').isVisible()) await dialog.locator('#n-repeat').fill(password);
}

describe('home screen', () => {
  it('shows the empty state', async () => {
    const o = await open('?mock=empty');
    assert.equal(await text(o.page, 'h1'), 'Nothing is backed up yet');
    assert.equal(await text(o.page, '.headline .muted'), 'Choose a folder and ZUB Backup keeps a safe, encrypted copy of it.');
    assert.equal(await text(o.page, '.headline button'), 'Choose a folder to back up');
    assert.equal(await o.page.locator('.plan-row').count(), 0);
    assert.equal(await o.page.locator('.section').count(), 0);
    assert.equal(await text(o.page, '.topbar .badge'), 'Z');
    assert.equal(await text(o.page, '.topbar .brand'), 'ZUB Backup');
    await finish(o);
  });

  it('shows the sample plans with their tones and lines', async () => {
    const o = await open();
    assert.equal(await o.page.title(), 'ZUB Backup');
    assert.equal(await text(o.page, 'h1'), '1 backup needs attention');
    assert.equal(await text(o.page, '.headline .muted'), 'Open it to see what went wrong.');
    assert.equal(await text(row(o.page, 'Projects'), '.status-line'), 'Paused');
    assert.equal(await text(row(o.page, 'Photos'), '.status-line'), 'Last backup failed yesterday');
    assert.equal(await text(row(o.page, 'Documents'), '.status-line'), 'Backed up 8 h ago');
    assert.deepEqual(await o.page.locator('.plan-row .dot').evaluateAll((d) => d.map((e) => e.className)), [
      'dot ok', 'dot bad', 'dot idle',
    ]);
    assert.deepEqual(await o.page.locator('.section').allInnerTexts(), ['YOUR BACKUPS', 'AI ASSISTANT']);
    assert.equal(await text(o.page, '.ai-card h3'), 'Use your saved AI chats');
    assert.equal(await text(o.page, '.ai-card button'), 'Set up');
    await finish(o);
  });

  it('shows "Manage" on the AI card while the relay is connected', async () => {
    const o = await open('?mock=connected');
    await o.page.locator('.ai-card button', { hasText: 'Manage' }).waitFor();
    assert.equal(await text(o.page, '.ai-card .muted'), 'Connected. Claude or ChatGPT can search your chats. Keep this app running.');
    await finish(o);
  });

  it('runs a backup and shows the new ok run 2.5 s later', async () => {
    const o = await open('', { clockMs: Date.now() });
    const documents = row(o.page, 'Documents');
    await documents.locator('[data-run]').click();
    await documents.locator('[data-run]', { hasText: 'Backing up…' }).waitFor();
    assert.equal(await documents.locator('[data-run]').isDisabled(), true);
    assert.equal(await text(documents, '.status-line'), 'Backing up now…');
    assert.equal(await text(o.page, 'h1'), '1 backup needs attention');
    assert.equal(await o.page.locator('.view-plan').count(), 0, 'the row button does not open the plan');
    await o.page.clock.runFor(2500);
    await documents.locator('[data-run]', { hasText: 'Back up now' }).waitFor();
    assert.equal(await text(documents, '.status-line'), 'Backed up just now');
    assert.equal(await documents.locator('.dot').getAttribute('class'), 'dot ok');
    await finish(o);
  });

  it('opens a plan with Enter on its row', async () => {
    const o = await open();
    await row(o.page, 'Photos').focus();
    await o.page.keyboard.press('Enter');
    assert.equal(await text(o.page, 'h1'), 'Photos');
    assert.equal(await text(o.page, '.tab.current'), 'Restore');
    await o.page.locator('[data-back]').click();
    assert.equal(await text(o.page, 'h1'), '1 backup needs attention');
    await finish(o);
  });
});

describe('plan screens', () => {
  it('lists snapshots newest first with their notes', async () => {
    const o = await open('?plan=p1');
    await o.page.locator('.table').waitFor();
    assert.equal(await text(o.page, '.note'),
      'Snapshot #37 was fully verified yesterday. Last restore drill: 20 files from #36, 2 days ago.');
    const seqs = await o.page.locator('tbody tr td:first-child').allInnerTexts();
    assert.deepEqual(seqs, ['38', '37', '36', '35', '34', '33', '32', '31', '30', '29', '28', '27']);
    const notes = await o.page.locator('tbody tr td:nth-child(4)').allInnerTexts();
    assert.equal(notes[0], 'latest');
    assert.equal(notes[4], '2 unreadable');
    assert.equal(notes[10], 'protected');
    assert.equal(await text(o.page, 'tbody tr:first-child td:nth-child(3)'), 'DESKTOP-7QK2M4');
    assert.equal(await text(o.page, '.status-card strong'), 'Backed up 8 h ago');
    assert.match(await text(o.page, '.status-card .muted'), /^18,342 files, 49 GB\. Next: .+\.$/);
    await finish(o);
  });

  it('shows the failed and paused status lines and the unverified note', async () => {
    const o = await open('?plan=p3');
    await o.page.locator('.table').waitFor();
    assert.equal(await text(o.page, '.status-card .muted'),
      '2 file(s) could not be read and are not in this snapshot. Paused.');
    assert.equal(await text(o.page, '.note'), 'No snapshot has been fully verified on this computer yet.');
    assert.equal(await o.page.locator('tbody tr').count(), 4);
    await o.page.locator('[data-back]').click();
    await row(o.page, 'Photos').click();
    assert.match(await text(o.page, '.status-card .muted'), /^the backup drive is not connected\. Next: .+\.$/);
    await finish(o);
  });

  it('shows the history cards', async () => {
    const o = await open('?plan=p1&tab=activity');
    await o.page.locator('.run').first().waitFor();
    assert.deepEqual(await o.page.locator('.run-badge').allInnerTexts(),
      ['Saved', 'Saved', 'Saved', 'Skipped', 'Saved with warnings']);
    const lines = await o.page.locator('.run .muted.small').allInnerTexts();
    assert.deepEqual(lines, [
      '18,342 files, 312 MB new data, 42 s',
      '18,342 files, 88 MB new data, 42 s',
      '18,342 files, 1.2 GB new data, 42 s',
      'another backup was already writing to this repository',
      '2 file(s) could not be read and are not in this snapshot',
    ]);
    const firsts = await o.page.locator('.run .grow > div:first-child .muted').allInnerTexts();
    assert.deepEqual(firsts, [
      '· on schedule · snapshot #38', '· on schedule · snapshot #37', '· started by you · snapshot #36',
      '· on schedule', '· on schedule · snapshot #35',
    ]);
    await finish(o);
  });

  it('shows Settings with no tab marked for an unknown tab value', async () => {
    const o = await open('?plan=p1&tab=bogus');
    assert.equal(await o.page.locator('[data-settings]').count(), 1);
    assert.equal(await o.page.locator('.tab.current').count(), 0);
    await finish(o);
  });

  it('saves settings, pauses and resumes', async () => {
    const o = await open('?plan=p1&tab=settings');
    await o.page.locator('#s-name').fill('  Papers  ');
    await o.page.locator('#keep-last').fill('');
    await o.page.locator('input[name="s-kind"][value="every_hours"]').check();
    await o.page.locator('#s-hours').fill('0');
    await o.page.locator('[data-save]').click();
    await o.page.locator('[data-saved]', { hasText: 'Saved' }).waitFor();
    assert.equal(await text(o.page, 'h1'), 'Papers');
    assert.equal(await o.page.locator('#keep-last').inputValue(), '1');
    assert.equal(await o.page.locator('#s-hours').inputValue(), '6');
    await o.page.locator('[data-pause]').click();
    await o.page.locator('[data-pause]', { hasText: 'Resume' }).waitFor();
    assert.equal(await text(o.page, '.setting-row:first-of-type strong'), 'Resume this backup');
    assert.equal(await text(o.page, '.status-card strong'), 'Paused');
    assert.match(await text(o.page, '.status-card .muted'), / Paused\.$/);
    await o.page.locator('[data-pause]').click();
    await o.page.locator('[data-pause]', { hasText: 'Pause' }).waitFor();
    assert.equal(await text(o.page, '.setting-row:first-of-type strong'), 'Pause this backup');
    await finish(o);
  });
});

describe('dialogs', () => {
  it('creates a plan without a name, named after its source, behind the recovery key', async () => {
    const o = await open();
    await o.page.locator('[data-new]').click();
    const dialog = o.page.locator('.dialog');
    assert.equal(await text(dialog, 'h2'), 'New backup plan');
    await dialog.locator('[data-create]').click();
    assert.equal(await text(dialog, '[data-error]'), 'Choose the folder to back up and where to keep the backups.');
    await fillNewPlan(o.page, { password: 'short' });
    assert.equal(await dialog.locator('#n-name').inputValue(), 'Music');
    await dialog.locator('#n-name').fill('');
    await dialog.locator('#n-repeat').fill('different');
    await dialog.locator('[data-create]').click();
    assert.equal(await text(dialog, '[data-error]'), 'Use a password of at least 8 characters.');
    await dialog.locator('#n-password').fill('long enough');
    await dialog.locator('[data-create]').click();
    assert.equal(await text(dialog, '[data-error]'), 'The passwords do not match.');
    await dialog.locator('#n-existing').check();
    assert.equal(await dialog.locator('[data-repeat]').isHidden(), true);
    await dialog.locator('#n-existing').uncheck();
    assert.equal(await dialog.locator('[data-repeat]').isVisible(), true);
    await dialog.locator('#n-repeat').fill('long enough');
    await dialog.locator('[data-create]').click();
    assert.equal(await text(dialog, '[data-create]'), 'Creating…');
    assert.equal(await dialog.locator('[data-create]').isDisabled(), true);
    await o.page.locator('.dialog h2', { hasText: 'Write down your recovery key' }).waitFor();
    assert.equal(await text(o.page, '#app h1'), 'C:\\Users\\Dana\\Music');
    assert.equal(await text(o.page, '.tab.current'), 'Restore');
    const key = o.page.locator('.dialog');
    assert.equal(await text(key, '.warn-text'), 'If you lose both the password and this key, nobody can decrypt these backups.');
    assert.equal(await key.locator('[data-confirm]').getAttribute('placeholder'), '••••');
    await o.page.mouse.click(5, 5);
    assert.equal(await o.page.locator('.overlay').count(), 1, 'a backdrop click leaves the key on screen');
    assert.equal(await key.locator('[data-stored]').isDisabled(), true);
    await key.locator('[data-confirm]').fill('  7pce ');
    assert.equal(await key.locator('[data-stored]').isDisabled(), false);
    await key.locator('[data-stored]').click();
    assert.equal(await o.page.locator('.overlay').count(), 0);
    await finish(o);
  });

  it('opens an existing repository without asking for the repeat', async () => {
    const o = await open();
    await o.page.locator('[data-new]').click();
    await o.page.locator('#n-existing').check();
    await fillNewPlan(o.page, { name: 'Old', password: '' });
    await o.page.locator('[data-create]').click();
    assert.equal(await text(o.page, '[data-create]'), 'Opening…');
    await o.page.locator('#app h1', { hasText: 'Old' }).waitFor();
    assert.equal(await o.page.locator('.overlay').count(), 0, 'no recovery key for an existing repository');
    await finish(o);
  });

  it('shows a plan name with markup as text and loads nothing', async () => {
    const name = '<img src=x onerror=alert(1)>';
    const o = await open();
    await o.page.locator('[data-new]').click();
    await fillNewPlan(o.page, { name });
    await o.page.locator('[data-create]').click();
    await o.page.locator('[data-stored]').waitFor();
    await o.page.locator('[data-confirm]').fill('7PCE');
    await o.page.locator('[data-stored]').click();
    assert.equal(await text(o.page, '#app h1'), name);
    await o.page.locator('[data-back]').click();
    assert.equal(await text(row(o.page, 'img'), '.plan-name'), name);
    await o.page.locator('.tab', { hasText: 'Settings' }).count();
    assert.equal(await o.page.locator('#app img, .overlay img').count(), 0);
    await o.page.waitForTimeout(200);
    await finish(o);
  });

  it('restores a snapshot into a chosen folder', async () => {
    const o = await open('?plan=p1');
    await o.page.locator('[data-restore="38"]').click();
    const dialog = o.page.locator('.dialog');
    assert.equal(await text(dialog, 'h2'), 'Restore snapshot #38');
    await dialog.locator('[data-restore]').click();
    assert.equal(await text(dialog, '[data-error]'), 'Choose where to restore.');
    await dialog.locator('[data-pick]').click();
    await dialog.locator('[data-dest]', { hasText: 'Files go into' }).waitFor();
    assert.equal(await text(dialog, '[data-dest]'), 'Files go into E:\\zub-backups\\Music\\Documents snapshot 38');
    assert.equal(await dialog.locator('#r-folder').inputValue(), 'E:\\zub-backups\\Music');
    await dialog.locator('[data-restore]').click();
    assert.equal(await text(dialog, '[data-restore]'), 'Restoring…');
    await dialog.locator('h2', { hasText: 'Restore finished' }).waitFor();
    assert.equal(await text(dialog, 'p'),
      'restored 18342 files from snapshot #38 into E:\\zub-backups\\Music\\Documents snapshot 38');
    await dialog.locator('[data-done]').click();
    assert.equal(await o.page.locator('.overlay').count(), 0);
    await finish(o);
  });

  it('deletes a plan and returns home', async () => {
    const o = await open('?plan=p2&tab=settings');
    await o.page.locator('[data-delete]').click();
    const dialog = o.page.locator('.dialog');
    assert.equal(await text(dialog, 'h2'), 'Delete the plan "Photos"?');
    assert.equal(await text(dialog, 'p:nth-of-type(2)'),
      'The backups already made are not deleted. They stay in E:\\zub-backups\\Photos, and you can open them again later with New plan and "This folder already holds ZUB backups", using the password or the recovery key.');
    await dialog.locator('[data-confirm]').click();
    await o.page.locator('.headline h1').waitFor();
    assert.equal(await text(o.page, 'h1'), 'Everything is backed up');
    assert.equal(await row(o.page, 'Photos').count(), 0);
    assert.equal(await o.page.locator('.plan-row').count(), 2);
    await finish(o);
  });
});

describe('minute tick', () => {
  const mark = (page) => page.evaluate(() => document.querySelector('#app .column').setAttribute('data-mark', '1'));
  const marked = (page) => page.locator('#app .column[data-mark]').count();

  it('redraws on its own, not while a dialog is open', async () => {
    const o = await open('', { clockMs: Date.now() });
    await mark(o.page);
    await o.page.clock.runFor(60000);
    assert.equal(await marked(o.page), 0, 'the tick redraws');
    await o.page.locator('[data-new]').click();
    await mark(o.page);
    await o.page.clock.runFor(120000);
    assert.equal(await marked(o.page), 1);
    await finish(o);
  });

  it('keeps a typed Settings name, focused or not', async () => {
    const o = await open('?plan=p1&tab=settings', { clockMs: Date.now() });
    await o.page.locator('#s-name').fill('Typed');
    await o.page.clock.runFor(60000);
    assert.equal(await o.page.locator('#s-name').inputValue(), 'Typed');
    await o.page.locator('h1').click();
    await o.page.clock.runFor(60000);
    assert.equal(await o.page.locator('#s-name').inputValue(), 'Typed');
    await finish(o);
  });
});

describe('screenshots', () => {
  it('keeps home, tabs and dialogs in light and dark', async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const scheme of ['light', 'dark']) {
      const o = await open();
      await o.page.emulateMedia({ colorScheme: scheme });
      // dialogs in the window's own size: a fixed backdrop does not stretch over a full-page capture
      const shot = (name) => o.page.screenshot({ path: join(SHOTS, `${scheme}-${name}.png`), fullPage: !/delete|dialog|plan|key/.test(name) });
      await shot('home');
      await row(o.page, 'Documents').click();
      await o.page.locator('.table').waitFor();
      await shot('restore');
      await o.page.locator('.tab', { hasText: 'History' }).click();
      await o.page.locator('.run').first().waitFor();
      await shot('history');
      await o.page.locator('.tab', { hasText: 'Settings' }).click();
      await shot('settings');
      await o.page.locator('[data-delete]').click();
      await shot('delete');
      await o.page.locator('.dialog [data-cancel]').click();
      await o.page.locator('.tab', { hasText: 'Restore' }).click();
      await o.page.locator('[data-restore="37"]').click();
      await o.page.locator('.dialog [data-pick]').click();
      await o.page.locator('.dialog [data-dest]', { hasText: 'Files go into' }).waitFor();
      await shot('restore-dialog');
      await o.page.locator('.dialog [data-cancel]').click();
      await o.page.locator('[data-back]').click();
      await o.page.locator('[data-new]').click();
      await fillNewPlan(o.page);
      await shot('new-plan');
      await o.page.locator('[data-create]').click();
      await o.page.locator('[data-stored]').waitFor();
      await shot('recovery-key');
      await finish(o);
    }
  });
});

// The plan screens in headless chromium against the harness, with the real
// archiver writing real repositories in a temporary HOME.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage } from '../page/support.js';
import { ZUB, keepShot, makeWorld, missing, queueChooser, sharedPage, startHarness } from './support.js';

const skip = missing() || false;
const PASSWORD = 'correct horse battery';
const FILES = { 'a.txt': 'first file\n', 'b.txt': 'second file\n', 'sub/c.txt': 'third, in a folder\n' };

const shared = sharedPage(skip);

const text = (page, selector) => page.locator(selector).innerText();

function writeTree(root, files) {
  for (const [name, body] of Object.entries(files)) {
    mkdirSync(join(root, name, '..'), { recursive: true });
    writeFileSync(join(root, name), body);
  }
}

// Every file below `root`, by its path inside it.
function readTree(root, prefix = '') {
  const out = {};
  for (const entry of readdirSync(join(root, prefix), { withFileTypes: true })) {
    const name = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) Object.assign(out, readTree(root, name));
    else out[name] = readFileSync(join(root, name), 'utf8');
  }
  return out;
}

async function open(harness) {
  const o = await openPage(shared.browser.context, harness.base);
  await o.page.locator('#app .column').waitFor();
  return o;
}

async function finish(o) {
  assert.deepEqual(o.problems, []);
  await o.page.close();
}

// The new-plan dialog filled through the harness's chooser.
async function fillNewPlan(page, { source, repository, password, existing = false }) {
  await page.locator('[data-new]').first().click();
  const dialog = page.locator('.dialog');
  if (existing) await dialog.locator('#n-existing').check();
  await queueChooser(page, [source, repository]);
  await dialog.locator('[data-pick-source]').click();
  await page.waitForFunction((s) => document.querySelector('#n-source').value === s, source);
  await dialog.locator('[data-pick-repo]').click();
  await page.waitForFunction((r) => document.querySelector('#n-repo').value === r, repository);
  await dialog.locator('#n-password').fill(password);
  if (!existing) await dialog.locator('#n-repeat').fill(password);
}

describe('plans on the harness', { skip }, () => {
  let world;
  let harness;
  before(async () => {
    world = makeWorld();
    writeTree(world.path('Projects'), FILES);
    harness = await startHarness(world, shared.ui);
  });
  after(async () => {
    await harness?.stop();
    world?.remove();
  });

  it('creates a plan over a real folder, backs it up, lists and restores it', async () => {
    const o = await open(harness);
    assert.equal(await text(o.page, 'h1'), 'Nothing is backed up yet');
    await fillNewPlan(o.page, { source: world.path('Projects'), repository: world.path('repo'), password: PASSWORD });
    await o.page.locator('[data-create]').click();
    await o.page.locator('.dialog [data-stored]').waitFor();
    const key = (await text(o.page, '.dialog .key-box')).trim();
    assert.match(key, /^[A-Z0-9]+(-[A-Z0-9]+)+$/);
    await o.page.locator('.dialog [data-confirm]').fill(key.split('-').at(-1).toLowerCase());
    await o.page.locator('.dialog [data-stored]').click();
    assert.equal(await text(o.page, '#app h1'), 'Projects');
    assert.ok(existsSync(world.path('repo')), 'the repository exists');
    assert.match(readFileSync(world.path('launchctl.log'), 'utf8'), /^bootstrap gui\/\d+ /m);

    await o.page.locator('.tab', { hasText: 'History' }).click();
    await o.page.locator('[data-run]').click();
    await o.page.locator('.run-badge', { hasText: 'Saved' }).waitFor();
    assert.match(await text(o.page, '.run .muted.small'), /^3 files, /);
    assert.equal(await o.page.locator('[data-run]').innerText(), 'Back up now');
    await keepShot(o.page, 'plan-history');

    await o.page.locator('.tab', { hasText: 'Restore' }).click();
    await o.page.locator('[data-restore="1"]').waitFor();
    await queueChooser(o.page, [world.path('restored')]);
    mkdirSync(world.path('restored'));
    await o.page.locator('[data-restore="1"]').click();
    await o.page.locator('.dialog [data-pick]').click();
    await o.page.locator('.dialog [data-dest]', { hasText: 'Files go into' }).waitFor();
    await o.page.locator('.dialog [data-restore]').click();
    await o.page.locator('.dialog h2', { hasText: 'Restore finished' }).waitFor();
    const report = await text(o.page, '.dialog p');
    assert.match(report, /restored/);
    const dest = world.path('restored', 'Projects snapshot 1');
    // the snapshot may keep the source's path above its files
    const restored = readTree(dest);
    const names = Object.keys(restored);
    assert.equal(names.length, Object.keys(FILES).length, names.join(', '));
    for (const [name, body] of Object.entries(FILES)) {
      const match = names.filter((n) => n === name || n.endsWith(`/${name}`));
      assert.equal(match.length, 1, `${name} among ${names.join(', ')}`);
      assert.equal(restored[match[0]], body);
    }
    await o.page.locator('.dialog [data-done]').click();
    await finish(o);
  });

  it('tells a schedule launchd refuses', async () => {
    writeFileSync(world.path('launchctl-refuses'), '');
    const o = await open(harness);
    await o.page.locator('.plan-row').first().click();
    await o.page.locator('.tab', { hasText: 'Settings' }).click();
    await o.page.locator('input[name="s-kind"][value="every_hours"]').check();
    await o.page.locator('[data-save]').click();
    await o.page.locator('.dialog h2', { hasText: 'Schedule not updated' }).waitFor();
    assert.match(await text(o.page, '.dialog .notice-text'), /Bootstrap failed: 5: Input\/output error$/);
    rmSync(world.path('launchctl-refuses'));
    await finish(o);
  });

  it("puts the archiver's refusal of a wrong password in the dialog", async () => {
    const o = await open(harness);
    await fillNewPlan(o.page, {
      source: world.path('Projects'), repository: world.path('repo'), password: 'not the password', existing: true,
    });
    await o.page.locator('[data-create]').click();
    const line = o.page.locator('.dialog [data-error]');
    await o.page.waitForFunction(() => document.querySelector('.dialog [data-error]').textContent !== '');
    const shown = await line.innerText();
    const direct = spawnSync(ZUB, ['backup', 'list', world.path('repo'), '--json', '--password-stdin'], {
      input: 'not the password\n', encoding: 'utf8', env: { ...process.env, HOME: world.home },
    });
    assert.notEqual(direct.status, 0);
    assert.ok(direct.stderr.includes(shown), `"${shown}" is the archiver's own text: ${direct.stderr}`);
    assert.equal(await text(o.page, '[data-create]'), 'Create plan');
    await finish(o);
  });
});

describe('an unreadable plan list', { skip }, () => {
  it('shows the error with "Try again", which loads once the file is sound', async () => {
    const world = makeWorld();
    writeFileSync(join(world.appDir, 'plans.json'), '[{"id": ');
    const harness = await startHarness(world, shared.ui);
    try {
      const o = await open(harness);
      await o.page.locator('[data-retry]').waitFor();
      assert.equal(await text(o.page, 'h1'), 'Could not load your backups');
      assert.notEqual((await text(o.page, '.start-error .error')).trim(), '');
      writeFileSync(join(world.appDir, 'plans.json'), '[]\n');
      await o.page.locator('[data-retry]').click();
      await o.page.locator('h1', { hasText: 'Nothing is backed up yet' }).waitFor();
      await finish(o);
    } finally {
      await harness.stop();
      world.remove();
    }
  });
});

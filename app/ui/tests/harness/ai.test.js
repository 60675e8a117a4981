// The AI screen in headless chromium against the harness, with the real
// vault helper, the real archiver, the keychain in a private session, the
// stand-in Codex and the test relay service behind it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { openPage } from '../page/support.js';
import { ZUB, ZUB_VAULT, keepShot, makeWorld, missing, queueChooser, sharedPage, startHarness } from './support.js';

const TESTDATA = process.env.ZUB_VAULT_TESTDATA ?? '';
const FAKE_CODEX = join(TESTDATA, 'fake_codex.py');
const TEST_RELAY = join(TESTDATA, 'test_relay', 'relay.js');
const PASSWORD = 'vault pässword 1';

// The vault helper of this build may not speak the control commands yet.
function vaultMissing() {
  const base = missing();
  if (base) return base;
  if (!ZUB_VAULT) return 'ZUB_VAULT_BIN is not set';
  const probe = spawnSync(ZUB_VAULT, ['--repo', join(tmpdir(), 'zub-ui-no-vault'), '--zub', ZUB, 'status'], {
    encoding: 'utf8', timeout: 20000, input: '',
  });
  if (probe.status === 2) return 'this zub-vault has no control commands';
  if (!existsSync(FAKE_CODEX) || !existsSync(TEST_RELAY)) return 'the vault test programs are not found (ZUB_VAULT_TESTDATA)';
  if (!existsSync(join(TESTDATA, 'test_relay', 'node_modules'))) return 'the test relay\'s modules are not installed (scripts/setup)';
  return false;
}
const skip = vaultMissing();

// Two conversations in the ChatGPT export shape.
function chatExport() {
  const conversation = (id, title, question, answer) => ({
    title,
    conversation_id: id,
    current_node: `${id}-2`,
    mapping: {
      [`${id}-1`]: { parent: null, message: { author: { role: 'user' }, content: { parts: [question] }, create_time: 1700000000 } },
      [`${id}-2`]: { parent: `${id}-1`, message: { author: { role: 'assistant' }, content: { parts: [answer] }, create_time: 1700000001 } },
    },
  });
  return JSON.stringify([
    conversation('c-1', 'Garden', 'When do I plant tulips?', 'In autumn, before the ground freezes.'),
    conversation('c-2', 'Bread', 'Why does dough rise?', 'Yeast makes carbon dioxide.'),
  ]);
}

// The test relay: HTTPS and the device channel on 127.0.0.1 with its own CA,
// and a plain-HTTP control service.
async function startRelay() {
  const folder = mkdtempSync(join(tmpdir(), 'zub-ui-relay-'));
  // it lives as long as its standard input stays open
  const child = spawn(process.execPath, [TEST_RELAY, folder], { stdio: ['pipe', 'ignore', 'pipe'] });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + 20000;
  while (!existsSync(join(folder, 'port')) || !existsSync(join(folder, 'control'))) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error('the test relay did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  const port = readFileSync(join(folder, 'port'), 'utf8').trim();
  const controlPort = readFileSync(join(folder, 'control'), 'utf8').trim();
  const control = async (what, args) => {
    const response = await fetch(`http://127.0.0.1:${controlPort}/${what}`, {
      method: args === undefined ? 'GET' : 'POST', body: args === undefined ? undefined : JSON.stringify(args),
    });
    return response.json();
  };
  return {
    control,
    folder,
    origin: `https://127.0.0.1:${port}`,
    ca: join(folder, 'ca.pem'),
    script: (answers) => writeFileSync(join(folder, 'script'), JSON.stringify(answers)),
    requests: () => (existsSync(join(folder, 'requests'))
      ? readFileSync(join(folder, 'requests'), 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []),
    stop: async () => {
      if (child.exitCode === null) {
        child.stdin.end();
        await ended;
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

const shared = sharedPage(skip);

const text = (page, selector) => page.locator(selector).innerText();

// Pages a test opened and did not finish: it failed, and what they show
// tells why.
const open = new Set();

async function openAi(harness) {
  const o = await openPage(shared.browser.context, harness.base, '?view=ai');
  open.add(o);
  await o.page.locator('.step').waitFor();
  return o;
}

// From home through the AI card, until the load has drawn the screen: the
// card draws the old state at once, the load draws again when it ends. One
// observer a page: an earlier one still counting would make one draw count
// twice, and the test would type into fields the load's draw then empties.
async function openFromHome(page) {
  await page.evaluate(() => {
    window.__drawObserver?.disconnect();
    window.__draws = 0;
    window.__drawObserver = new MutationObserver((records) => {
      window.__draws += records.filter((r) => r.addedNodes.length > 0).length;
    });
    window.__drawObserver.observe(document.getElementById('app'), { childList: true });
  });
  await page.locator('.ai-card button').click();
  await page.waitForFunction(() => window.__draws >= 2);
}

async function reopen(page) {
  await page.locator('[data-back]').click();
  await openFromHome(page);
}

async function finish(o) {
  assert.deepEqual(o.problems, []);
  open.delete(o);
  await o.page.close();
}

async function reportUnfinished(harness) {
  for (const o of open) {
    const shown = await o.page.locator('main').innerText({ timeout: 5000 }).catch((e) => `(unreadable: ${e.message})`);
    console.log(`a page left open shows:\n${shown}\nits problems: ${JSON.stringify(o.problems)}`);
    await o.page.close().catch(() => {});
  }
  open.clear();
  if (harness) console.log(`the harness's last errors:\n${harness.errors()}`);
}

describe('the vault on the harness', { skip }, () => {
  let world;
  let harness;
  let relay;
  before(async () => {
    world = makeWorld();
    symlinkSync(FAKE_CODEX, join(world.bin, 'codex'));
    relay = await startRelay();
    harness = await startHarness(world, shared.ui, { SSL_CERT_FILE: relay.ca });
    await shared.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.base.replace(/\/$/, '') });
  });
  afterEach(async () => {
    if (open.size > 0) await reportUnfinished(harness);
  });
  after(async () => {
    await harness?.stop();
    await relay?.stop();
    world?.remove();
  });

  it('creates the vault: the short and the unequal password first', async () => {
    const o = await openAi(harness);
    assert.equal(await text(o.page, '.step h2'), 'Choose a vault password');
    await keepShot(o.page, 'ai-step1');
    await o.page.locator('#v-password').fill('1234567');
    await o.page.locator('#v-repeat').fill('1234567');
    await o.page.locator('[data-create]').click();
    assert.equal(await text(o.page, '.banner'), 'Use a password of at least 8 characters.');
    assert.equal(existsSync(join(world.appDir, 'vault-data')), false, 'nothing was called');
    await o.page.locator('#v-password').fill(PASSWORD);
    await o.page.locator('#v-repeat').fill(`${PASSWORD}x`);
    await o.page.locator('[data-create]').click();
    await o.page.locator('.banner', { hasText: 'The two passwords do not match.' }).waitFor();
    assert.equal(await o.page.locator('#v-password').inputValue(), '');
    await o.page.locator('#v-password').fill(PASSWORD);
    await o.page.locator('#v-repeat').fill(PASSWORD);
    await o.page.locator('[data-create]').click();
    await o.page.locator('.dialog [data-stored]').waitFor();
    const key = (await text(o.page, '.dialog .key-box')).trim();
    await o.page.locator('.dialog [data-confirm]').fill(key.split(/[\s-]+/).at(-1));
    await o.page.locator('.dialog [data-stored]').click();
    assert.equal(await text(o.page, '.step h2'), 'Connect an assistant');
    await reopen(o.page);
    await o.page.locator('.files-line').waitFor();
    assert.equal(await text(o.page, '.files-line .grow'), 'Saved files: 0');
    assert.match(await text(o.page, '.vault-more summary'), /^Vault: /);
    await finish(o);
  });

  it('imports a chat export through the chooser', async () => {
    const file = world.path('chat-export.json');
    writeFileSync(file, chatExport());
    const o = await openAi(harness);
    await o.page.locator('.vault-more summary').click();
    await queueChooser(o.page, [file]);
    await o.page.locator('[data-import]').click();
    await o.page.locator('.dialog h2', { hasText: 'Imported' }).waitFor();
    assert.equal(await text(o.page, '.dialog p'), '2 conversation(s) saved to your vault.');
    await o.page.locator('.dialog [data-ok]').click();
    const log = await o.page.evaluate(() => window.__zubHarness.openLog());
    assert.deepEqual(log.at(-1), { directory: false, multiple: false, title: 'Import conversations',
      filters: [{ name: 'Conversation exports', extensions: ['json', 'md', 'txt'] }] });
    await finish(o);
  });

  it('locks to the unlock form, refuses a wrong password and unlocks', async () => {
    const o = await openAi(harness);
    await o.page.locator('.vault-more summary').click();
    await o.page.locator('[data-lock]').click();
    await o.page.locator('[data-unlock]').waitFor();
    await o.page.locator('[data-back]').click();
    assert.equal(await text(o.page, '.ai-card button'), 'Set up');
    await openFromHome(o.page);
    await o.page.locator('#v-password').fill('not the password');
    await o.page.locator('[data-unlock]').click();
    await o.page.locator('.banner').waitFor();
    assert.match(await text(o.page, '.banner'), /^ZUB operation list failed \(exit 1\)\. /);
    await o.page.locator('#v-password').fill(PASSWORD);
    await o.page.locator('[data-unlock]').click();
    await o.page.locator('.step h2', { hasText: 'Connect an assistant' }).waitFor();
    assert.equal(await o.page.locator('.banner').count(), 0);
    await finish(o);
  });

  it('registers the vault with Codex when Codex is found', async () => {
    const o = await openAi(harness);
    await o.page.locator('[data-client="codex"]').click();
    assert.equal(await o.page.locator('[data-codex]').isDisabled(), false);
    assert.equal(await text(o.page, '[data-codex-hint]'), 'Then restart Codex and ask it to use zub-vault.');
    await o.page.locator('[data-codex]').click();
    await o.page.locator('.dialog h2', { hasText: 'Codex' }).waitFor();
    assert.notEqual((await text(o.page, '.dialog p')).trim(), '');
    const calls = readFileSync(world.path('.fake-codex', 'calls'), 'utf8');
    assert.match(calls, /"mcp", "add", "zub-vault", "--"/);
    assert.doesNotMatch(calls, new RegExp(PASSWORD), 'no secret in Codex\'s arguments');
    await finish(o);
  });

  it('connects at the typed address, hands out codes, refuses a second connect and ends on lock', async () => {
    const other = await openAi(harness);
    const o = await openAi(harness);
    await o.page.locator('.advanced summary').click();
    await o.page.locator('#r-origin').fill(`  ${relay.origin}  `);
    await o.page.locator('[data-connect]').click();
    await o.page.locator('[data-connect]', { hasText: 'Connecting…' }).waitFor();
    for (const busy of ['[data-import]', '[data-lock]', '[data-connect]']) {
      assert.equal(await o.page.locator(busy).isDisabled(), true, `${busy} waits for the connect`);
    }
    await o.page.locator('[data-code]').waitFor();
    await keepShot(o.page, 'ai-step2-connected');
    assert.equal(await text(o.page, '[data-code]'), '123-456');
    assert.equal(await text(o.page, '[data-notice]'), '(connector address copied)');
    assert.match(await o.page.evaluate(() => navigator.clipboard.readText()), /^https:\/\/127\.0\.0\.1\/mcp\/dev-/);
    assert.deepEqual(relay.requests()[0], { method: 'POST', path: '/devices', auth: false });
    assert.equal((await relay.control('state')).connected, true);

    await o.page.locator('[data-new-code]').click();
    await o.page.locator('[data-notice]', { hasText: '(new code copied)' }).waitFor();
    assert.equal(await text(o.page, '[data-code]'), '123-456');
    const pairings = Object.values((await relay.control('state')).pairings);
    assert.deepEqual(pairings, [2], 'a second pairing for the new code');

    await other.page.locator('[data-connect]').click();
    await other.page.locator('.banner', { hasText: 'Already connected. Disconnect first.' }).waitFor();
    await finish(other);

    await o.page.locator('[data-back]').click();
    assert.equal(await text(o.page, '.ai-card button'), 'Manage');
    await keepShot(o.page, 'home-connected');
    await openFromHome(o.page);
    await o.page.locator('[data-disconnect]').click();
    await o.page.locator('[data-connect]').waitFor();
    assert.equal(await o.page.locator('[data-notice]').count(), 0);
    assert.ok(relay.requests().some((r) => r.method === 'POST' && /\/revoke$/.test(r.path)), 'the relay saw the revoke');
    assert.equal(await o.page.locator('#r-origin').inputValue(), relay.origin, 'the address is kept for the page');

    await o.page.locator('[data-connect]').click();
    await o.page.locator('[data-code]').waitFor();
    await o.page.locator('.vault-more summary').click();
    await o.page.locator('[data-lock]').click();
    await o.page.locator('[data-unlock]').waitFor();
    assert.equal((await relay.control('state')).connected, false, 'locking ended the connection');
    await o.page.locator('[data-back]').click();
    assert.equal(await text(o.page, '.ai-card button'), 'Set up');
    await openFromHome(o.page);
    await o.page.locator('#v-password').fill(PASSWORD);
    await o.page.locator('[data-unlock]').click();
    await o.page.locator('[data-connect]').waitFor();
    await finish(o);
  });

  it('serves a cloud assistant through the channel: a saved conversation, a search, PNG files in pieces', async () => {
    const o = await openAi(harness);
    const before = await text(o.page, '.vault-more summary');
    await o.page.locator('.advanced summary').click();
    await o.page.locator('#r-origin').fill(relay.origin);
    await o.page.locator('[data-connect]').click();
    await o.page.locator('[data-code]').waitFor();
    let next = 0;
    const ask = async (method, args) => {
      const id = `r${next++}`;
      const answer = await relay.control('send', { text: JSON.stringify({ id, method, args }), wait: 30000 });
      assert.equal(answer.sent, true);
      const reply = JSON.parse(answer.reply);
      assert.equal(reply.id, id);
      assert.ok(reply.result, `${method}: ${answer.reply}`);
      return reply.result;
    };
    const saved = await ask('save', { conversation: {
      title: 'Kitchen', source: 'claude', coverage: 'provided_messages',
      messages: [{ role: 'user', content: 'How long do I knead sourdough?' }, { role: 'assistant', content: 'About ten minutes.' }],
    } });
    assert.equal(saved.encrypted, true);
    const found = await ask('search', { query: 'sourdough' });
    assert.equal(found.total, 1);
    // three PNG files of 1,600,000 bytes each, sent in pieces of at most 768 KiB
    const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
    for (let n = 0; n < 3; n += 1) {
      const bytes = Buffer.alloc(1600000, n + 1);
      PNG.copy(bytes);
      const uploadId = `upload-${n}-ui-test`;
      await ask('file_begin', { upload_id: uploadId, size: bytes.length, mime: 'image/png', name: `picture-${n}.png` });
      for (let at = 0; at < bytes.length; at += 786432) {
        await ask('file_chunk', { upload_id: uploadId, data: bytes.subarray(at, at + 786432).toString('base64') });
      }
      const sha256 = createHash('sha256').update(bytes).digest('hex');
      const end = await ask('file_end', { upload_id: uploadId, size: bytes.length, sha256 });
      assert.equal(end.sha256, sha256);
    }
    await reopen(o.page);
    await o.page.locator('.files-line .grow', { hasText: 'Saved files: 3' }).waitFor();
    assert.equal(await text(o.page, '.files-line .grow'), 'Saved files: 3 (4.8 MB)');
    assert.notEqual(await text(o.page, '.vault-more summary'), before, 'the save made a snapshot');
    assert.match(await text(o.page, '.vault-more summary'), /^Vault: Vault ready · \d+ snapshots?$/);
    await o.page.locator('[data-disconnect]').click();
    await o.page.locator('[data-connect]').waitFor();
    await finish(o);
  });

  it('tells the three states of the relay service at the address connected with', async () => {
    const o = await openAi(harness);
    await o.page.locator('.advanced summary').click();
    await o.page.locator('#r-origin').fill(`  ${relay.origin}  `);
    await o.page.locator('[data-connect]').click();
    await o.page.locator('[data-disconnect]').click();
    await o.page.locator('[data-connect]').waitFor();
    const lines = [
      [{}, 'ok', 'The ZUB connection service is online.'],
      [{ 'GET /health': { status: 200, body: { ok: true, enrollment_open: false } } }, 'warn',
        'The ZUB connection service is closed to new registrations right now. If you have connected before, Connect still works; otherwise try again later.'],
      [{ 'GET /health': { status: 503, body: 'down' } }, 'bad',
        "The ZUB connection service can't be reached right now. Check your internet connection, or try again in a few minutes."],
    ];
    for (const [script, tone, line] of lines) {
      relay.script(script);
      await reopen(o.page);
      await o.page.locator(`.service-line.${tone}`).waitFor();
      assert.equal(await text(o.page, '.service-line'), line);
      assert.equal(await o.page.locator('#r-origin').inputValue(), relay.origin);
    }
    await o.page.locator('.advanced summary').click();
    await o.page.locator('#r-origin').fill('');
    relay.script({});
    const asked = relay.requests().length;
    await o.page.locator('[data-connect]').click();
    await o.page.locator('[data-connect]:not([disabled])').waitFor();
    assert.equal(relay.requests().length, asked, 'a cleared address connects to the built-in service');
    assert.match(await o.page.locator('#r-origin').inputValue(), /^https:\/\//, 'the built-in address shows again');
    assert.notEqual(await o.page.locator('#r-origin').inputValue(), relay.origin);
    await finish(o);
  });

  it('puts the sign-in box back when the autostart folder cannot be written', async () => {
    mkdirSync(world.path('.config'), { recursive: true });
    writeFileSync(world.path('.config', 'autostart'), 'not a folder');
    const o = await openAi(harness);
    const box = o.page.locator('[data-autostart]');
    await box.check();
    await o.page.locator('.banner').waitFor();
    assert.notEqual((await text(o.page, '.banner')).trim(), '');
    assert.equal(await box.isChecked(), false);
    rmSync(world.path('.config', 'autostart'));
    await box.check();
    await reopen(o.page);
    await o.page.locator('[data-autostart]').waitFor();
    assert.equal(await o.page.locator('[data-autostart]').isChecked(), true);
    assert.ok(existsSync(world.path('.config', 'autostart', 'zub-backup.desktop')));
    await finish(o);
  });
});

describe('Codex missing on the harness', { skip }, () => {
  it('says Codex was not found and keeps its button disabled', async () => {
    const world = makeWorld();
    const harness = await startHarness(world, shared.ui);
    try {
      const o = await openAi(harness);
      await o.page.locator('#v-password').fill(PASSWORD);
      await o.page.locator('#v-repeat').fill(PASSWORD);
      await o.page.locator('[data-create]').click();
      await o.page.locator('.dialog [data-stored]').waitFor();
      const key = (await text(o.page, '.dialog .key-box')).trim();
      await o.page.locator('.dialog [data-confirm]').fill(key.split(/[\s-]+/).at(-1));
      await o.page.locator('.dialog [data-stored]').click();
      await o.page.locator('[data-client="codex"]').click();
      assert.equal(await text(o.page, '[data-codex-hint]'), 'Codex was not found on this computer.');
      assert.equal(await o.page.locator('[data-codex]').isDisabled(), true);
      await finish(o);
    } finally {
      await harness.stop();
      world.remove();
    }
  });
});

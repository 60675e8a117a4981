// The AI screen in headless chromium on the preview sample data.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startPreview, UI_DIR } from './support.js';

const SHOTS = process.env.ZUB_UI_SHOT_DIR || join(UI_DIR, 'test-output');
const CONNECTOR = 'https://relay.zub.example/c/8f3a1c2e9b';
const FIRST_CODE = 'Q8ZK3MWT7RJ2XPLC9VNB4HDF6GSA1YEU';

let server;
let browser;
let denied;

before(async () => {
  server = await startPreview();
  browser = await startBrowser('light');
  denied = await startBrowser('light');
  for (const b of [browser, denied]) {
    b.context.setDefaultTimeout(10000);
    await b.context.route('**/favicon.ico', (route) => route.fulfill({ status: 204, body: '' }));
  }
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base.replace(/\/$/, '') });
  // The outside pages are answered here: nothing leaves the machine.
  await browser.context.route(/^https:\/\/(claude\.ai|chatgpt\.com)\//, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<title>outside</title>' }));
});
after(async () => {
  await denied?.close();
  await browser?.close();
  await server?.stop();
});

// Chromium lets a page write the clipboard after a click even without the
// grant; the refusal a web view may give is set through the protocol.
async function denyClipboard(page) {
  const session = await page.context().newCDPSession(page);
  const origin = server.base.replace(/\/$/, '');
  await session.send('Browser.setPermission', { permission: { name: 'clipboard-write', allowWithoutSanitization: true }, setting: 'denied', origin });
  await session.send('Browser.setPermission', { permission: { name: 'clipboard-write' }, setting: 'denied', origin });
}

async function openAi(query, { context = browser.context, clockMs } = {}) {
  const opened = await openPage(context, server.base, query, { clockMs });
  if (context === denied.context) await denyClipboard(opened.page);
  await opened.page.locator('.step').waitFor();
  return opened;
}

const text = (page, selector) => page.locator(selector).innerText();
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

async function finish(o) {
  assert.deepEqual(o.problems, []);
  await o.page.close();
}

describe('AI screen on the preview', () => {
  it('mock=connected opens at step 2 with the code box filled, and home reads "Manage"', async () => {
    const o = await openAi('?mock=connected&view=ai');
    assert.equal(await text(o.page, 'h1'), 'Use your saved AI chats');
    assert.equal(await text(o.page, '.step h2'), 'Connect an assistant');
    assert.equal(await text(o.page, '.step-head .muted'), 'Step 2 of 2');
    assert.equal(await text(o.page, '[data-code]'), FIRST_CODE);
    assert.equal(await text(o.page, '.connected strong'), 'Connected. Keep this app running (it can live in the tray).');
    assert.equal(await text(o.page, '.vault-more summary'), 'Vault: Vault ready · 3 snapshots');
    assert.equal(await o.page.locator('.vault-more').getAttribute('open'), null);
    assert.equal(await text(o.page, '.files-line .grow'), 'Saved files: 3 (4.8 MB)');
    await o.page.locator('[data-back]').click();
    assert.equal(await text(o.page, '.ai-card button'), 'Manage');
    await finish(o);
  });

  it('ready shows the disconnected web part with the green service line, then connects', async () => {
    const o = await openAi('?mock=ready&view=ai');
    const line = o.page.locator('.service-line');
    assert.equal(await line.innerText(), 'The ZUB connection service is online.');
    assert.equal(await line.evaluate((e) => getComputedStyle(e).color), 'rgb(31, 157, 85)');
    assert.equal(await text(o.page, '[data-connect]'), 'Connect');
    assert.equal(await o.page.locator('[data-code]').count(), 0);
    await o.page.locator('[data-connect]').click();
    await o.page.locator('[data-connect]', { hasText: 'Connecting…' }).waitFor();
    assert.equal(await o.page.locator('[data-import]').isDisabled(), true);
    await o.page.locator('[data-code]').waitFor();
    assert.equal(await text(o.page, '[data-notice]'), '(connector address copied)');
    assert.equal(await clipboard(o.page), CONNECTOR);
    await o.page.locator('[data-new-code]').click();
    await o.page.locator('[data-code]', { hasText: 'K7M-4QX2' }).waitFor();
    assert.equal(await text(o.page, '[data-notice]'), '(new code copied)');
    assert.equal(await clipboard(o.page), 'K7M-4QX2');
    await o.page.locator('[data-copy-url]').click();
    await o.page.locator('[data-notice]', { hasText: '(connector address copied)' }).waitFor();
    await o.page.locator('[data-disconnect]').click();
    await o.page.locator('[data-connect]').waitFor();
    assert.equal(await o.page.locator('[data-notice]').count(), 0);
    await finish(o);
  });

  it('opens Claude and ChatGPT in new browsing windows on the fixed addresses', async () => {
    const o = await openAi('?mock=connected&view=ai');
    for (const [button, url] of [['[data-open-claude]', 'https://claude.ai/settings/connectors'], ['[data-open-chatgpt]', 'https://chatgpt.com/']]) {
      const popup = browser.context.waitForEvent('page');
      await o.page.locator(button).click();
      const opened = await popup;
      await opened.waitForLoadState();
      assert.equal(opened.url(), url);
      assert.equal(await opened.evaluate(() => window.opener), null, 'the outside page gets no handle on the app');
      await opened.close();
    }
    await finish(o);
  });

  it('none shows step 1 with the create form, refuses a short password and creates', async () => {
    const o = await openAi('?view=ai');
    assert.equal(await text(o.page, '.step h2'), 'Choose a vault password');
    assert.equal(await text(o.page, '.step-head .muted'), 'Step 1 of 2');
    assert.deepEqual(await o.page.locator('.step input[type="password"]').evaluateAll((l) => l.map((e) => e.autocomplete)), [
      'new-password', 'new-password',
    ]);
    await o.page.locator('#v-password').fill('1234567');
    await o.page.locator('#v-repeat').fill('1234567');
    await o.page.locator('[data-create]').click();
    assert.equal(await text(o.page, '.banner'), 'Use a password of at least 8 characters.');
    await o.page.locator('#v-password').fill('correct horse');
    await o.page.locator('#v-repeat').fill('correct horse');
    await o.page.locator('[data-create]').click();
    await o.page.locator('[data-create]', { hasText: 'Creating…' }).waitFor();
    assert.equal(await o.page.locator('#v-password').inputValue(), '', 'the field empties when the action starts');
    await o.page.locator('.dialog [data-stored]').waitFor();
    assert.equal(await text(o.page, '.dialog h2'), 'Write down your recovery key');
    await o.page.locator('.dialog [data-confirm]').fill(' 7pce ');
    await o.page.locator('.dialog [data-stored]').click();
    assert.equal(await text(o.page, '.step h2'), 'Connect an assistant');
    assert.equal(await o.page.locator('.banner').count(), 0);
    await finish(o);
  });

  it('locks back to the unlock form and unlocks; home reads "Set up" meanwhile', async () => {
    const o = await openAi('?mock=connected&view=ai');
    await o.page.locator('.vault-more summary').click();
    await o.page.locator('[data-lock]').click();
    await o.page.locator('[data-unlock]').waitFor();
    assert.equal(await text(o.page, '.step p.muted'), 'Enter your password to unlock the vault.');
    assert.equal(await o.page.locator('#v-password').getAttribute('autocomplete'), 'current-password');
    await o.page.locator('[data-back]').click();
    assert.equal(await text(o.page, '.ai-card button'), 'Set up');
    await o.page.locator('.ai-card button').click();
    await o.page.locator('[data-unlock]').click();
    await o.page.locator('[data-connect]').waitFor();
    await finish(o);
  });

  it('imports and connects Codex with their notices', async () => {
    const o = await openAi('?mock=ready&view=ai');
    await o.page.locator('.vault-more summary').click();
    await o.page.locator('[data-import]').click();
    await o.page.locator('.dialog h2', { hasText: 'Imported' }).waitFor();
    assert.equal(await text(o.page, '.dialog p'), '42 conversation(s) saved to your vault.');
    await o.page.locator('.dialog [data-ok]').click();
    await o.page.locator('[data-client="codex"]').click();
    assert.equal(await text(o.page, '.tab.current'), 'Codex');
    assert.equal(await text(o.page, '[data-codex-message]'), 'Not connected yet.');
    assert.equal(await text(o.page, '[data-codex-hint]'), 'Then restart Codex and ask it to use zub-vault.');
    await o.page.locator('[data-codex]').click();
    await o.page.locator('.dialog h2', { hasText: 'Codex' }).waitFor();
    assert.equal(await text(o.page, '.dialog p'), 'Connection saved. Restart Codex to load it.');
    await finish(o);
  });

  it('says "copy failed" without clipboard permission, and nothing after New code', async () => {
    const o = await openAi('?mock=connected&view=ai', { context: denied.context });
    await o.page.locator('[data-copy-code]').click();
    await o.page.locator('[data-notice]', { hasText: '(copy failed)' }).waitFor();
    await o.page.locator('[data-new-code]').click();
    await o.page.locator('[data-code]', { hasText: 'K7M-4QX2' }).waitFor();
    assert.equal(await o.page.locator('[data-notice]').count(), 0);
    await o.page.locator('[data-copy-url]').click();
    await o.page.locator('[data-notice]', { hasText: '(copy failed)' }).waitFor();
    await finish(o);
  });

  it('keeps a typed password over the minute tick', async () => {
    const o = await openAi('?view=ai', { clockMs: Date.now() });
    await o.page.locator('#v-password').fill('half typed');
    await o.page.clock.runFor(61000);
    assert.equal(await o.page.locator('#v-password').inputValue(), 'half typed');
    await o.page.locator('h1').click();
    await o.page.clock.runFor(61000);
    assert.equal(await o.page.locator('#v-password').inputValue(), '', 'without the focus the tick redraws');
    await finish(o);
  });
});

describe('AI screenshots', () => {
  it('keeps step 1, step 2 and the Codex tab in light and dark', async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const scheme of ['light', 'dark']) {
      const shot = (page, name) => page.screenshot({ path: join(SHOTS, `${scheme}-ai-${name}.png`), fullPage: true });
      let o = await openAi('?view=ai');
      await o.page.emulateMedia({ colorScheme: scheme });
      await shot(o.page, 'step1');
      await finish(o);
      o = await openAi('?mock=ready&view=ai');
      await o.page.emulateMedia({ colorScheme: scheme });
      await o.page.locator('.advanced summary').click();
      await shot(o.page, 'step2');
      await o.page.locator('[data-client="codex"]').click();
      await shot(o.page, 'codex');
      await finish(o);
      o = await openAi('?mock=connected&view=ai');
      await o.page.emulateMedia({ colorScheme: scheme });
      await o.page.locator('[data-copy-code]').click();
      await o.page.locator('[data-notice]').waitFor();
      await shot(o.page, 'connected');
      await finish(o);
    }
  });
});

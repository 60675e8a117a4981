import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp } from './app.js';
import { CHATGPT_URL, CLAUDE_URL } from './ai_rules.js';

const ORIGIN = 'https://relay.zub.example';
const STATUS = {
  new: { state: 'new', message: 'Create a vault to get started.', origin: ORIGIN },
  locked: { state: 'locked', message: 'Vault locked', origin: ORIGIN },
  ready: { state: 'ready', message: 'Vault ready · 3 snapshots', origin: ORIGIN },
};
const CONNECTED = { connected: true, url: 'https://relay.zub.example/c/abc', code: 'CODE1234' };
const DISCONNECTED = { connected: false, url: '', code: '' };

// A data layer whose answers are set per test; every call is recorded and
// an answer given as an Error rejects with its message.
function fakeApi(answers) {
  const calls = [];
  const api = new Proxy({}, {
    get(_, name) {
      return (...args) => {
        calls.push([name, ...args]);
        let answer = answers[name];
        if (typeof answer === 'function') answer = answer(...args);
        return Promise.resolve(answer).then((value) => {
          if (value instanceof Error) throw value.message;
          return value === undefined ? null : structuredClone(value);
        });
      };
    },
  });
  return { api, calls, names: () => calls.map(([name]) => name) };
}

function setup(answers = {}) {
  const fake = fakeApi({
    vaultStatus: STATUS.new, relayState: DISCONNECTED, autostartGet: false,
    codexStatus: { message: 'Not connected yet.', found: true }, relayHealth: { reachable: true, enrollment_open: true },
    filesSummary: { count: 3, bytes: 4800000 }, getState: { plans: [], scheduling_supported: true },
    ...answers,
  });
  const root = document.createElement('div');
  document.body.appendChild(root);
  const app = createApp(fake.api, root);
  app.view = 'ai';
  return { app, root, fake, $: (s) => root.querySelector(s), $$: (s) => [...root.querySelectorAll(s)] };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const buttons = (t) => t.$$('button').map((b) => [b.textContent.trim(), b.disabled]);

let clipboard;
beforeEach(() => {
  clipboard = { text: null, fail: false };
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: async (text) => {
        if (clipboard.fail) throw new Error('denied');
        clipboard.text = text;
      },
    },
  });
});
afterEach(() => {
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('loadAiState', () => {
  it('asks the first three together, then Codex, health and files in turn, and draws once', async () => {
    const release = [];
    const t = setup({
      vaultStatus: () => new Promise((r) => release.push(() => r(STATUS.ready))),
      relayState: () => new Promise((r) => release.push(() => r(CONNECTED))),
      autostartGet: true,
    });
    t.app.ai.origin = 'https://relay.test';
    const render = vi.spyOn(t.app, 'render');
    const done = t.app.loadAiState();
    await settle();
    expect(t.fake.names()).toEqual(['vaultStatus', 'relayState', 'autostartGet']);
    release.forEach((r) => r());
    await done;
    expect(t.fake.calls).toEqual([
      ['vaultStatus'], ['relayState'], ['autostartGet'], ['codexStatus'], ['relayHealth', 'https://relay.test'], ['filesSummary'],
    ]);
    expect(render).toHaveBeenCalledTimes(1);
    expect(t.app.ai).toMatchObject({ vault: STATUS.ready, relay: CONNECTED, autostart: true, files: { count: 3 }, error: '' });
  });

  it('asks health about the built-in service and no files while the vault is not ready', async () => {
    const t = setup({ vaultStatus: STATUS.locked, codexStatus: new Error('codex: not run'), relayHealth: new Error('offline') });
    t.app.ai.files = { count: 9, bytes: 9 };
    await t.app.loadAiState();
    expect(t.fake.calls).toEqual([['vaultStatus'], ['relayState'], ['autostartGet'], ['codexStatus'], ['relayHealth', null]]);
    expect(t.app.ai).toMatchObject({ codex: null, health: null, files: null });
  });

  it('keeps nothing of a failed first group and skips the rest', async () => {
    const t = setup({ relayState: new Error('vault helper not found') });
    await t.app.loadAiState();
    expect(t.fake.names()).toEqual(['vaultStatus', 'relayState', 'autostartGet']);
    expect(t.app.ai.vault).toBeNull();
    expect(t.app.ai.error).toBe('vault helper not found');
  });
});

describe('the screen before a vault status', () => {
  it('shows only the heading and the loading line', () => {
    const t = setup();
    t.app.render();
    expect(t.$('h1').textContent).toBe('Connect your AI');
    expect(t.$('.column .muted').textContent).toBe('Opening the vault…');
    expect(t.$('[data-back]')).toBeNull();
  });

  it('shows a failed first load with a way back and a retry that loads again', async () => {
    let failures = 1;
    const t = setup({ vaultStatus: () => (failures-- > 0 ? new Error('<b>no</b> helper') : STATUS.new) });
    await t.app.loadAiState();
    expect(t.$('h1').textContent).toBe('Connect your AI');
    expect(t.$('.banner').textContent).toBe('<b>no</b> helper');
    expect(t.$('b')).toBeNull();
    expect(t.$('[data-back]').textContent).toBe('‹ Back');
    expect(t.$('[data-retry]').textContent).toBe('Try again');
    t.$('[data-retry]').click();
    await settle();
    expect(t.fake.names().filter((n) => n === 'vaultStatus')).toHaveLength(2);
    expect(t.$('.banner')).toBeNull();
    expect(t.$('.step h2').textContent).toBe('Choose a vault password');
  });

  it('goes home from the failed load', async () => {
    const t = setup({ vaultStatus: new Error('gone') });
    await t.app.loadAiState();
    t.$('[data-back]').click();
    expect(t.app.view).toBe('home');
    expect(t.$('.ai-card button').textContent).toBe('Set up');
  });
});

describe('step cards', () => {
  it.each([
    ['new', 'Choose a vault password', 'Step 1 of 2', ['new-password', 'new-password'], 'Create vault'],
    ['locked', 'Choose a vault password', 'Step 1 of 2', ['current-password'], 'Unlock vault'],
  ])('%s', async (state, title, step, marks, button) => {
    const t = setup({ vaultStatus: STATUS[state] });
    await t.app.loadAiState();
    expect(t.$('h1').textContent).toBe('Use your saved AI chats');
    expect(t.$('.step h2').textContent).toBe(title);
    expect(t.$('.step-head .muted').textContent).toBe(step);
    expect(t.$$('input[type="password"]').map((i) => i.getAttribute('autocomplete'))).toEqual(marks);
    expect(t.$('.step button.primary').textContent).toBe(button);
    expect(t.$('.vault-more')).toBeNull();
    expect(t.$('.intro').textContent).toMatch(/^ZUB Talvo keeps the AI conversations/);
  });

  it('ready: step 2 with the closed vault disclosure, the files line and the sign-in box', async () => {
    const t = setup({ vaultStatus: STATUS.ready, autostartGet: true });
    await t.app.loadAiState();
    expect(t.$('.step h2').textContent).toBe('Connect an assistant');
    expect(t.$('.step-head .muted').textContent).toBe('Step 2 of 2');
    expect(t.$('.vault-more').open).toBe(false);
    expect(t.$('.vault-more summary').textContent).toBe('Vault: Vault ready · 3 snapshots');
    expect(t.$('.vault-more .muted').textContent).toBe('Vault ready · 3 snapshots. Your conversations are encrypted on this computer.');
    expect(t.$('.files-line .grow').textContent).toBe('Saved files: 3 (4.8 MB)');
    expect(t.$('.files-line strong').textContent).toBe('3');
    expect(t.$('[data-autostart]').checked).toBe(true);
    expect(t.$('.autostart').textContent.trim()).toBe('Start ZUB Backup when I sign in, so the connection is always ready');
    expect(t.$('.service-line.ok').textContent).toBe('The ZUB connection service is online.');
    expect(t.$('.advanced').open).toBe(false);
    expect(t.$('#r-origin').value).toBe(ORIGIN);
    expect(t.$$('.tab').map((b) => [b.textContent, b.classList.contains('current')])).toEqual([
      ['Claude or ChatGPT', true], ['Codex', false],
    ]);
  });

  it('shows no files line without a summary, and 0 without a size', async () => {
    const t = setup({ vaultStatus: STATUS.ready, filesSummary: new Error('no') });
    await t.app.loadAiState();
    expect(t.$('.files-line')).toBeNull();
    t.app.ai.files = { count: 0, bytes: 0 };
    t.app.render();
    expect(t.$('.files-line .grow').textContent).toBe('Saved files: 0');
  });
});

// The buttons that call the native side and change state.
const ACTION_BUTTONS = ['Create vault', 'Unlock vault', 'Import conversations…', 'Lock vault', 'Connect', 'New code', 'Disconnect', 'Connect to Codex'];

describe('disabled rules', () => {
  it.each([
    ['new', STATUS.new, DISCONNECTED, 'web'],
    ['locked', STATUS.locked, DISCONNECTED, 'web'],
    ['ready', STATUS.ready, DISCONNECTED, 'web'],
    ['connected', STATUS.ready, CONNECTED, 'web'],
    ['codex', STATUS.ready, DISCONNECTED, 'codex'],
  ])('%s: every action button waits for a busy action, the others never', async (_, vault, relay, client) => {
    const t = setup({ vaultStatus: vault, relayState: relay });
    await t.app.loadAiState();
    t.app.ai.client = client;
    for (const busy of ['', 'code']) {
      t.app.ai.busy = busy;
      t.app.render();
      for (const [label, disabled] of buttons(t)) {
        expect([label, disabled]).toEqual([label, busy !== '' && ACTION_BUTTONS.includes(label)]);
      }
      expect(t.$$('[data-autostart]').filter((box) => box.disabled)).toEqual([]);
    }
  });

  it.each([
    ['no status', new Error('codex failed'), true, 'Then restart Codex and ask it to use zub-vault.', ''],
    ['not found', { message: 'Codex is not installed.', found: false }, true, 'Codex was not found on this computer.', 'Codex is not installed.'],
    ['found', { message: 'Not connected yet.', found: true }, false, 'Then restart Codex and ask it to use zub-vault.', 'Not connected yet.'],
  ])('Connect to Codex with %s', async (_, codex, disabled, hint, message) => {
    const t = setup({ vaultStatus: STATUS.ready, codexStatus: codex });
    await t.app.loadAiState();
    t.$('[data-client="codex"]').click();
    expect(t.$('[data-codex]').disabled).toBe(disabled);
    expect(t.$('[data-codex-hint]').textContent).toBe(hint);
    expect(t.$('[data-codex-message]').textContent).toBe(message);
  });
});

describe('vault actions', () => {
  it('refuses a 7-character password without calling anything', async () => {
    const t = setup();
    await t.app.loadAiState();
    t.fake.calls.length = 0;
    t.$('#v-password').value = '1234567';
    t.$('#v-repeat').value = '1234567';
    t.$('[data-create]').click();
    await settle();
    expect(t.fake.calls).toEqual([]);
    expect(t.$('.banner').textContent).toBe('Use a password of at least 8 characters.');
  });

  it('creates: "Creating…", then the recovery key, step 2 and the warning in the banner', async () => {
    let finish;
    const t = setup({
      vaultCreate: () => new Promise((r) => { finish = () => r({ warning: 'keychain is locked', recovery_key: 'AAAA-BBBB-CCCC' }); }),
    });
    await t.app.loadAiState();
    t.fake.calls.length = 0;
    t.$('#v-password').value = 'correct horse';
    t.$('#v-repeat').value = 'correct hors';
    t.$('[data-create]').click();
    expect(t.$('[data-create]').textContent).toBe('Creating…');
    expect(t.$('#v-password').value).toBe('');
    finish();
    await settle();
    expect(t.fake.calls[0]).toEqual(['vaultCreate', 'correct horse', 'correct hors']);
    expect(t.fake.names()).toEqual(['vaultCreate', 'vaultStatus']);
    expect(document.querySelector('.overlay .key-box').textContent).toBe('AAAA-BBBB-CCCC');
    expect(t.$('.banner').textContent).toBe('keychain is locked');
  });

  it('unlocks with the field as typed, empty too, and shows a refusal with empty fields', async () => {
    const t = setup({ vaultStatus: STATUS.locked, vaultUnlock: new Error('ZUB operation list failed (exit 1). wrong password') });
    await t.app.loadAiState();
    t.fake.calls.length = 0;
    t.$('[data-unlock]').click();
    await settle();
    expect(t.fake.calls).toEqual([['vaultUnlock', '']]);
    expect(t.$('.banner').textContent).toBe('ZUB operation list failed (exit 1). wrong password');
    expect(t.$('[data-unlock]').textContent).toBe('Unlock vault');
    expect(t.$('#v-password').value).toBe('');
  });

  it('locks: vault and relay read again, step 1 unlock form, home card "Set up"', async () => {
    let status = STATUS.ready;
    let relay = CONNECTED;
    const t = setup({ vaultStatus: () => status, relayState: () => relay, vaultLock: () => { status = STATUS.locked; relay = DISCONNECTED; return { message: 'Locked.' }; } });
    await t.app.loadAiState();
    t.fake.calls.length = 0;
    t.$('[data-lock]').click();
    await settle();
    expect(t.fake.names()).toEqual(['vaultLock', 'vaultStatus', 'relayState']);
    expect(t.$('[data-unlock]')).not.toBeNull();
    t.$('[data-back]').click();
    expect(t.$('.ai-card button').textContent).toBe('Set up');
  });

  it('imports a chosen file and tells the count; a cancelled chooser calls nothing more', async () => {
    let chosen = '/home/u/chat.json';
    const t = setup({ vaultStatus: STATUS.ready, pickFile: () => chosen, vaultImport: { imported: 2 } });
    await t.app.loadAiState();
    t.fake.calls.length = 0;
    t.$('[data-import]').click();
    await settle();
    expect(t.fake.calls).toEqual([['pickFile', 'Import conversations'], ['vaultImport', '/home/u/chat.json'], ['vaultStatus']]);
    expect(document.querySelector('.overlay h2').textContent).toBe('Imported');
    expect(document.querySelector('.overlay p').textContent).toBe('2 conversation(s) saved to your vault.');
    chosen = null;
    t.fake.calls.length = 0;
    t.$('[data-import]').click();
    await settle();
    expect(t.fake.names()).toEqual(['pickFile']);
  });
});

describe('relay actions', () => {
  it.each([
    ['typed with blanks', '  https://relay.test:8443  ', 'https://relay.test:8443', 'https://relay.test:8443'],
    ['equal to the status origin', ORIGIN, null, ORIGIN],
    ['cleared', '', null, ORIGIN],
  ])('connect with the address %s', async (_, typed, sent, shownAfter) => {
    let connected = false;
    const t = setup({
      vaultStatus: STATUS.ready,
      relayState: () => (connected ? CONNECTED : DISCONNECTED),
      relayStart: () => { connected = true; return CONNECTED; },
      relayStop: () => { connected = false; return true; },
    });
    await t.app.loadAiState();
    t.fake.calls.length = 0;
    t.$('#r-origin').value = typed;
    t.$('[data-connect]').click();
    expect(t.$('[data-connect]').textContent).toBe('Connecting…');
    await settle();
    expect(t.fake.calls).toEqual([['relayStart', sent]]);
    expect(clipboard.text).toBe(CONNECTED.url);
    expect(t.$('[data-notice]').textContent).toBe('(connector address copied)');
    expect(t.$('[data-code]').textContent).toBe('CODE1234');
    t.$('[data-disconnect]').click();
    await settle();
    expect(t.$('[data-notice]')).toBeNull();
    expect(t.$('#r-origin').value).toBe(shownAfter);
    t.fake.calls.length = 0;
    await t.app.loadAiState();
    expect(t.fake.calls[4]).toEqual(['relayHealth', typed.trim() || null]);
  });

  it('shows the refusal of a second connect', async () => {
    const t = setup({ vaultStatus: STATUS.ready, relayStart: new Error('Already connected. Disconnect first.') });
    await t.app.loadAiState();
    t.$('[data-connect]').click();
    await settle();
    expect(t.$('.banner').textContent).toBe('Already connected. Disconnect first.');
    expect(t.$('[data-connect]').disabled).toBe(false);
  });

  it('replaces and copies a new code; without the clipboard it says so only after a copy button', async () => {
    const t = setup({ vaultStatus: STATUS.ready, relayState: CONNECTED, relayCode: 'K7M-4QX2' });
    await t.app.loadAiState();
    t.$('[data-new-code]').click();
    await settle();
    expect(t.$('[data-code]').textContent).toBe('K7M-4QX2');
    expect(clipboard.text).toBe('K7M-4QX2');
    expect(t.$('[data-notice]').textContent).toBe('(new code copied)');
    t.$('[data-copy-code]').click();
    await settle();
    expect(t.$('[data-notice]').textContent).toBe('(code copied)');
    clipboard.fail = true;
    t.$('[data-new-code]').click();
    await settle();
    expect(t.$('[data-notice]')).toBeNull();
    t.$('[data-copy-url]').click();
    await settle();
    expect(t.$('[data-notice]').textContent).toBe('(copy failed)');
  });

  it('opens the two fixed pages in new browsing windows', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const t = setup({ vaultStatus: STATUS.ready, relayState: CONNECTED });
    await t.app.loadAiState();
    t.$('[data-open-claude]').click();
    t.$('[data-open-chatgpt]').click();
    expect(open.mock.calls).toEqual([
      [CLAUDE_URL, '_blank', 'noopener,noreferrer'],
      [CHATGPT_URL, '_blank', 'noopener,noreferrer'],
    ]);
    expect(CLAUDE_URL).toBe('https://claude.ai/settings/connectors');
    expect(CHATGPT_URL).toBe('https://chatgpt.com/');
  });
});

describe('other controls', () => {
  it('connects Codex: status read again, then the notice', async () => {
    const t = setup({ vaultStatus: STATUS.ready, codexConnect: { message: 'Connection saved. Restart Codex to load it.' } });
    await t.app.loadAiState();
    t.$('[data-client="codex"]').click();
    t.fake.calls.length = 0;
    t.$('[data-codex]').click();
    await settle();
    expect(t.fake.names()).toEqual(['codexConnect', 'codexStatus']);
    expect(document.querySelector('.overlay h2').textContent).toBe('Codex');
    expect(document.querySelector('.overlay p').textContent).toBe('Connection saved. Restart Codex to load it.');
  });

  it('puts the sign-in box back and shows the error when it cannot be set', async () => {
    const t = setup({ vaultStatus: STATUS.ready, autostartSet: new Error('Permission denied (os error 13)') });
    await t.app.loadAiState();
    const box = t.$('[data-autostart]');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    await settle();
    expect(t.fake.calls.at(-1)).toEqual(['autostartSet', true]);
    expect(t.$('[data-autostart]').checked).toBe(false);
    expect(t.app.ai.autostart).toBe(false);
    expect(t.$('.banner').textContent).toBe('Permission denied (os error 13)');
  });

  it('keeps the sign-in state that was set', async () => {
    const t = setup({ vaultStatus: STATUS.ready });
    await t.app.loadAiState();
    const box = t.$('[data-autostart]');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    await settle();
    expect(t.app.ai.autostart).toBe(true);
  });

  it('shows a failed "Open folder" in the banner', async () => {
    const t = setup({ vaultStatus: STATUS.ready, filesOpen: new Error('xdg-open failed') });
    await t.app.loadAiState();
    t.$('[data-open-folder]').click();
    await settle();
    expect(t.$('.banner').textContent).toBe('xdg-open failed');
  });

  it('draws native texts as text', async () => {
    const t = setup({
      vaultStatus: { ...STATUS.ready, message: '<img src=x>' },
      relayState: { ...CONNECTED, code: '<script>x</script>' },
      codexStatus: { message: '<i>c</i>', found: true },
    });
    await t.app.loadAiState();
    expect(t.$('img')).toBeNull();
    expect(t.$('script')).toBeNull();
    expect(t.$('.vault-more summary').textContent).toBe('Vault: <img src=x>');
    expect(t.$('[data-code]').textContent).toBe('<script>x</script>');
    t.$('[data-client="codex"]').click();
    expect(t.$('[data-codex-message]').textContent).toBe('<i>c</i>');
  });
});

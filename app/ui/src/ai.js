// The AI screen: the vault, the connection of a cloud assistant through the
// relay, and Codex. Markup only; the actions live in ai_actions.js.
import { escapeHtml } from './format.js';
import { aiActions } from './ai_actions.js';
import { codexHint, codexUsable, filesParts, originField, serviceLine } from './ai_rules.js';

const INTRO =
  'ZUB Talvo keeps the AI conversations you choose to save in an encrypted vault on this computer, and lets Claude, ChatGPT or Codex search them when you ask. Nothing is saved unless you (or you, through your AI) save it, and the vault password never leaves this computer.';
const RELAY_NOTE =
  'Your computer opens a connection to the ZUB relay so Claude or ChatGPT can search your vault, on the web and on your phone. Your vault password stays here. Text you ask for passes through the relay, and this computer has to stay on with this app running.';
const BACK = '<a href="#" class="back" data-back>‹ Back</a>';

const disabledIf = (condition) => (condition ? ' disabled' : '');

function stepCard(number, title, body) {
  return `
    <section class="card step">
      <div class="step-head"><span class="step-badge">${number}</span><h2>${title}</h2><span class="small muted">Step ${number} of 2</span></div>
      ${body}
    </section>`;
}

function vaultSection(ai) {
  const busy = ai.busy !== '';
  const vault = ai.vault;
  if (vault.state === 'ready') {
    return `
      <p class="muted">${escapeHtml(vault.message)}. Your conversations are encrypted on this computer.</p>
      <div class="row-line"><button data-import${disabledIf(busy)}>Import conversations…</button><button data-lock${disabledIf(busy)}>Lock vault</button></div>`;
  }
  if (vault.state === 'new') {
    return `
      <p class="muted">Saved AI conversations live in an encrypted vault on this computer. Choose a password for it.</p>
      <div class="pair">
        <label class="field">Password <input type="password" id="v-password" autocomplete="new-password"></label>
        <label class="field">Repeat password <input type="password" id="v-repeat" autocomplete="new-password"></label>
      </div>
      <button class="primary" data-create${disabledIf(busy)}>${ai.busy === 'vault' ? 'Creating…' : 'Create vault'}</button>`;
  }
  return `
    <p class="muted">Enter your password to unlock the vault.</p>
    <label class="field">Password <input type="password" id="v-password" autocomplete="current-password"></label>
    <button class="primary" data-unlock${disabledIf(busy)}>${ai.busy === 'vault' ? 'Unlocking…' : 'Unlock vault'}</button>`;
}

function webDisconnected(ai) {
  const line = serviceLine(ai.health);
  return `
    ${line ? `<p class="service-line ${line.tone}">${line.text}</p>` : ''}
    <p class="muted">${RELAY_NOTE}</p>
    <button class="primary" data-connect${disabledIf(ai.busy !== '')}>${ai.busy === 'relay' ? 'Connecting…' : 'Connect'}</button>
    <details class="advanced"><summary>Advanced</summary>
      <label class="field">Service address <input type="text" id="r-origin" autocomplete="off" spellcheck="false" value="${escapeHtml(originField(ai.origin, ai.vault))}"></label>
    </details>`;
}

function webConnected(ai) {
  const busy = ai.busy !== '';
  const notice = ai.notice ? ` <span class="small muted" data-notice>(${escapeHtml(ai.notice)})</span>` : '';
  return `
    <p class="connected"><span class="dot ok"></span> <strong>Connected. Keep this app running (it can live in the tray).</strong></p>
    <ol class="steps">
      <li>Copy your connector address: <button class="small" data-copy-url>Copy connector address</button></li>
      <li>In <strong>Claude</strong> (Settings → Connectors → Add custom connector) or <strong>ChatGPT</strong>, paste it and choose OAuth if asked.</li>
      <li>On the approval page that opens, enter this one-time code${notice}:
        <div class="code-row"><div class="code-box" data-code>${escapeHtml(ai.relay.code)}</div><button data-copy-code>Copy</button><button data-new-code${disabledIf(busy)}>New code</button></div></li>
    </ol>
    <div class="row-line"><button data-open-claude>Open Claude</button><button data-open-chatgpt>Open ChatGPT</button><button class="danger" data-disconnect${disabledIf(busy)}>Disconnect</button></div>`;
}

function codexPart(ai) {
  return `
    <p class="muted">Registers the vault with the Codex app on this computer. Nothing leaves your computer.</p>
    <p data-codex-message>${escapeHtml(ai.codex?.message ?? '')}</p>
    <div class="row-line"><button class="primary" data-codex${disabledIf(ai.busy !== '' || !codexUsable(ai.codex))}>Connect to Codex</button><span class="small muted" data-codex-hint>${codexHint(ai.codex)}</span></div>`;
}

function connectSection(ai) {
  const tab = (client, label) =>
    `<button class="tab${ai.client === client ? ' current' : ''}" data-client="${client}" aria-pressed="${ai.client === client}">${label}</button>`;
  const body = ai.client === 'codex' ? codexPart(ai) : ai.relay?.connected ? webConnected(ai) : webDisconnected(ai);
  let files = '';
  if (ai.files) {
    const { count, size } = filesParts(ai.files);
    files = `
      <div class="files-line"><span class="grow">Saved files: <strong>${escapeHtml(count)}</strong>${size ? ` ${escapeHtml(size)}` : ''}</span><button class="small" data-open-folder>Open folder</button></div>`;
  }
  return `
    <div class="tabs">${tab('web', 'Claude or ChatGPT')}${tab('codex', 'Codex')}</div>
    <div class="client-body">${body}</div>
    ${files}
    <label class="check autostart"><input type="checkbox" data-autostart${ai.autostart === true ? ' checked' : ''}> Start ZUB Backup when I sign in, so the connection is always ready</label>`;
}

export const aiScreen = {
  markup(app) {
    const ai = app.ai;
    const banner = ai.error ? `<p class="banner" data-error>${escapeHtml(ai.error)}</p>` : '';
    if (!ai.vault) {
      // A first load that failed: its error, a way back and a way to retry.
      if (ai.error) {
        return `${BACK}<h1>Connect your AI</h1>${banner}<button class="primary" data-retry>Try again</button>`;
      }
      return '<h1>Connect your AI</h1><p class="muted">Opening the vault…</p>';
    }
    const ready = ai.vault.state === 'ready';
    const card = ready
      ? `${stepCard(2, 'Connect an assistant', connectSection(ai))}
        <details class="vault-more"><summary>Vault: ${escapeHtml(ai.vault.message)}</summary><div class="card">${vaultSection(ai)}</div></details>`
      : stepCard(1, 'Choose a vault password', vaultSection(ai));
    return `${BACK}<h1>Use your saved AI chats</h1>${banner}<p class="muted intro">${INTRO}</p>${card}`;
  },
  bind(app, root) {
    const act = aiActions(app);
    const on = (selector, handler, event = 'click') =>
      root.querySelectorAll(selector).forEach((element) => element.addEventListener(event, handler));
    const value = (selector) => root.querySelector(selector)?.value ?? '';
    on('[data-back]', (event) => {
      event.preventDefault();
      app.goHome();
    });
    on('[data-retry]', () => app.loadAiState());
    on('[data-create]', () => act.createVault(value('#v-password'), value('#v-repeat')));
    on('[data-unlock]', () => act.unlockVault(value('#v-password')));
    on('[data-lock]', () => act.lockVault());
    on('[data-import]', () => act.importConversations());
    on('[data-client]', (event) => act.chooseClient(event.currentTarget.dataset.client));
    on('[data-connect]', () => act.connect(value('#r-origin')));
    on('[data-disconnect]', () => act.disconnect());
    on('[data-new-code]', () => act.newCode());
    on('[data-codex]', () => act.connectCodex());
    on('[data-copy-url]', () => act.copyUrl());
    on('[data-copy-code]', () => act.copyCode());
    on('[data-open-folder]', () => act.openFolder());
    on('[data-open-claude]', () => act.openClaude());
    on('[data-open-chatgpt]', () => act.openChatGpt());
    on('[data-autostart]', (event) => act.setAutostart(event.currentTarget), 'change');
  },
};

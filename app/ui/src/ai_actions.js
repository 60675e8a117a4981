// The AI screen's loading and actions. Every action that calls the native
// side and changes state runs inside `withBusy`, which redraws the screen
// when it starts and when it ends: the password fields are empty again
// after every attempt, and a password lives nowhere but in its field.
import { errorText } from './format.js';
import { showNotice, showRecoveryKey } from './overlay.js';
import {
  CHATGPT_URL, CLAUDE_URL, SHORT_PASSWORD, importedText, originToSend, passwordTooShort, typedOrigin,
} from './ai_rules.js';

// Loads everything the screen shows, in order, and draws once at the end.
// A failure of the first group keeps none of its answers and skips the rest.
export async function loadAiState(app) {
  const { api, ai } = app;
  try {
    const [vault, relay, autostart] = await Promise.all([api.vaultStatus(), api.relayState(), api.autostartGet()]);
    Object.assign(ai, { vault, relay, autostart });
    ai.codex = await api.codexStatus().catch(() => null);
    ai.health = await api.relayHealth(ai.origin || null).catch(() => null);
    ai.files = vault?.state === 'ready' ? await api.filesSummary().catch(() => null) : null;
    ai.error = '';
  } catch (error) {
    ai.error = errorText(error);
  }
  app.render();
}

export async function withBusy(app, key, action) {
  const ai = app.ai;
  ai.busy = key;
  ai.error = '';
  app.render();
  try {
    await action();
  } catch (error) {
    ai.error = errorText(error);
  }
  ai.busy = '';
  app.render();
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(String(text ?? ''));
    return true;
  } catch {
    return false;
  }
}

// One entry per control of the screen; `fields` reads what the user typed
// at the moment of the click.
export function aiActions(app) {
  const { api, ai } = app;
  const refreshVault = async () => {
    ai.vault = await api.vaultStatus();
  };
  return {
    async createVault(password, confirm) {
      if (passwordTooShort(password)) {
        ai.error = SHORT_PASSWORD;
        app.render();
        return;
      }
      await withBusy(app, 'vault', async () => {
        const created = await api.vaultCreate(password, confirm);
        await refreshVault();
        if (created?.warning) ai.error = created.warning;
        if (created?.recovery_key) showRecoveryKey(created.recovery_key);
      });
    },
    unlockVault: (password) =>
      withBusy(app, 'vault', async () => {
        await api.vaultUnlock(password);
        await refreshVault();
      }),
    lockVault: () =>
      withBusy(app, 'lock', async () => {
        await api.vaultLock();
        await refreshVault();
        ai.relay = await api.relayState();
      }),
    async importConversations() {
      let path;
      try {
        path = await api.pickFile('Import conversations');
      } catch (error) {
        ai.error = errorText(error);
        app.render();
        return;
      }
      if (path === null || path === undefined) return;
      await withBusy(app, 'import', async () => {
        const answer = await api.vaultImport(path);
        await refreshVault();
        showNotice('Imported', importedText(answer));
      });
    },
    async connect(fieldValue) {
      ai.origin = typedOrigin(fieldValue);
      await withBusy(app, 'relay', async () => {
        ai.relay = await api.relayStart(originToSend(ai.origin, ai.vault?.origin));
        ai.notice = (await copyText(ai.relay?.url)) ? 'connector address copied' : '';
      });
    },
    disconnect: () =>
      withBusy(app, 'relay', async () => {
        await api.relayStop();
        ai.relay = await api.relayState();
        ai.notice = '';
      }),
    newCode: () =>
      withBusy(app, 'code', async () => {
        const code = await api.relayCode();
        ai.relay = { ...ai.relay, code };
        ai.notice = (await copyText(code)) ? 'new code copied' : '';
      }),
    connectCodex: () =>
      withBusy(app, 'codex', async () => {
        const answer = await api.codexConnect();
        ai.codex = await api.codexStatus();
        showNotice('Codex', answer?.message ?? '');
      }),
    async copyUrl() {
      ai.notice = (await copyText(ai.relay?.url)) ? 'connector address copied' : 'copy failed';
      app.render();
    },
    async copyCode() {
      ai.notice = (await copyText(ai.relay?.code)) ? 'code copied' : 'copy failed';
      app.render();
    },
    async openFolder() {
      try {
        await api.filesOpen();
      } catch (error) {
        ai.error = errorText(error);
        app.render();
      }
    },
    openClaude: () => openOutside(CLAUDE_URL),
    openChatGpt: () => openOutside(CHATGPT_URL),
    async setAutostart(box) {
      const on = box.checked;
      try {
        await api.autostartSet(on);
        ai.autostart = on;
      } catch (error) {
        ai.error = errorText(error);
        box.checked = ai.autostart;
        app.render();
      }
    },
    chooseClient(client) {
      ai.client = client;
      app.render();
    },
  };
}

// A new browsing window for one of the fixed addresses; the shell decides
// where it goes. No reference to the opener is handed over.
function openOutside(url) {
  window.open(url, '_blank', 'noopener,noreferrer');
}

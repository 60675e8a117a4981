// The AI screen's decisions that need no screen: which texts, which
// address goes to the native side, which buttons are usable.
import { formatBytes } from './format.js';

// The two outside pages the screen offers. The page only asks for a new
// browsing window; the shell hands exactly these addresses to the browser.
export const CLAUDE_URL = 'https://claude.ai/settings/connectors';
export const CHATGPT_URL = 'https://chatgpt.com/';

export const MIN_PASSWORD = 8;
export const SHORT_PASSWORD = 'Use a password of at least 8 characters.';

// The keys of the actions that call the native side and change state.
export const BUSY_KEYS = ['vault', 'lock', 'import', 'relay', 'code', 'codex'];

// Length in UTF-16 code units, as the field reports it.
export function passwordTooShort(password) {
  return String(password).length < MIN_PASSWORD;
}

// The service line above "Connect": none, or a tone and its text.
export function serviceLine(health) {
  if (!health) return null;
  if (health.reachable !== true) {
    return {
      tone: 'bad',
      text: "The ZUB connection service can't be reached right now. Check your internet connection, or try again in a few minutes.",
    };
  }
  if (health.enrollment_open === false) {
    return {
      tone: 'warn',
      text: 'The ZUB connection service is closed to new registrations right now. If you have connected before, Connect still works; otherwise try again later.',
    };
  }
  return { tone: 'ok', text: 'The ZUB connection service is online.' };
}

// What "Connect" stores as the page's origin: the field as left, trimmed.
export function typedOrigin(fieldValue) {
  return String(fieldValue ?? '').trim();
}

// What `relayStart` gets: null for the built-in service, the typed address
// otherwise.
export function originToSend(origin, statusOrigin) {
  if (!origin || origin === statusOrigin) return null;
  return origin;
}

// The "Service address" field: the last address connected with, else the
// service the native side names.
export function originField(origin, vault) {
  return origin || vault?.origin || '';
}

export function codexUsable(codex) {
  return Boolean(codex) && codex.found !== false;
}

export function codexHint(codex) {
  return codex && codex.found === false
    ? 'Codex was not found on this computer.'
    : 'Then restart Codex and ask it to use zub-vault.';
}

// The saved-files line: the count, and the size in parentheses unless
// there are no files.
export function filesParts(files) {
  const count = Number(files?.count) || 0;
  return { count: String(count), size: count ? `(${formatBytes(files.bytes)})` : '' };
}

export function importedText(answer) {
  return `${answer?.imported ?? 0} conversation(s) saved to your vault.`;
}

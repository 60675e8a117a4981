// The AI screen's frame: its back link and loading state. The vault,
// relay and Codex steps are drawn by their own module when it lands.
import { escapeHtml } from './format.js';

export const aiScreen = {
  markup(app) {
    const ai = app.ai;
    const back = '<a href="#" class="back" data-back>‹ Back</a>';
    if (ai.error) return `${back}<h1>Connect your AI</h1><p class="error">${escapeHtml(ai.error)}</p>`;
    if (!ai.vault) return `<h1>Connect your AI</h1><p class="muted">Opening the vault…</p>`;
    return `${back}<h1>Connect your AI</h1><p class="muted">${escapeHtml(ai.vault.message)}</p>`;
  },
  bind(app, root) {
    root.querySelector('[data-back]')?.addEventListener('click', (event) => {
      event.preventDefault();
      app.goHome();
    });
  },
};

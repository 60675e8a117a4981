// The home screen: headline, one row per plan, and the AI card.
import { escapeHtml } from './format.js';
import { homeHeadline, planStatusLine, planTone } from './status.js';
import { newPlanDialog } from './dialogs.js';

function aiCard(app) {
  const connected = app.ai.relay?.connected === true;
  const text = connected
    ? 'Connected. Claude or ChatGPT can search your chats. Keep this app running.'
    : 'Let Claude, ChatGPT or Codex search conversations you saved. It stays encrypted on this computer.';
  return `
    <section class="card ai-card">
      <div class="grow"><h3>Use your saved AI chats</h3><p class="muted">${text}</p></div>
      <button data-ai ${connected ? '' : 'class="primary"'}>${connected ? 'Manage' : 'Set up'}</button>
    </section>`;
}

function planRow(view) {
  const tone = planTone(view);
  const button = view.running
    ? '<button class="small" data-run disabled>Backing up…</button>'
    : '<button class="small" data-run>Back up now</button>';
  return `
    <li class="plan-row" tabindex="0" data-plan="${escapeHtml(view.plan.id)}">
      <span class="dot ${tone}"></span>
      <span class="grow"><span class="plan-name">${escapeHtml(view.plan.name)}</span>
        <span class="small muted status-line">${escapeHtml(planStatusLine(view))}</span></span>
      ${button}<span class="chevron" aria-hidden="true">›</span>
    </li>`;
}

export const homeScreen = {
  markup(app) {
    const plans = app.state.plans;
    const head = homeHeadline(plans);
    if (plans.length === 0) {
      return `
        <section class="headline empty">
          <h1>${head.title}</h1>
          <p class="muted">${head.line}</p>
          <button class="primary large" data-new>Choose a folder to back up</button>
        </section>
        ${aiCard(app)}`;
    }
    return `
      <section class="headline">
        <span class="dot large ${head.tone}"></span>
        <div><h1>${head.title}</h1><p class="muted">${head.line}</p></div>
      </section>
      <h2 class="section">Your backups</h2>
      <ul class="list">${plans.map(planRow).join('')}</ul>
      <button class="dashed" data-new>+ Back up another folder</button>
      <h2 class="section">AI assistant</h2>
      ${aiCard(app)}`;
  },
  bind(app, root) {
    root.querySelectorAll('[data-new]').forEach((b) => b.addEventListener('click', () => newPlanDialog(app)));
    root.querySelector('[data-ai]').addEventListener('click', () => {
      app.view = 'ai';
      app.render();
      app.loadAiState();
    });
    root.querySelectorAll('.plan-row').forEach((row) => {
      const id = row.dataset.plan;
      row.addEventListener('click', () => app.openPlan(id));
      row.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && event.target === row) app.openPlan(id);
      });
      row.querySelector('[data-run]').addEventListener('click', (event) => {
        event.stopPropagation();
        app.runFromHome(id);
      });
    });
  },
};

// Page state, the render cycle and the reload rules shared by every screen.
import { errorText, escapeHtml } from './format.js';
import { isOverlayOpen, showNotice } from './overlay.js';
import { homeScreen } from './home.js';
import { planScreen, settingsDiffer } from './plan.js';
import { aiScreen } from './ai.js';
import { loadAiState } from './ai_actions.js';

export const TICK_MS = 60000;

export function createApp(api, root) {
  const app = {
    api,
    root,
    state: { plans: [], scheduling_supported: true },
    selected: null,
    view: 'home',
    tab: 'snapshots',
    snapshotCache: new Map(),
    historyCache: new Map(),
    historyError: new Map(),
    ai: {
      vault: null,
      relay: { connected: false, url: '', code: '' },
      codex: null,
      autostart: false,
      client: 'web',
      files: null,
      health: null,
      busy: '',
      error: '',
      notice: '',
      origin: '',
    },
    selectedView() {
      return app.state.plans.find((v) => v.plan.id === app.selected) ?? null;
    },
    async reloadState() {
      const state = await api.getState();
      app.state = state;
      if (app.selected !== null && !state.plans.some((v) => v.plan.id === app.selected)) app.selected = null;
    },
    render() {
      if (app.view === 'plan' && !app.selectedView()) app.view = 'home';
      const screen = app.view === 'ai' ? aiScreen : app.view === 'plan' ? planScreen : homeScreen;
      root.innerHTML = frame(screen.markup(app));
      screen.bind(app, root);
    },
    openPlan(id) {
      app.selected = id;
      app.tab = 'snapshots';
      app.view = 'plan';
      app.render();
    },
    goHome() {
      app.view = 'home';
      app.render();
    },
    // "Back up now" from the home rows.
    async runFromHome(id) {
      try {
        await api.runNow(id);
        await app.reloadState();
      } catch (error) {
        showNotice('Could not start the backup', errorText(error));
      }
      app.render();
    },
    async runFinished(id) {
      app.snapshotCache.delete(id);
      app.historyCache.delete(id);
      app.historyError.delete(id);
      try {
        await app.reloadState();
      } catch {
        // the old plan state stays on screen until the next reload
      }
      app.render();
    },
    // The minute tick: keeps relative times current, never while the user is
    // in a dialog, in a field or has unsaved settings.
    tick() {
      if (isOverlayOpen()) return;
      if (document.activeElement?.matches?.('input, select, textarea')) return;
      if (settingsDiffer(app, root)) return;
      app.render();
    },
    loadAiState: () => loadAiState(app),
  };
  return app;
}

export function frame(content) {
  return `
    <header class="topbar"><span class="badge" aria-hidden="true"><span>Z</span></span><span class="brand">ZUB Backup</span></header>
    <main class="column">${content}</main>`;
}

// Start-up: the run-finished handler and the timer are set once; a failed
// first load draws its error with a way to try again.
export async function start(app, query, setTimer = (fn, ms) => setInterval(fn, ms)) {
  app.api.onRunFinished((id) => app.runFinished(id));
  let timerStarted = false;
  const attempt = async () => {
    try {
      await app.reloadState();
    } catch (error) {
      app.root.innerHTML = frame(`
        <section class="card start-error">
          <h1>Could not load your backups</h1>
          <p class="error">${escapeHtml(errorText(error))}</p>
          <button class="primary" data-retry>Try again</button>
        </section>`);
      app.root.querySelector('[data-retry]').addEventListener('click', attempt);
      return;
    }
    const planId = query.get('plan');
    if (planId !== null) {
      app.selected = planId;
      app.view = 'plan';
    }
    const tab = query.get('tab');
    if (tab !== null) app.tab = tab;
    app.render();
    if (!timerStarted) {
      timerStarted = true;
      setTimer(() => app.tick(), TICK_MS);
    }
    if (query.get('view') === 'ai') app.view = 'ai';
    await app.loadAiState();
  };
  await attempt();
}

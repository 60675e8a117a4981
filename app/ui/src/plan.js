// The plan screen: header, status card and the Restore, History and
// Settings tabs.
import { errorText, escapeHtml, formatBytes, formatCount, formatDate, timeAgo } from './format.js';
import { nextRun, planStatusLine, planTone } from './status.js';
import { keepFromValues, normalSchedule, readSchedule, scheduleChooser } from './schedule.js';
import { showNotice } from './overlay.js';
import { deleteDialog, restoreDialog } from './dialogs.js';

const TABS = [
  ['snapshots', 'Restore'],
  ['activity', 'History'],
  ['settings', 'Settings'],
];

const BADGES = {
  ok: 'Saved',
  warning: 'Saved with warnings',
  failed: 'Failed',
  skipped: 'Skipped',
};

export function statusDetail(view, schedulingSupported, now = new Date()) {
  const run = view.last_run;
  let first;
  if (run && run.outcome !== 'ok' && !view.running) first = `${run.message}. `;
  else if (run) first = `${formatCount(run.files)} files, ${formatBytes(run.bytes)}. `;
  else first = 'Press Back up now to make the first copy. ';
  let second = '';
  if (view.plan.paused) second = 'Paused.';
  else {
    const next = nextRun(view.plan, run, schedulingSupported, now);
    if (next) second = `Next: ${formatDate(next.getTime() / 1000)}.`;
    else if (!schedulingSupported) second = 'Scheduling needs Windows or macOS.';
  }
  return first + second;
}

function restoreTab(app, view) {
  const id = view.plan.id;
  if (!app.snapshotCache.has(id)) {
    app.api.snapshots(id).then(
      (list) => stored(app, app.snapshotCache, id, list),
      (error) => stored(app, app.snapshotCache, id, errorText(error)),
    );
    return '<p class="muted">Opening the repository…</p>';
  }
  const list = app.snapshotCache.get(id);
  if (typeof list === 'string') return `<p class="error">${escapeHtml(list)}</p>`;
  const snapshots = Array.isArray(list?.snapshots) ? [...list.snapshots].reverse() : [];
  if (snapshots.length === 0) return '<p class="muted">No snapshots yet.</p>';
  let note = list.verified
    ? `Snapshot #${escapeHtml(list.verified.seq)} was fully verified ${timeAgo(list.verified.time)}.`
    : 'No snapshot has been fully verified on this computer yet.';
  if (list.last_drill) {
    const d = list.last_drill;
    note += ` Last restore drill: ${escapeHtml(d.files)} files from #${escapeHtml(d.seq)}, ${timeAgo(d.time)}.`;
  }
  const rows = snapshots.map((s, i) => {
    const tags = [];
    if (i === 0) tags.push('<span class="tag">latest</span>');
    if (s.protected) tags.push('<span class="tag">protected</span>');
    if (Number(s.skipped) !== 0 && s.skipped != null) tags.push(`<span class="tag amber">${escapeHtml(s.skipped)} unreadable</span>`);
    return `
      <tr>
        <td class="muted num">${escapeHtml(s.seq)}</td>
        <td>${formatDate(s.time)} <span class="muted">· ${timeAgo(s.time)}</span></td>
        <td class="muted">${s.host ? escapeHtml(s.host) : '—'}</td>
        <td>${tags.join(' ')}</td>
        <td class="right"><button class="small" data-restore="${escapeHtml(s.seq)}">Restore…</button></td>
      </tr>`;
  });
  return `
    <p class="muted note">${note}</p>
    <table class="table">
      <thead><tr><th>#</th><th>Taken</th><th>Computer</th><th>Notes</th><th></th></tr></thead>
      <tbody>${rows.join('')}</tbody>
    </table>`;
}

function stored(app, cache, id, value) {
  cache.set(id, value);
  if (app.selected === id && app.view === 'plan') app.render();
}

function historyTab(app, view) {
  const id = view.plan.id;
  if (app.historyError.has(id)) return `<p class="error">${escapeHtml(app.historyError.get(id))}</p>`;
  if (!app.historyCache.has(id)) {
    app.api.history(id).then(
      (records) => {
        app.historyError.delete(id);
        stored(app, app.historyCache, id, Array.isArray(records) ? records : []);
      },
      (error) => {
        // kept apart from the cache, so the next tab click asks again
        app.historyError.set(id, errorText(error));
        if (app.selected === id && app.view === 'plan') app.render();
      },
    );
    return '<p class="muted">Loading…</p>';
  }
  const records = app.historyCache.get(id);
  if (records.length === 0) return '<p class="muted">Nothing has run yet.</p>';
  return records.map((r) => {
    const by = r.trigger === 'manual' ? 'started by you' : 'on schedule';
    const seq = r.snapshot_seq ? ` · snapshot #${escapeHtml(r.snapshot_seq)}` : '';
    const detail = r.outcome === 'ok'
      ? `${formatCount(r.files)} files, ${formatBytes(r.new_bytes)} new data, ${Math.max(1, r.finished - r.started)} s`
      : escapeHtml(r.message);
    const badge = BADGES[r.outcome] ?? escapeHtml(r.outcome);
    return `
      <div class="card run">
        <span class="run-badge ${escapeHtml(r.outcome)}">${badge}</span>
        <div class="grow">
          <div>${formatDate(r.started)} <span class="muted">· ${by}${seq}</span></div>
          <div class="muted small">${detail}</div>
        </div>
      </div>`;
  }).join('');
}

const KEEP_FIELDS = [
  ['last', 'latest'],
  ['daily', 'daily'],
  ['weekly', 'weekly'],
  ['monthly', 'monthly'],
];

function settingsTab(view) {
  const p = view.plan;
  const keep = KEEP_FIELDS.map(([key, word]) => `
    <label class="keep"><input type="number" min="0" max="999" id="keep-${key}" value="${escapeHtml(p.keep?.[key] ?? '')}"> ${word}</label>`);
  const pause = p.paused
    ? ['Resume this backup', 'Scheduled backups are off.', 'Resume']
    : ['Pause this backup', 'Stops scheduled backups until you resume.', 'Pause'];
  return `
    <form class="settings" data-settings novalidate>
      <label class="field">Name <input type="text" id="s-name" value="${escapeHtml(p.name)}"></label>
      <fieldset><legend>When to back up</legend>${scheduleChooser('s', p.schedule)}</fieldset>
      <fieldset><legend>Which snapshots to keep</legend>
        <div class="keep-row">${keep.join('')}</div>
        <p class="small muted">Older snapshots are removed after each backup. The newest, verified and protected ones are always kept.</p>
      </fieldset>
      <div class="row-line"><button type="submit" class="primary" data-save>Save changes</button> <span class="muted" data-saved></span></div>
    </form>
    <hr>
    <div class="setting-row">
      <div class="grow"><strong>${pause[0]}</strong><div class="small muted">${pause[1]}</div></div>
      <button data-pause>${pause[2]}</button>
    </div>
    <div class="setting-row">
      <div class="grow"><strong>Delete this plan</strong>
        <div class="small muted">Stops the schedule and forgets the saved password on this computer. The backups themselves stay in ${escapeHtml(p.repository)}.</div></div>
      <button class="danger" data-delete${view.running ? ' disabled' : ''}>Delete plan</button>
    </div>`;
}

// The plan as the Settings form would save it.
function planFromForm(plan, root) {
  const name = root.querySelector('#s-name').value.trim();
  const keep = {};
  for (const [key] of KEEP_FIELDS) keep[key] = root.querySelector(`#keep-${key}`).value;
  return {
    ...plan,
    name: name || plan.name,
    schedule: readSchedule(root, 's'),
    keep: keepFromValues(keep),
  };
}

// True while the shown Settings form holds changes the stored plan lacks.
export function settingsDiffer(app, root) {
  const form = root.querySelector('[data-settings]');
  const view = app.selectedView();
  if (!form || !view || app.view !== 'plan') return false;
  const plan = view.plan;
  const edited = planFromForm(plan, root);
  const comparable = (p) => JSON.stringify([p.name, normalSchedule(p.schedule), p.keep?.last, p.keep?.daily, p.keep?.weekly, p.keep?.monthly]);
  return comparable(edited) !== comparable(plan);
}

async function savePlan(app, plan, afterSave) {
  let answer;
  try {
    answer = await app.api.updatePlan(plan);
  } catch (error) {
    showNotice('Could not save the plan', errorText(error));
    return;
  }
  try {
    await app.reloadState();
  } catch {
    // the change is saved; the next reload shows it
  }
  app.render();
  if (typeof answer === 'string') showNotice('Schedule not updated', answer);
  afterSave?.();
}

export const planScreen = {
  markup(app) {
    const view = app.selectedView();
    const p = view.plan;
    const tone = planTone(view);
    const known = TABS.some(([value]) => value === app.tab);
    const tabs = TABS.map(([value, label]) =>
      `<button class="tab${value === app.tab ? ' current' : ''}" data-tab="${value}">${label}</button>`).join('');
    const body = app.tab === 'snapshots' ? restoreTab(app, view)
      : app.tab === 'activity' ? historyTab(app, view)
      : settingsTab(view);
    return `
      <a href="#" class="back" data-back>‹ All backups</a>
      <section class="plan-head">
        <div class="grow"><h1>${escapeHtml(p.name)}</h1>
          <p class="muted path">${escapeHtml(p.source)} → ${escapeHtml(p.repository)}</p></div>
        ${view.running ? '<button class="primary" data-run disabled>Backing up…</button>' : '<button class="primary" data-run>Back up now</button>'}
      </section>
      <section class="card status-card">
        <span class="dot ${tone}"></span>
        <div><strong>${escapeHtml(planStatusLine(view))}</strong>
          <div class="small muted">${escapeHtml(statusDetail(view, app.state.scheduling_supported !== false))}</div></div>
      </section>
      <nav class="tabs${known ? '' : ' none'}">${tabs}</nav>
      <section class="tab-body">${body}</section>`;
  },
  bind(app, root) {
    const view = app.selectedView();
    const id = view.plan.id;
    root.querySelector('[data-back]').addEventListener('click', (event) => {
      event.preventDefault();
      app.goHome();
    });
    root.querySelector('[data-run]').addEventListener('click', async () => {
      try {
        await app.api.runNow(id);
      } catch (error) {
        showNotice('Could not start the backup', errorText(error));
        return;
      }
      const current = app.state.plans.find((v) => v.plan.id === id);
      if (current) current.running = true;
      app.render();
    });
    root.querySelectorAll('[data-tab]').forEach((button) =>
      button.addEventListener('click', () => {
        app.tab = button.dataset.tab;
        if (app.tab === 'activity') app.historyError.delete(id);
        app.render();
      }));
    root.querySelectorAll('[data-restore]').forEach((button) =>
      button.addEventListener('click', () => restoreDialog(app, view.plan, button.dataset.restore)));
    const form = root.querySelector('[data-settings]');
    if (!form) return;
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const edited = planFromForm(view.plan, root);
      savePlan(app, edited, () => {
        const saved = app.root.querySelector('[data-saved]');
        if (saved) saved.textContent = 'Saved';
      });
    });
    root.querySelector('[data-pause]').addEventListener('click', () =>
      savePlan(app, { ...view.plan, paused: !view.plan.paused }));
    root.querySelector('[data-delete]').addEventListener('click', () => deleteDialog(app, view.plan));
  },
};

// The new-plan, restore and delete dialogs.
import { errorText, escapeHtml } from './format.js';
import { openOverlay, showNotice, showRecoveryKey } from './overlay.js';
import { readSchedule, scheduleChooser } from './schedule.js';

const EXISTING_LABEL = 'This folder already holds ZUB backups';

// The folder's last path piece, for an empty name field.
export function nameFromFolder(path) {
  const pieces = String(path).split(/[/\\]/).filter((p) => p !== '');
  return pieces.length ? pieces[pieces.length - 1] : String(path);
}

// The first rule the new-plan form breaks, or '' when it breaks none.
export function checkNewPlan({ source, repository, existing, password, repeat }) {
  if (!source || !repository) return 'Choose the folder to back up and where to keep the backups.';
  if (!existing) {
    if (String(password).length < 8) return 'Use a password of at least 8 characters.';
    if (password !== repeat) return 'The passwords do not match.';
  }
  return '';
}

// The restore goes into a new folder named after the plan. Separators and
// control characters in the name would lead out of the chosen folder or
// make a name the file system refuses, so they become "-".
export function restoreDestination(folder, planName, repository, seq) {
  const separator = String(repository).includes('\\') ? '\\' : '/';
  const piece = String(planName).replace(/[/\\\u0000-\u001f\u007f-\u009f]/g, '-');
  const joint = /[/\\]$/.test(folder) ? '' : separator;
  return `${folder}${joint}${piece} snapshot ${seq}`;
}

export function newPlanDialog(app) {
  const overlay = openOverlay(`
    <h2>New backup plan</h2>
    <label class="field">Folder to back up
      <span class="pick"><input type="text" id="n-source" readonly placeholder="Choose a folder"><button type="button" data-pick-source>Choose…</button></span></label>
    <label class="field">Where to keep the backups
      <span class="pick"><input type="text" id="n-repo" readonly placeholder="An external drive or network folder"><button type="button" data-pick-repo>Choose…</button></span></label>
    <label class="check"><input type="checkbox" id="n-existing"> ${EXISTING_LABEL} (use its password)</label>
    <label class="field">Name <input type="text" id="n-name" placeholder="Documents"></label>
    <div class="pair">
      <label class="field">Password <input type="password" id="n-password" autocomplete="new-password"></label>
      <label class="field" data-repeat>Repeat password <input type="password" id="n-repeat" autocomplete="new-password"></label>
    </div>
    <fieldset><legend>When to back up</legend>${scheduleChooser('n', { kind: 'daily', at: '02:00' })}</fieldset>
    <p class="error" data-error></p>
    <div class="actions"><button type="button" data-cancel>Cancel</button> <button type="button" class="primary" data-create>Create plan</button></div>`);
  const box = overlay.box;
  const field = (sel) => box.querySelector(sel);
  const existing = field('#n-existing');
  const create = field('[data-create]');
  const error = field('[data-error]');
  field('[data-cancel]').addEventListener('click', () => overlay.close());
  field('[data-pick-source]').addEventListener('click', async () => {
    const path = await app.api.pickFolder('Folder to back up');
    if (path === null || path === undefined) return;
    field('#n-source').value = path;
    if (field('#n-name').value === '') field('#n-name').value = nameFromFolder(path);
  });
  field('[data-pick-repo]').addEventListener('click', async () => {
    const path = await app.api.pickFolder('Where to keep the backups');
    if (path !== null && path !== undefined) field('#n-repo').value = path;
  });
  existing.addEventListener('change', () => {
    field('[data-repeat]').hidden = existing.checked;
  });
  create.addEventListener('click', async () => {
    const values = {
      source: field('#n-source').value,
      repository: field('#n-repo').value,
      existing: existing.checked,
      password: field('#n-password').value,
      repeat: field('#n-repeat').value,
    };
    const problem = checkNewPlan(values);
    if (problem) {
      error.textContent = problem;
      return;
    }
    create.disabled = true;
    create.textContent = values.existing ? 'Opening…' : 'Creating…';
    error.textContent = '';
    overlay.lock();
    let created;
    try {
      created = await app.api.createPlan({
        name: field('#n-name').value,
        source: values.source,
        repository: values.repository,
        schedule: readSchedule(box, 'n'),
        keep: null,
        password: values.password,
        existing: values.existing,
      });
    } catch (failure) {
      error.textContent = errorText(failure);
      overlay.unlock();
      create.disabled = false;
      create.textContent = 'Create plan';
      return;
    }
    overlay.close();
    try {
      await app.reloadState();
    } catch {
      // the plan exists; the next reload shows it
    }
    app.selected = created?.plan?.id ?? null;
    app.tab = 'snapshots';
    app.view = 'plan';
    app.render();
    if (created?.recovery_key) showRecoveryKey(created.recovery_key);
    if (created?.schedule_warning) showNotice('Plan saved without a schedule', created.schedule_warning);
  });
  return overlay;
}

export function restoreDialog(app, plan, seq) {
  const overlay = openOverlay(`
    <h2>Restore snapshot #${escapeHtml(seq)}</h2>
    <p>Files are restored into a new folder. Nothing that already exists is overwritten.</p>
    <label class="field">Restore into
      <span class="pick"><input type="text" id="r-folder" readonly placeholder="Choose a folder"><button type="button" data-pick>Choose…</button></span></label>
    <p class="small muted" data-dest></p>
    <p class="error" data-error></p>
    <div class="actions"><button type="button" data-cancel>Cancel</button> <button type="button" class="primary" data-restore>Restore</button></div>`);
  const box = overlay.box;
  const button = box.querySelector('[data-restore]');
  const error = box.querySelector('[data-error]');
  let dest = null;
  box.querySelector('[data-cancel]').addEventListener('click', () => overlay.close());
  box.querySelector('[data-pick]').addEventListener('click', async () => {
    const folder = await app.api.pickFolder('Restore into');
    if (folder === null || folder === undefined) return;
    dest = restoreDestination(folder, plan.name, plan.repository, seq);
    box.querySelector('#r-folder').value = folder;
    box.querySelector('[data-dest]').textContent = `Files go into ${dest}`;
  });
  button.addEventListener('click', async () => {
    if (dest === null) {
      error.textContent = 'Choose where to restore.';
      return;
    }
    button.disabled = true;
    button.textContent = 'Restoring…';
    error.textContent = '';
    overlay.lock();
    let report;
    try {
      report = await app.api.restore(plan.id, String(seq), dest);
    } catch (failure) {
      error.textContent = errorText(failure);
      button.disabled = false;
      button.textContent = 'Restore';
      overlay.unlock();
      return;
    }
    box.innerHTML = `
      <h2>Restore finished</h2>
      <p>${escapeHtml(report)}</p>
      <div class="actions"><button type="button" class="primary" data-done>Done</button></div>`;
    box.querySelector('[data-done]').addEventListener('click', () => overlay.close());
    overlay.unlock();
  });
  return overlay;
}

export function deleteDialog(app, plan) {
  const overlay = openOverlay(`
    <h2>Delete the plan "${escapeHtml(plan.name)}"?</h2>
    <p>Its schedule stops, it disappears from this app, and its saved password is removed from this computer.</p>
    <p>The backups already made are not deleted. They stay in <strong>${escapeHtml(plan.repository)}</strong>, and you can open them again later with New plan and "${EXISTING_LABEL}", using the password or the recovery key.</p>
    <p class="error" data-error></p>
    <div class="actions"><button type="button" data-cancel>Cancel</button> <button type="button" class="danger" data-confirm>Delete plan</button></div>`);
  const box = overlay.box;
  const button = box.querySelector('[data-confirm]');
  box.querySelector('[data-cancel]').addEventListener('click', () => overlay.close());
  button.addEventListener('click', async () => {
    button.disabled = true;
    overlay.lock();
    try {
      await app.api.deletePlan(plan.id);
    } catch (failure) {
      box.querySelector('[data-error]').textContent = errorText(failure);
      button.disabled = false;
      overlay.unlock();
      return;
    }
    overlay.close();
    app.selected = null;
    try {
      await app.reloadState();
    } catch {
      // the plan is gone; the next reload shows the list without it
    }
    app.render();
  });
  return overlay;
}

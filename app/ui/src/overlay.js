// Overlays live outside the page container, so a render leaves them alone.
import { escapeHtml } from './format.js';

export function openOverlay(markup) {
  const layer = document.createElement('div');
  layer.className = 'overlay';
  const box = document.createElement('div');
  box.className = 'dialog';
  box.setAttribute('role', 'dialog');
  box.innerHTML = markup;
  layer.appendChild(box);
  const overlay = {
    layer,
    box,
    locked: false,
    lock() { overlay.locked = true; },
    unlock() { overlay.locked = false; },
    close() { layer.remove(); },
  };
  layer.addEventListener('click', (event) => {
    if (event.target === layer && !overlay.locked) overlay.close();
  });
  document.body.appendChild(layer);
  return overlay;
}

export function isOverlayOpen() {
  return document.querySelector('.overlay') !== null;
}

export function showNotice(title, text) {
  const overlay = openOverlay(`
    <h2>${escapeHtml(title)}</h2>
    <p class="notice-text">${escapeHtml(text)}</p>
    <div class="actions"><button class="primary" data-ok>OK</button></div>`);
  overlay.box.querySelector('[data-ok]').addEventListener('click', () => overlay.close());
  return overlay;
}

// The piece the user types back to prove the key was written down.
export function lastGroup(key) {
  const pieces = String(key).trim().split(/[\s-]+/).filter(Boolean);
  return pieces.length ? pieces[pieces.length - 1] : '';
}

export function keyConfirmed(typed, key) {
  return String(typed).trim().toUpperCase() === lastGroup(key).toUpperCase();
}

export function showRecoveryKey(key) {
  const group = lastGroup(key);
  const overlay = openOverlay(`
    <h2>Write down your recovery key</h2>
    <p>If you forget the password, this key is the only other way to open these backups. It is shown only now. Store it somewhere safe and offline, such as printed in a drawer or in a password manager.</p>
    <div class="key-box">${escapeHtml(key)}</div>
    <div class="row-line"><button data-copy>Copy</button> <span class="muted" data-copied></span></div>
    <p class="warn-text">If you lose both the password and this key, nobody can decrypt these backups.</p>
    <label class="field">Type the last group of the key to confirm you stored it
      <input type="text" data-confirm autocomplete="off" placeholder="${'•'.repeat(group.length)}"></label>
    <div class="actions"><button class="primary" data-stored disabled>I stored it</button></div>`);
  overlay.lock();
  const { box } = overlay;
  const stored = box.querySelector('[data-stored]');
  box.querySelector('[data-copy]').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(key);
      box.querySelector('[data-copied]').textContent = 'Copied';
    } catch {
      // the key stays on screen to be written down by hand
    }
  });
  box.querySelector('[data-confirm]').addEventListener('input', (event) => {
    stored.disabled = !keyConfirmed(event.target.value, key);
  });
  stored.addEventListener('click', () => overlay.close());
  return overlay;
}

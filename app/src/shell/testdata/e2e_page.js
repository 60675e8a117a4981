// The end-to-end test's script, added to the real page by zub-backup-app-e2e
// only. It clicks through the page's DOM as a user would and reports through
// document.title, which the program prints: "E2E <step>" for a step reached
// (where the test may take a screenshot; the script goes on after the test's
// next click in the window), "E2E-FAILED <why>" when a wait runs out.
// The test fills in the configuration (folders, passwords, relay address) before loading.
(() => {
  'use strict';
  const cfg = __E2E__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (sel) => document.querySelector(sel);
  const text = (sel) => ($(sel) ? $(sel).innerText.trim() : '');

  async function until(what, fn, ms = 60000) {
    const end = Date.now() + ms;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }
  const element = (sel, ms) => until(sel, () => $(sel), ms);
  const withText = (sel, want, ms) =>
    until(`${sel} with "${want}"`, () => [...document.querySelectorAll(sel)].find((e) => e.innerText.includes(want)), ms);

  async function click(sel) {
    (await element(sel)).click();
  }
  async function fill(sel, value) {
    const e = await element(sel);
    e.value = value;
    e.dispatchEvent(new Event('input', { bubbles: true }));
    e.dispatchEvent(new Event('change', { bubbles: true }));
  }

  // A trusted click (from the test, through the X server) lets a step go on;
  // every such click is kept from the page's own handlers, since the test
  // clicks again until the next step shows.
  let go = null;
  document.addEventListener('click', (event) => {
    if (!event.isTrusted) return;
    event.stopPropagation();
    event.preventDefault();
    const g = go;
    go = null;
    if (g) g();
  }, true);
  let seq = 0;
  async function step(name, detail = '') {
    seq += 1;
    const waited = new Promise((r) => { go = r; });
    document.title = `E2E ${seq} ${name} ${detail}`.trim();
    await waited;
    document.title = `E2E-GO ${seq}`;
  }

  // the key shown after a create, confirmed by its last group
  async function confirmKey() {
    await element('.dialog [data-stored]');
    const key = text('.dialog .key-box');
    await fill('.dialog [data-confirm]', key.split(/[\s-]+/).at(-1));
    await click('.dialog [data-stored]');
  }

  async function openAi() {
    await click('.ai-card button');
    await element('.step h2, .files-line, [data-unlock]');
    await sleep(1500);  // the screen draws the old state, then again after its load
  }

  async function run() {
    // a plan over the real folder, then one run
    await withText('#app h1', 'Nothing is backed up yet');
    await click('[data-new]');
    await element('.dialog #n-source');
    // the chooser's answers, put where the page puts them
    await fill('#n-source', cfg.source);
    await fill('#n-name', cfg.name);
    await fill('#n-repo', cfg.repository);
    await fill('#n-password', cfg.planPassword);
    await fill('#n-repeat', cfg.planPassword);
    await click('.dialog [data-create]');
    await confirmKey();
    await withText('#app h1', cfg.name);
    await element('.tab');
    for (const tab of document.querySelectorAll('.tab')) if (tab.innerText.includes('History')) tab.click();
    await click('[data-run]');
    const badge = await withText('.run-badge', 'Saved', 90000);
    await step('plan-run', `${badge.innerText.trim()}; ${text('.run .muted.small')}`);
    await click('[data-back]');

    // the vault
    await openAi();
    await withText('.step h2', 'Choose a vault password');
    await step('ai-step1');
    await fill('#v-password', cfg.vaultPassword);
    await fill('#v-repeat', cfg.vaultPassword);
    await click('[data-create]');
    await confirmKey();
    await withText('.step h2', 'Connect an assistant');

    // the relay session at the test relay's address
    await click('.advanced summary');
    await fill('#r-origin', cfg.relay);
    await click('[data-connect]');
    await element('[data-code]', 60000);
    await step('ai-step2-connected', `${text('[data-code]')} | ${text('.vault-more summary')}`);

    // the test's relay saves, searches and uploads meanwhile; then the screen
    // is opened again
    await click('[data-back]');
    await withText('.ai-card button', 'Manage');
    await openAi();
    await withText('.files-line .grow', 'Saved files: 1');
    await until('the vault line', () => /Vault ready · \d+ snapshots?$/.test(text('.vault-more summary')));
    await step('ai-reopened', `${text('.files-line .grow')} | ${text('.vault-more summary')}`);
    await click('[data-back]');
    await withText('.ai-card button', 'Manage');
    await step('home', text('#app h1'));
  }

  run().catch((e) => { document.title = `E2E-FAILED ${e.message}`; });
})();

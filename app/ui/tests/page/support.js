// Page-test support: the built page served by `vite preview` on an ephemeral
// loopback port, and Debian's chromium driven headless with a fresh profile.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const VITE = join(UI_DIR, 'node_modules', 'vite', 'bin', 'vite.js');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function runToEnd(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { cwd: UI_DIR, stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    child.stderr.on('data', (d) => { errors += d; });
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${args.join(' ')}: ${errors}`))));
  });
}

// Builds the page into a folder of its own, so dist/ of a real build is left
// alone; the caller removes it.
export async function buildPage() {
  const out = mkdtempSync(join(tmpdir(), 'zub-ui-dist-'));
  await runToEnd([VITE, 'build', '--logLevel', 'error', '--outDir', out, '--emptyOutDir']);
  return out;
}

// Builds the page and serves it; resolves with the base address and a stop.
export async function startPreview() {
  const out = await buildPage();
  const port = await freePort();
  const args = [VITE, 'preview', '--host', '127.0.0.1', '--port', String(port), '--strictPort', '--outDir', out];
  const child = spawn(process.execPath, args, {
    cwd: UI_DIR,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const base = `http://127.0.0.1:${port}/`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error('vite preview ended early');
    try {
      const response = await fetch(base);
      if (response.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      process.kill(child.pid, 'SIGTERM');
      throw new Error('vite preview did not start');
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    base,
    stop: async () => {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        process.kill(child.pid, 'SIGTERM');
        await ended;
      }
      rmSync(out, { recursive: true, force: true });
    },
  };
}

export async function startBrowser(colorScheme = 'light') {
  const profile = mkdtempSync(join(tmpdir(), 'zub-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
    viewport: { width: 1040, height: 700 },
    colorScheme,
    locale: 'en-GB',
    timezoneId: 'UTC',
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A fresh tab that records what must never happen: CSP violations, script
// errors, dialogs opened by script and requests to anything but the page.
export async function openPage(context, base, query = '', { clockMs } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  page.on('request', (r) => {
    if (!r.url().startsWith(base) || /\/x$/.test(r.url())) problems.push(`request: ${r.url()}`);
  });
  if (clockMs !== undefined) await page.clock.install({ time: clockMs });
  await page.goto(`${base}${query}`);
  return { page, problems };
}

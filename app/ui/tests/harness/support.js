// Harness-test support: the headless harness (the real page commands with the
// real `zub` and `zub-vault` behind them) in a private session bus with
// gnome-keyring serving the keychain, a temporary HOME and data folder, and a
// launchctl stand-in on the search path. The harness serves the built page
// itself, so the page and its socket share one origin.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { UI_DIR, buildPage, startBrowser } from '../page/support.js';

export const HARNESS = process.env.ZUB_HARNESS;
export const ZUB = process.env.ZUB_BIN;
export const ZUB_VAULT = process.env.ZUB_VAULT_BIN;
export const BRIDGE_INIT = process.env.ZUB_BRIDGE_INIT || join(UI_DIR, '..', 'harness', 'bridge_init.js');

// Why these tests cannot run here, or '' when they can.
export function missing() {
  if (!HARNESS || !ZUB) return 'ZUB_HARNESS and ZUB_BIN are not set (CMake sets them)';
  for (const tool of ['/usr/bin/dbus-run-session', '/usr/bin/gnome-keyring-daemon']) {
    if (!existsSync(tool)) return `${tool} is not installed (scripts/setup installs it)`;
  }
  return '';
}

// launchctl answers from the files in HOME: every call is logged, and while
// "launchctl-refuses" exists a bootstrap fails as launchd would.
const LAUNCHCTL = `#!/bin/sh
echo "$*" >> "$HOME/launchctl.log"
if [ "$1" = bootstrap ] && [ -e "$HOME/launchctl-refuses" ]; then
  echo "Bootstrap failed: 5: Input/output error" >&2
  exit 5
fi
exit 0
`;

// A temporary HOME with the data folder inside it and the stand-ins on PATH.
export function makeWorld() {
  const home = mkdtempSync(join(tmpdir(), 'zub-ui-home-'));
  const bin = join(home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'launchctl'), LAUNCHCTL);
  chmodSync(join(bin, 'launchctl'), 0o755);
  const appDir = join(home, 'app-data');
  mkdirSync(appDir);
  return {
    home,
    bin,
    appDir,
    path: (...pieces) => join(home, ...pieces),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

function readLines(stream, onLine) {
  let buffered = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buffered += chunk;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      onLine(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
    }
  });
}

// Starts the harness serving `ui` (the built page) for `world`; resolves with
// the page address and a stop that ends it by its pid.
export async function startHarness(world, ui, extraEnv = {}) {
  const env = {
    ...process.env,
    HOME: world.home,
    XDG_DATA_HOME: join(world.home, '.local', 'share'),
    XDG_CONFIG_HOME: join(world.home, '.config'),
    XDG_CACHE_HOME: join(world.home, '.cache'),
    ZUB_APP_DIR: world.appDir,
    ZUB_BIN: ZUB,
    ZUB_VAULT_BIN: ZUB_VAULT ?? '',
    PATH: `${world.bin}:${process.env.PATH}`,
    ...extraEnv,
  };
  delete env.XDG_RUNTIME_DIR;
  delete env.DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // The shell prints its pid, which the harness keeps through exec, so the
  // stop reaches the harness and not the bus wrapper.
  const script = 'gnome-keyring-daemon --unlock --components=secrets >/dev/null && echo "pid $$" && exec "$@"';
  const child = spawn('/usr/bin/dbus-run-session', ['--', '/bin/sh', '-c', script, 'sh', HARNESS, '--ui', ui], {
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  child.stdin.end('keyring password');
  let errors = '';
  child.stderr.on('data', (d) => {
    errors = (errors + d).slice(-8000);
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  let pid = null;
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the harness did not start: ${errors}`)), 20000);
    readLines(child.stdout, (line) => {
      if (line.startsWith('pid ')) pid = Number(line.slice(4));
      else if (line.startsWith('ws://')) {
        clearTimeout(timer);
        resolve(line.trim());
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the harness ended (${code}): ${errors}`));
    });
  });
  return {
    base: url.replace(/^ws:/, 'http:'),
    errors: () => errors,
    stop: async () => {
      if (child.exitCode !== null) return;
      if (pid) process.kill(pid, 'SIGTERM');
      const late = setTimeout(() => {
        if (pid) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // already gone
          }
        }
      }, 10000);
      await ended;
      clearTimeout(late);
    },
  };
}

// Keeps a full-page screenshot as a test artefact.
export async function keepShot(page, name) {
  const dir = process.env.ZUB_UI_SHOT_DIR || join(UI_DIR, 'test-output');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `harness-${name}.png`), fullPage: true });
}

export function bridgeScript() {
  return { content: readFileSync(BRIDGE_INIT, 'utf8') };
}

// Queues the chooser's next answers in the harness.
export function queueChooser(page, answers) {
  return page.evaluate((a) => window.__zubHarness.queueOpen(a), answers);
}

// One built page and one browser with the bridge for a whole test file, made
// before its first test and removed after its last.
export function sharedPage(skip) {
  const shared = { ui: null, browser: null };
  before(async () => {
    if (skip) return;
    shared.ui = await buildPage();
    shared.browser = await startBrowser('light');
    shared.browser.context.setDefaultTimeout(60000);
    await shared.browser.context.addInitScript(bridgeScript());
    await shared.browser.context.route('**/favicon.ico', (route) => route.fulfill({ status: 204, body: '' }));
  });
  after(async () => {
    await shared.browser?.close();
    if (shared.ui) rmSync(shared.ui, { recursive: true, force: true });
  });
  return shared;
}

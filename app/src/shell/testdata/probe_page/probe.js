// Probes of the page's limits. Every result is added to the document title,
// "PROBE {json of all results so far}", which the probe program prints.
const PORT = 47113;
const peer = `http://127.0.0.1:${PORT}`;
const results = {};
const out = (name, value) => {
  (results[name] ||= []).push(String(value));
  document.title = `PROBE ${JSON.stringify(results)}`;
};

out('inline-style', getComputedStyle(document.getElementById('styled')).color === 'rgb(1, 2, 3)' ? 'applied' : 'ignored');
out('inline-script', window.__inlineRan ? 'ran' : 'blocked');
out('bridge', window.__zub ? Object.keys(window.__zub).join(',') : 'missing');

const script = document.createElement('script');
script.src = `${peer}/script.js`;
script.onload = () => out('script', 'loaded');
script.onerror = () => out('script', 'blocked');
document.head.append(script);

fetch(`${peer}/fetch`).then(() => out('fetch', 'answered'), () => out('fetch', 'refused'));

const img = new Image();
img.onload = () => out('image', 'loaded');
img.onerror = () => out('image', 'blocked');
img.src = `${peer}/image.png`;

const frame = document.createElement('iframe');
frame.src = `${peer}/frame`;
document.body.append(frame);

const refused = (name, command) =>
  window.__zub.invoke(command, {}).then(() => out(name, 'answered'), (e) => out(name, `refused:${e}`));
refused('unknown-command', 'no_such_command');
refused('shell-command', 'sh -c id');

window.__zub
  .invoke('relay_start', { origin: null })
  .then((info) => out('relay-start', info.connected ? 'connected' : 'not-connected'), () => out('relay-start', 'failed'));
window.__zub.listen('run-finished', (p) => out('run-finished', p.id));
window.__zub.invoke('get_state').then((state) => {
  out('get-state', Array.isArray(state.plans) ? `plans:${state.plans.length}` : 'bad');
  const first = state.plans[0];
  if (first) window.__zub.invoke('run_now', { id: first.plan.id }).then(() => out('run-now', 'started'), (e) => out('run-now', `failed:${e}`));
});

// window.open needs a user gesture: the test clicks twice
let clicks = 0;
document.addEventListener('click', () => {
  clicks += 1;
  window.open(clicks === 1 ? 'https://evil.example/' : 'https://claude.ai/settings/connectors');
  out('click', clicks);
});

setTimeout(() => { location.href = `${peer}/navigate`; }, 1500);
setTimeout(() => out('still-here', location.href), 3000);
out('ready', 'yes');

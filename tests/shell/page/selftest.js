// The desktop test's script: each window runs its part and reports through plugin:selftest|report,
// which the test reads from the application's standard output.
import { Channel, invoke, listen, ready, windowLabel } from '/ipc.js';

const log = (text) => (document.getElementById('log').textContent += text + '\n');
const report = (name, value = null) => {
  log(`${name}: ${JSON.stringify(value)}`);
  return invoke('plugin:selftest|report', { name, value });
};
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A frame's own message handler has no key: its messages are refused.
function frameCall() {
  return new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.srcdoc =
      '<script>window.webkit.messageHandlers.pelda.postMessage({type:"invoke",id:1,cmd:"window_glass_mode",args:{}})' +
      '.then(() => parent.postMessage("accepted", "*"), (e) => parent.postMessage("refused: " + e.message, "*"));<\/script>';
    window.addEventListener('message', (event) => {
      frame.remove();
      resolve(event.data);
    }, { once: true });
    document.body.append(frame);
  });
}

// Navigation away from the application's origin is blocked: the frame stays empty.
async function foreignNavigation() {
  const frame = document.createElement('iframe');
  document.body.append(frame);
  frame.src = 'data:text/html,<p>elsewhere</p>';
  await sleep(400);
  const href = frame.contentWindow.location.href;
  frame.remove();
  return href;
}

async function mainWindow() {
  await listen('selftest-ping', (payload, source) => report('ping', { payload, source }));
  await listen('window-close-requested', async () => {
    await report('close-requested');
    await invoke('plugin:window|destroy');
  });
  const toolReady = new Promise((resolve) => listen('selftest-tool-ready', resolve));
  await painted();
  await report('painted', { inner: [innerWidth, innerHeight] });
  await report('facts', {
    inner: await invoke('plugin:window|inner_size'),
    webview: await invoke('plugin:webview|webview_size'),
    visible: await invoke('plugin:window|is_visible'),
    windows: await invoke('plugin:window|get_all_windows'),
    monitors: (await invoke('plugin:window|available_monitors')).map((m) => m.size),
  });

  await report('refusals', {
    unknown: await settle(invoke('lockx')),
    denied: await settle(invoke('plugin:webview|print')),
    not_built: await settle(invoke('plugin:menu|new')),
    bad_args: await settle(invoke('open_tool_window', {})),
    frame: await frameCall(),
    navigation: await foreignNavigation(),
    new_window: window.open('/?tool=api', '_blank') === null,
  });

  const first = await settle(invoke('open_tool_window', { toolId: 'json' }));
  const second = await settle(invoke('open_tool_window', { toolId: 'json' }));
  await report('tool-open', [first, second]);

  await toolReady;
  localStorage.setItem('pelda.selftest', 'shared-' + Date.now());
  await invoke('plugin:event|emit', { event: 'selftest-ping', payload: { from: 'main' } });

  const count = 10000;
  let inOrder = true;
  let received = 0;
  const channel = new Channel((message, index) => {
    if (!message || message.n !== index) inOrder = false;
    received += 1;
  });
  const started = performance.now();
  const answer = await invoke('plugin:selftest|stream', { channel, count });
  const ended = await channel.done;
  await report('channel', { answer, received, ended, in_order: inOrder, ms: Math.round(performance.now() - started) });

  // Plenty of garbage, so that the collector runs: calls must still reach the back end afterwards.
  for (let round = 0; round < 40; round += 1) {
    const junk = [];
    for (let i = 0; i < 100000; i += 1) junk.push({ i, s: 'x' + i });
  }
  await report('after-collection', await invoke('window_glass_mode'));
}

async function toolWindow() {
  window.addEventListener('storage', (event) => {
    if (event.key === 'pelda.selftest') report('storage', event.newValue);
  });
  await listen('selftest-ping', (payload, source) => report('ping', { payload, source }));
  await painted();
  await report('painted', { inner: [innerWidth, innerHeight] });
  await invoke('plugin:event|emit', { event: 'selftest-tool-ready', payload: null });
}

async function start() {
  await ready;
  const label = windowLabel();
  document.getElementById('heading').textContent = `Pelda Trova — ${label}`;
  await report('ready', { label, version: await invoke('plugin:app|version'), search: location.search });
  const scenario = await invoke('plugin:selftest|scenario');
  if (scenario === 'paint' || (scenario !== 'full' && label !== 'main')) {
    await painted();
    await report('painted');
    return;
  }
  if (scenario === 'identity') {
    await report('tool-open', await settle(invoke('open_tool_window', { toolId: 'ssh' })));
    return;
  }
  if (label === 'main') await mainWindow();
  else await toolWindow();
}

start().catch((error) => {
  log('failed: ' + (error?.message ?? JSON.stringify(error)));
  invoke('plugin:selftest|report', { name: 'failed', value: String(error?.message ?? JSON.stringify(error)) });
});

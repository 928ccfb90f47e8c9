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

// Loads an image from the local-file scheme: its width, or "error".
function loadImage(address) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => resolve('error');
    img.src = address;
  });
}
const asset = (path) => 'asset://localhost/' + encodeURIComponent(path);

// The real dialogs, the local-file scheme and a drop, driven by the test through the X server.
async function nativeScenario() {
  const dropped = new Promise((resolve) => listen('window-file-drop', resolve));
  const fixtures = await invoke('plugin:selftest|fixtures');
  const file = await invoke('plugin:dialog|open', { options: { title: 'Pick a file', defaultPath: fixtures + '/files' } });
  await report('picked-file', { file, read: await settle(invoke('plugin:fs|read_text_file', { path: file })) });
  const clicked = await invoke('plugin:dialog|open', { options: { title: 'Pick by clicking', defaultPath: fixtures + '/files' } });
  await report('clicked-file', clicked);
  // The chooser starts in the folder, so that accepting picks it.
  const folder = await invoke('plugin:dialog|open', { options: { title: 'Pick a folder', directory: true, defaultPath: fixtures + '/pick' } });
  const parent = folder.slice(0, folder.lastIndexOf('/'));
  await report('picked-folder', {
    folder,
    inside: await loadImage(asset(folder + '/in.png')),
    outside: await loadImage(asset(parent + '/outside/secret.png')),
    dotdot: await loadImage(asset(folder) + '%2F..%2Foutside%2Fsecret.png'),
    symlink: await loadImage(asset(folder + '/link.png')),
  });
  await report('fail-on-main', await settle(invoke('plugin:selftest|fail_on_main')));
  await report('fail-in-dialog', await settle(invoke('plugin:selftest|fail_in_dialog')));
  await report('drop-ready');
  const drop = await dropped;
  await report('dropped', { paths: drop.paths, read: await settle(invoke('plugin:fs|read_text_file', { path: drop.paths[0] })) });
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
  if (scenario === 'native') {
    await nativeScenario();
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

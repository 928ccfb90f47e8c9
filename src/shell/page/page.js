import { desktop, invoke, ready, windowLabel } from '/ipc.js';

const TOOLS = [
  ['markdown', 'Markdown'],
  ['api', 'API 调试'],
  ['database', '数据库'],
  ['network', '网络抓包'],
  ['json', 'JSON / YAML'],
  ['developer', '开发者工具箱'],
  ['ssh', 'SSH / SFTP'],
];
const THEMES = ['snow', 'silver', 'coral', 'clear', 'seaglass', 'forest', 'ocean', 'graphite', 'vermilion', 'landscape'];

const status = document.getElementById('status');
const say = (text) => (status.textContent = text);
const fact = (name, value) => {
  const row = document.createElement('p');
  row.innerHTML = '<b></b> <span></span>';
  row.querySelector('b').textContent = name;
  row.querySelector('span').textContent = value;
  document.getElementById('facts').append(row);
};

async function start() {
  const tool = new URLSearchParams(location.search).get('tool');
  if (tool) document.getElementById('heading').textContent = TOOLS.find(([id]) => id === tool)?.[1] ?? tool;
  if (!desktop) {
    say('Open this page in the desktop application.');
    return;
  }
  await ready;
  fact('Window', windowLabel());
  fact('Version', await invoke('plugin:app|version'));
  fact('Glass mode', await invoke('window_glass_mode'));
  if (!tool) {
    document.getElementById('tools').hidden = false;
    for (const [id, name] of TOOLS) {
      const button = document.createElement('button');
      button.textContent = name;
      button.onclick = () => invoke('open_tool_window', { toolId: id }).then(() => say(''), (e) => say(String(e)));
      document.getElementById('tool-buttons').append(button);
    }
  }
  const select = document.getElementById('theme');
  for (const theme of THEMES) select.append(new Option(theme, theme));
  const saved = localStorage.getItem('pelda.theme');
  if (saved && THEMES.includes(saved)) select.value = saved;
  const apply = () => invoke('set_window_appearance', { theme: select.value }).catch(() => {});
  select.onchange = () => {
    localStorage.setItem('pelda.theme', select.value);
    apply();
  };
  window.addEventListener('storage', (event) => {
    if (event.key === 'pelda.theme' && THEMES.includes(event.newValue)) {
      select.value = event.newValue;
      apply();
    }
  });
  apply();
}

start().catch((error) => say(String(error?.message ?? error)));

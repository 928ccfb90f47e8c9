// The environment `pelda-trova --automation` runs in for the pages' browser tests and benchmarks:
// fresh home, data and scratch folders under `root` (created here), the cloud service at
// `cloud_url`, the update check kept on this machine, and no display.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

export function program_env(root, cloud_url) {
  const home = join(root, 'home');
  const data = join(root, 'data');
  const scratch = join(root, 'tmp');
  for (const dir of [home, data, scratch]) mkdirSync(dir);
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    PELDA_DB_PATH: join(root, 'local.db'),
    PELDA_API_BASE_URL: cloud_url,
    PELDA_UPDATE_ENDPOINT: 'https://127.0.0.1:9/latest.json', // the update check stays on this machine
    no_proxy: '127.0.0.1,localhost',
    TMPDIR: scratch,
    NO_AT_BRIDGE: '1',
  };
  delete env.DISPLAY; // windowless: the pages live in the browser only
  delete env.WAYLAND_DISPLAY;
  return { env, data, scratch };
}

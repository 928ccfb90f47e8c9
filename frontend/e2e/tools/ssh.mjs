// The SSH tool page against the real back end and the tests' OpenSSH server: connections, the
// host-key question, the terminal, the remote file pane and SFTP transfers checked on both disks.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { peer, peer_say } from '../peers.mjs';
import { dialog_log, queue_dialogs } from '../dialogs.mjs';

const HOSTILE_NAME = '<img src=x onerror=alert(1)>';

// A folder the server's user owns, with the files the listing tests need.
function work_folder(user) {
  const uid = Number(execFileSync('id', ['-u', user]).toString().trim());
  const gid = Number(execFileSync('id', ['-g', user]).toString().trim());
  const root = mkdtempSync('/tmp/pelda-e2e-ssh-');
  const own = (path) => chownSync(path, uid, gid);
  own(root);
  writeFileSync(join(root, HOSTILE_NAME), 'x');
  own(join(root, HOSTILE_NAME));
  const many = join(root, 'many');
  mkdirSync(many);
  own(many);
  for (let i = 0; i < 450; i += 1) {
    const file = join(many, `f${i}`);
    writeFileSync(file, '');
    own(file);
  }
  return { root, own };
}

async function open_ssh(new_page, base) {
  const page = await new_page();
  await page.goto(`${base}?tool=ssh`);
  await page.waitForSelector('.ssh-shell');
  return page;
}

const session = (page) => page.locator('.ssh-session:not([hidden])');
const remote = (page) => session(page).locator('section[aria-label="远程文件"]');

async function terminal_lines(page) {
  return session(page)
    .locator('.xterm-rows > div')
    .evaluateAll((rows) => rows.map((row) => (row.textContent ?? '').replace(/\u00a0/g, ' ').trimEnd()));
}

async function type_line(page, text) {
  await session(page).locator('.xterm').click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function wait_until(check, what, limit = 10_000) {
  const until = Date.now() + limit;
  while (!check()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

/** The "rows cols" line that the last `stty size` printed (other than `not`). */
async function stty_size(page, not = '') {
  const handle = await page.waitForFunction((previous) => {
    const lines = [...document.querySelectorAll('.ssh-session:not([hidden]) .xterm-rows > div')].map((r) => (r.textContent ?? '').trim());
    const found = lines.filter((line) => /^\d+ \d+$/.test(line)).pop();
    return found && found !== previous ? found : null;
  }, not);
  return handle.jsonValue();
}

/** Fills the editor with a connection to the server of `facts`. */
export async function fill_connection(page, facts, name) {
  await page.fill('input[placeholder="例如：生产服务器"]', name);
  await page.fill('input[placeholder="server.example.com"]', facts.host);
  await page.fill('.ssh-fields input[type="number"] >> nth=0', String(facts.port));
  await page.fill('input[placeholder="root"]', facts.user);
}

async function connect_with(page, password) {
  await page.fill('input[aria-label="密码"]', password);
  await page.check('label.ssh-check input[type="checkbox"]');
  await page.click('.ssh-editor-foot button.is-primary');
}

/** A new saved connection, connected; the host-key question is trusted when it comes. */
async function connect_new(page, facts, name) {
  await fill_connection(page, facts, name);
  await page.click('button:has-text("保存连接")');
  await page.waitForSelector('.ssh-notice:has-text("连接已保存")');
  await connect_with(page, facts.password);
  const question = page.locator('[role="dialog"][aria-label="主机密钥确认"]');
  const connected = session(page).locator('[data-terminal-state="connected"]');
  await question.or(connected).first().waitFor();
  if (await question.count()) await question.locator('button:has-text("保存并信任")').click();
  await connected.waitFor();
}

/** Closes every session tab, the active one first, until the editor shows. */
async function close_all_tabs(page) {
  for (let i = await page.locator('.ssh-tab').count(); i > 0; i -= 1) {
    await page.locator('.ssh-tab >> nth=0').locator('button').click();
    await page.waitForFunction((n) => document.querySelectorAll('.ssh-tab').length < n, i);
  }
  await page.waitForSelector('.ssh-editor');
}

/** The editor of the saved connection `name`, opening the sidebar when it is collapsed. */
async function edit_connection(page, name) {
  const rail = page.locator('button[aria-label="显示连接列表"]');
  if (await rail.count()) await rail.click();
  await page.click(`.ssh-connection-list button:has-text("${name}")`);
  await page.waitForSelector('.ssh-editor');
}

const THEMES = ['silver', 'graphite'];
const LANGUAGES = ['zh-CN', 'en-US'];

/**
 * The state on screen in both themes and both languages, without a reload (a reload would end the
 * page's sessions): the providers follow storage events, as when another window changes them.
 */
async function shots_in_themes(page, shots, name) {
  const apply = (entries) =>
    page.evaluate((pairs) => {
      for (const [key, value] of pairs) {
        if (value === null) localStorage.removeItem(key);
        else localStorage.setItem(key, value);
        window.dispatchEvent(new StorageEvent('storage', { key, newValue: value, storageArea: localStorage }));
      }
    }, entries);
  const before = await page.evaluate(() => [localStorage.getItem('pelda.theme'), localStorage.getItem('pelda.language')]);
  for (const language of LANGUAGES) {
    for (const theme of THEMES) {
      await apply([['pelda.theme', theme], ['pelda.language', language]]);
      await page.waitForFunction(
        ([want_theme, want_language]) =>
          document.documentElement.getAttribute('data-appearance') === want_theme && document.documentElement.getAttribute('lang') === want_language,
        [theme, language],
      );
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await page.screenshot({ path: join(shots, `${name}-${theme}-${language}.png`) });
    }
  }
  await apply([['pelda.theme', before[0]], ['pelda.language', before[1]]]);
  await page.waitForFunction(() => document.documentElement.getAttribute('lang') === 'zh-CN');
}

export const tests = [
  {
    name: 'SSH page: saved connection, host key trust, wrong password, terminal echo, remote files as text',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const facts = await peer('pelda-test-sshd');
      const { root, own } = work_folder(facts.user);
      try {
        const page = await open_ssh(new_page, base);
        assert.equal((await page.textContent('[data-connection-count]'))?.trim(), '0 / 200');
        await fill_connection(page, facts, 'e2e sshd');
        await page.click('button:has-text("保存连接")');
        await page.waitForSelector('.ssh-notice:has-text("连接已保存")');

        // The connection survives a reload.
        await page.reload();
        await page.waitForSelector('.ssh-connection-list button:has-text("e2e sshd")');
        assert.equal((await page.textContent('[data-connection-count]'))?.trim(), '1 / 200');
        assert.equal(await page.inputValue('input[placeholder="server.example.com"]'), facts.host);
        await shots_in_themes(page, shots, 'ssh-connections');

        // First connect: the host-key question, trusted and stored; the wrong password then fails.
        await connect_with(page, 'not-the-password');
        const dialog = page.locator('[role="dialog"][aria-label="主机密钥确认"]');
        await dialog.waitFor();
        assert.match((await dialog.locator('code').textContent()) ?? '', /^SHA256:/);
        assert.equal(await dialog.locator('dd >> nth=0').textContent(), `${facts.host}:${facts.port}`);
        await shots_in_themes(page, shots, 'ssh-host-key');
        await dialog.locator('button:has-text("保存并信任")').click();
        await session(page).locator('.ssh-tab-error:has-text("SSH 认证失败")').waitFor();
        assert.equal(await page.locator('.ssh-tab.is-active').locator('.ssh-faint').textContent(), '连接失败');

        // Second connect: no question any more, the right password logs in.
        const rail = page.locator('button[aria-label="显示连接列表"]');
        if (await rail.count()) await rail.click();
        await page.click('.ssh-connection-list button:has-text("e2e sshd")');
        await connect_with(page, facts.password);
        await session(page).locator('[data-terminal-state="connected"]').waitFor();
        assert.equal(await dialog.count(), 0);
        assert.equal(await page.locator('.ssh-tab').count(), 2);

        await session(page).locator('.xterm').click();
        await page.keyboard.type('echo hel""lo');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() =>
          [...document.querySelectorAll('.ssh-session:not([hidden]) .xterm-rows > div')].some(
            (row) => (row.textContent ?? '').replace(/\u00a0/g, ' ').trim() === 'hello',
          ),
        );
        assert.ok((await terminal_lines(page)).some((line) => line.endsWith('echo hel""lo')));
        await shots_in_themes(page, shots, 'ssh-terminal');

        // Ctrl+U reaches the terminal: the remote line editor drops what was typed.
        await page.keyboard.type('echo dropped');
        await page.keyboard.press('Control+U');
        await type_line(page, 'echo kept');
        await page.waitForFunction(() =>
          [...document.querySelectorAll('.ssh-session:not([hidden]) .xterm-rows > div')].some((row) => (row.textContent ?? '').trim() === 'kept'),
        );
        assert.ok(!(await terminal_lines(page)).some((line) => line.trim() === 'dropped'));

        // A 150,000-byte paste travels in three writes and arrives byte for byte.
        const pasted = Array.from({ length: 1500 }, (_, i) => `${String(i).padStart(4, '0')}${'x'.repeat(94)}\n`).join('');
        // Without echo: the test is about the input path, not about 150 KB of output.
        await type_line(page, `cd ${root} && stty -echo && cat > pasted; stty echo`);
        await session(page)
          .locator('.xterm textarea')
          .evaluate((area, text) => {
            const data = new DataTransfer();
            data.setData('text/plain', text);
            area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
          }, pasted);
        await wait_until(() => existsSync(join(root, 'pasted')) && statSync(join(root, 'pasted')).size === pasted.length, 'the pasted bytes');
        await page.keyboard.press('Control+D');
        assert.equal(readFileSync(join(root, 'pasted'), 'utf8'), pasted);

        // The remote terminal follows the window's size.
        await type_line(page, 'clear; stty size');
        const before = await stty_size(page);
        await page.setViewportSize({ width: 1100, height: 640 });
        await page.waitForTimeout(300);
        await type_line(page, 'clear; stty size');
        const after = await stty_size(page, before);
        assert.notEqual(after, before);
        await page.setViewportSize({ width: 1280, height: 800 });

        // Files: the server's login folder first, then the work folder typed into the path field.
        await session(page).getByRole('button', { name: '文件', exact: true }).click();
        await remote(page).locator('tr[data-name="tmp"]').waitFor();
        assert.equal(await remote(page).locator('nav[aria-label="远程路径"]').getAttribute('title'), '/');
        await remote(page).locator('input[aria-label="路径"]').fill(root);
        await remote(page).locator('input[aria-label="路径"]').press('Enter');
        const hostile = remote(page).locator(`tr[data-name="${HOSTILE_NAME}"]`);
        await hostile.waitFor();
        assert.equal(await hostile.locator('.ssh-name-cell span').textContent(), HOSTILE_NAME);
        assert.equal(await page.locator('.ssh-table img').count(), 0);
        assert.equal(await remote(page).locator('input[aria-label="路径"]').inputValue(), root);
        await page.screenshot({ path: join(shots, 'ssh-files-zh-CN.png') });

        // New folder, rename, recursive delete, each checked on the server's disk.
        page.once('dialog', (d) => d.accept('made'));
        await remote(page).locator('button[aria-label="新建远程文件夹"]').click();
        await remote(page).locator('tr[data-name="made"]').waitFor();
        assert.ok(statSync(join(root, 'made')).isDirectory());
        writeFileSync(join(root, 'made', 'inner.txt'), 'inside');
        own(join(root, 'made', 'inner.txt'));

        await remote(page).locator('tr[data-name="made"]').click();
        page.once('dialog', (d) => d.accept('renamed'));
        await remote(page).locator('button[aria-label="重命名选中项"]').click();
        await remote(page).locator('tr[data-name="renamed"]').waitFor();
        assert.ok(existsSync(join(root, 'renamed', 'inner.txt')));
        assert.equal(existsSync(join(root, 'made')), false);

        await remote(page).locator('tr[data-name="renamed"]').click();
        await page.keyboard.press('Delete');
        const confirm = page.locator('[role="dialog"][aria-label="删除远程文件夹"]');
        await confirm.waitFor();
        assert.equal(await confirm.locator('.ssh-path').textContent(), `${root}/renamed`);
        await confirm.locator('button:has-text("永久删除")').click();
        await confirm.waitFor({ state: 'detached' });
        await remote(page).locator('tr[data-name="renamed"]').waitFor({ state: 'detached' });
        assert.equal(existsSync(join(root, 'renamed')), false);

        // ".." is a row of its own that can be neither renamed nor deleted.
        await remote(page).locator('tr[data-name=".."]').click();
        assert.ok(await remote(page).locator('button[aria-label="删除选中项"]').isDisabled());
        assert.ok(await remote(page).locator('button[aria-label="重命名选中项"]').isDisabled());

        // 450 entries arrive in pages of 200; the footer counts what was loaded.
        await remote(page).locator('tr[data-name="many"]').dblclick();
        const footer = remote(page).locator('.ssh-pane-foot');
        await footer.locator('span:text-is("200 项")').waitFor();
        await footer.locator('button:has-text("加载更多")').click();
        await footer.locator('span:text-is("400 项")').waitFor();
        await footer.locator('button:has-text("加载更多")').click();
        await footer.locator('span:text-is("450 项")').waitFor();
        assert.equal(await footer.locator('button').count(), 0);

        // Split view: terminal, divider and the remote pane; the divider moves by keyboard.
        await session(page).getByRole('button', { name: '分屏', exact: true }).click();
        const divider = session(page).locator('[role="separator"]');
        await divider.focus();
        await page.keyboard.press('ArrowRight');
        assert.equal(await divider.getAttribute('aria-valuenow'), '55');
        assert.equal(await session(page).locator('section[aria-label="本地文件"]').count(), 0);
        await shots_in_themes(page, shots, 'ssh-split');

        await close_all_tabs(page);

        // The password saved in the keyring: shown as saved, read back, used to connect, cleared.
        await page.click('.ssh-connection-list button:has-text("e2e sshd")');
        await page.fill('input[aria-label="密码"]', facts.password);
        await page.uncheck('label.ssh-check input[type="checkbox"]');
        await page.click('button:has-text("保存连接")');
        await page.waitForSelector('.ssh-key-mark');
        await page.reload();
        await page.waitForSelector('text=系统凭据已保存');
        assert.equal(await page.getAttribute('input[aria-label="密码"]', 'placeholder'), '••••••••');
        await page.click('button[aria-label="显示口令"]');
        await page.waitForFunction((pw) => document.querySelector('input[aria-label="密码"]')?.value === pw, facts.password);
        await page.click('.ssh-editor-foot button.is-primary');
        await session(page).locator('[data-terminal-state="connected"]').waitFor();
        await page.locator('.ssh-tab >> nth=0').locator('button').click();
        await page.waitForSelector('.ssh-editor');
        await page.click('button:has-text("清除系统中保存的凭据")');
        await page.waitForSelector('.ssh-notice:has-text("已清除保存的凭据")');
        assert.equal(await page.locator('.ssh-key-mark').count(), 0);
        assert.equal(await page.textContent('.ssh-editor-foot .ssh-faint'), '凭据将随连接保存');

        // A copy is saved beside the original; a delete whose confirmation is declined keeps it.
        const count = () => page.textContent('[data-connection-count]').then((text) => text?.trim());
        await page.click('button[aria-label="复制连接"]');
        await page.waitForFunction(() => document.querySelector('[data-connection-count]')?.textContent?.trim() === '2 / 200');
        assert.equal(await page.locator('.ssh-connection-list li').count(), 2);
        await page.click('button[aria-label="删除连接"]');
        await page.waitForTimeout(500); // the declined confirmation's answer
        assert.equal(await count(), '2 / 200');

        // The editor in English and another theme.
        await page.evaluate(() => {
          localStorage.setItem('pelda.language', 'en-US');
          localStorage.setItem('pelda.theme', 'graphite');
        });
        await page.reload();
        await page.waitForSelector('button:has-text("Save connection")');
        await page.screenshot({ path: join(shots, 'ssh-connections-en-US-graphite.png') });
      } finally {
        rmSync(root, { recursive: true, force: true });
      }
    },
  },
  {
    name: 'SSH page: upload, download, conflicts overwritten and skipped, a hostile file name, checked on both disks',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const facts = await peer('pelda-test-sshd');
      const { root: remote_root, own } = work_folder(facts.user);
      const local = mkdtempSync('/tmp/pelda-e2e-sftp-local-');
      const fetched = join(local, 'fetched');
      mkdirSync(fetched);
      const source = join(local, 'data.bin');
      const first = randomBytes(300_000); // more than one SFTP write
      writeFileSync(source, first);
      try {
        const page = await open_ssh(new_page, base);
        await connect_new(page, facts, 'e2e transfers');
        // Split view: no local pane, so the local side comes from the shell's dialogs.
        await session(page).getByRole('button', { name: '分屏', exact: true }).click();
        await remote(page).locator('tr[data-name="tmp"]').waitFor();
        await remote(page).locator('input[aria-label="路径"]').fill(remote_root);
        await remote(page).locator('input[aria-label="路径"]').press('Enter');
        await remote(page).locator('tr[data-name="many"]').waitFor();
        const queue = session(page).locator('section[aria-label="传输队列"]');
        const done_rows = queue.locator('.ssh-transfer-row[data-status="completed"]');
        const upload_button = remote(page).locator('button:has-text("选择文件上传…")');
        const completed = (n) =>
          page.waitForFunction((want) => document.querySelectorAll('.ssh-transfer-row[data-status="completed"]').length === want, n);

        // A cancelled dialog starts nothing; then the open dialog picks the local file, and the
        // remote pane and the queue show it.
        await queue_dialogs(base, [null, [source]]);
        await upload_button.click();
        await upload_button.click();
        await remote(page).locator('tr[data-name="data.bin"]').waitFor();
        await done_rows.filter({ hasText: 'data.bin' }).waitFor();
        assert.deepEqual(readFileSync(join(remote_root, 'data.bin')), first);

        // Download: the folder dialog picks the local folder.
        await remote(page).locator('tr[data-name="data.bin"]').click();
        await queue_dialogs(base, [[fetched]]);
        await remote(page).locator('button[aria-label="下载选中文件"]').click();
        await wait_until(() => existsSync(join(fetched, 'data.bin')), 'the downloaded file');
        await completed(2);
        assert.deepEqual(readFileSync(join(fetched, 'data.bin')), first);

        // The same upload again: the conflict question; overwrite replaces the server's file.
        const second = randomBytes(1000);
        writeFileSync(source, second);
        await queue_dialogs(base, [[source]]);
        await upload_button.click();
        const conflict = page.locator('[role="dialog"][aria-label="目标文件已存在"]');
        await conflict.waitFor();
        assert.equal(await conflict.locator('dd >> nth=0').textContent(), source);
        assert.equal(await conflict.locator('dd >> nth=1').textContent(), `${remote_root}/data.bin`);
        assert.deepEqual(readFileSync(join(remote_root, 'data.bin')), first); // nothing replaced before the answer
        await shots_in_themes(page, shots, 'ssh-transfer-conflict');
        await conflict.locator('button:has-text("覆盖")').click();
        await conflict.waitFor({ state: 'detached' });
        await completed(3);
        assert.deepEqual(readFileSync(join(remote_root, 'data.bin')), second);

        // Once more, skipped: the server's file stays as it is.
        writeFileSync(source, 'not sent');
        await queue_dialogs(base, [[source]]);
        await upload_button.click();
        await conflict.waitFor();
        await conflict.locator('button:text-is("跳过")').click();
        await queue.locator('.ssh-transfer-row[data-status="skipped"]').waitFor();
        assert.deepEqual(readFileSync(join(remote_root, 'data.bin')), second);

        // A download onto the earlier copy asks too; overwrite replaces the local file.
        await remote(page).locator('tr[data-name="data.bin"]').click();
        await queue_dialogs(base, [[fetched]]);
        await remote(page).locator('button[aria-label="下载选中文件"]').click();
        await conflict.waitFor();
        assert.equal(await conflict.locator('dt >> nth=1').textContent(), '本地目标');
        assert.equal(await conflict.locator('dd >> nth=1').textContent(), join(fetched, 'data.bin'));
        await conflict.locator('button:has-text("覆盖")').click();
        await completed(4);
        assert.deepEqual(readFileSync(join(fetched, 'data.bin')), second);

        // A name that looks like markup travels as a name and is shown as text.
        const hostile = join(local, HOSTILE_NAME);
        writeFileSync(hostile, 'hostile bytes');
        rmSync(join(remote_root, HOSTILE_NAME));
        await queue_dialogs(base, [[hostile]]);
        await upload_button.click();
        await completed(5);
        assert.equal(readFileSync(join(remote_root, HOSTILE_NAME), 'utf8'), 'hostile bytes');
        const names = await queue.locator('.ssh-transfer-name').allTextContents();
        assert.ok(names.includes(HOSTILE_NAME), names.join(' | '));
        const row = remote(page).locator(`tr[data-name="${HOSTILE_NAME}"]`);
        assert.equal(await row.locator('.ssh-name-cell span').textContent(), HOSTILE_NAME);
        assert.equal(await page.locator('img').count(), 0);
        await page.screenshot({ path: join(shots, 'ssh-transfers-zh-CN.png') });

        // Uploads ask for several files, downloads for one folder; the cancelled one left no task.
        const opened = (await dialog_log(base)).filter((entry) => entry.dialog === 'open');
        const asked_before = opened.length;
        const asked = opened.slice(-7);
        assert.deepEqual(
          asked.map(({ request }) => [request.multiple, request.directory]),
          [[true, false], [true, false], [false, true], [true, false], [true, false], [false, true], [true, false]],
        );
        assert.equal(await queue.locator('.ssh-transfer-row').count(), 6);

        // Files view: the local pane is the other side, no dialog is asked.
        writeFileSync(join(local, 'side.txt'), 'from the local pane');
        writeFileSync(join(remote_root, 'remote.txt'), 'from the server');
        own(join(remote_root, 'remote.txt'));
        await session(page).getByRole('button', { name: '文件', exact: true }).click();
        const mine = session(page).locator('section[aria-label="本地文件"]');
        await mine.locator('input[aria-label="本地路径"]').fill(local);
        await mine.locator('input[aria-label="本地路径"]').press('Enter');
        await mine.locator('tr[data-name="side.txt"]').click();
        await mine.locator('button[aria-label="上传选中文件"]').click();
        await remote(page).locator('tr[data-name="side.txt"]').waitFor();
        await completed(6);
        assert.equal(readFileSync(join(remote_root, 'side.txt'), 'utf8'), 'from the local pane');
        await remote(page).locator('tr[data-name="remote.txt"]').click();
        await remote(page).locator('button[aria-label="下载选中文件"]').click();
        await mine.locator('tr[data-name="remote.txt"]').waitFor();
        assert.equal(readFileSync(join(local, 'remote.txt'), 'utf8'), 'from the server');
        assert.equal((await dialog_log(base)).filter((entry) => entry.dialog === 'open').length, asked_before);
        // Live sessions count towards the service's limit for the rest of the run.
        await close_all_tabs(page);
      } finally {
        rmSync(remote_root, { recursive: true, force: true });
        rmSync(local, { recursive: true, force: true });
      }
    },
  },
  {
    name: 'SSH page: host key rejected, trusted once, saved, then changed on the server and blocked without a question',
    desktop_only: true,
    async run({ base, new_page }) {
      // A server of its own: it is restarted with another host key on the same port.
      const key = 'pelda-test-sshd-rekeyed';
      const facts = await peer('pelda-test-sshd', [], key);
      const page = await open_ssh(new_page, base);
      await fill_connection(page, facts, 'e2e rekeyed');
      const question = page.locator('[role="dialog"][aria-label="主机密钥确认"]');
      const connected = session(page).locator('[data-terminal-state="connected"]');
      const ask = async () => {
        await connect_with(page, facts.password);
        await question.waitFor();
        assert.equal(await question.locator('dd >> nth=0').textContent(), `${facts.host}:${facts.port}`);
      };

      // Rejected: the session fails with the page's text and nothing is trusted.
      await ask();
      await question.locator('button:text-is("拒绝")').click();
      await session(page).locator('.ssh-tab-error:text-is("已拒绝此主机密钥")').waitFor();
      assert.equal(await question.count(), 0);
      assert.equal(await page.locator('.ssh-tab.is-active .ssh-faint').textContent(), '连接失败');

      // Asked again; trusted for this connection only: it logs in, and the next connect asks again.
      await edit_connection(page, 'e2e rekeyed');
      await ask();
      await question.locator('button:text-is("仅本次连接")').click();
      await connected.waitFor();
      await edit_connection(page, 'e2e rekeyed');
      await ask();
      await question.locator('button:text-is("保存并信任")').click();
      await connected.waitFor();
      await close_all_tabs(page);

      // The server now presents another key: refused at once, no question, the page's text.
      const answer = await peer_say(key, 'host-key rsa');
      assert.equal(answer.port, facts.port, JSON.stringify(answer));
      await edit_connection(page, 'e2e rekeyed');
      await connect_with(page, facts.password);
      await session(page).locator('.ssh-tab-error:text-is("主机密钥已变化，连接已阻止")').waitFor();
      assert.equal(await question.count(), 0);
      assert.equal(await page.locator('.ssh-tab.is-active .ssh-faint').textContent(), '连接失败');
      assert.equal(await page.locator('.ssh-tab').count(), 1);
      await close_all_tabs(page);
    },
  },
  {
    name: 'SSH page: the eleventh session is refused while ten are open, and accepted once one closed',
    desktop_only: true,
    async run({ base, new_page }) {
      const facts = await peer('pelda-test-sshd');
      const page = await open_ssh(new_page, base);
      await fill_connection(page, facts, 'e2e ten');
      // Saved with the password, so that "复制会话" connects again without asking for it.
      await page.fill('input[aria-label="密码"]', facts.password);
      await page.uncheck('label.ssh-check input[type="checkbox"]');
      await page.click('.ssh-editor-foot button.is-primary');
      const question = page.locator('[role="dialog"][aria-label="主机密钥确认"]');
      const connected = page.locator('.ssh-tab .ssh-faint:text-is("已连接")');
      await question.or(connected).first().waitFor();
      if (await question.count()) await question.locator('button:has-text("保存并信任")').click();
      await connected.first().waitFor();
      const duplicate = async () => {
        await page.locator('.ssh-tab.is-active').click({ button: 'right' });
        await page.locator('[role="menu"] [role="menuitem"]:has-text("复制会话")').click();
      };
      const connected_count = (n) =>
        page.waitForFunction(
          (want) => [...document.querySelectorAll('.ssh-tab .ssh-faint')].filter((e) => e.textContent === '已连接').length === want,
          n,
        );
      try {
        for (let n = 2; n <= 10; n += 1) {
          await duplicate();
          await connected_count(n);
        }
        await duplicate();
        await page.locator('.ssh-notice:has-text("活动 SSH 会话已达到 10 个上限")').waitFor();
        assert.equal(await page.locator('.ssh-tab').count(), 10);
        await connected_count(10);

        // One session ends: the next one is accepted.
        await page.locator('.ssh-tab >> nth=0').locator('button').click();
        await page.waitForFunction(() => document.querySelectorAll('.ssh-tab').length === 9);
        await duplicate();
        await connected_count(10);
      } finally {
        await close_all_tabs(page);
      }
    },
  },
];

// The capture page against the real proxy: traffic from curl through it to an HTTP server of
// this test, both on 127.0.0.1.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dialog_log, queue_dialogs } from '../dialogs.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">';

function start_server() {
  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      response.setHeader('content-type', 'text/html');
      response.setHeader('x-markup', MARKUP);
      response.statusCode = request.url.startsWith('/missing') ? 404 : 200;
      response.end(`${MARKUP} echo ${Buffer.concat(chunks).length}`);
    });
  });
  return new Promise((ready) => server.listen(0, '127.0.0.1', () => ready(server)));
}

/** curl through the capture proxy; the runner's no_proxy must not send it around the proxy. */
function curl_through(proxy_port, args) {
  const env = { ...process.env };
  for (const name of ['no_proxy', 'NO_PROXY', 'http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[name];
  return new Promise((done, fail) =>
    execFile('curl', ['-sS', '--max-time', '10', '-x', `http://127.0.0.1:${proxy_port}`, ...args], { env }, (error, stdout, stderr) =>
      error ? fail(new Error(`curl failed: ${stderr || error.message}`)) : done(stdout),
    ),
  );
}

async function toast_is(page, text) {
  await page.waitForFunction((want) => document.querySelector('.toast')?.textContent === want, text, { timeout: 10_000 }).catch(async () => {
    assert.equal(await page.textContent('.toast').catch(() => null), text);
  });
}

async function item_urls(page) {
  return page.$$eval('.capture-item-url', (nodes) => nodes.map((node) => node.textContent));
}

export const tests = [
  {
    name: 'network capture: curl traffic through the proxy, details, cURL, save, CA export, hand-off and stop',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const server = await start_server();
      const folder = mkdtempSync(join(tmpdir(), 'pelda-capture-e2e-'));
      const page = await new_page();
      try {
        await page.goto(`${base}?tool=network`);
        await page.waitForSelector('.network-shell');
        assert.equal(await page.textContent('.capture-status-text'), '未启动抓包会话');
        assert.equal(await page.textContent('.capture-list .empty-state'), '启动会话后，流量会显示在这里');
        // Not Windows: no takeover option, and start asks for none.
        assert.equal(await page.locator('[role="switch"][aria-label="自动设置系统代理"]').count(), 0);

        // CA export from the notice that the decryption option shows.
        await page.click('[role="switch"][aria-label="HTTPS 解密"]');
        const ca_path = join(folder, 'capture-ca.crt');
        await queue_dialogs(base, [ca_path]);
        await page.click('button:has-text("导出 CA 证书")');
        await toast_is(page, `CA 证书已导出到：${ca_path}`);
        assert.match(readFileSync(ca_path, 'utf8'), /^-----BEGIN CERTIFICATE-----\r?\n/);
        const [ca_dialog] = (await dialog_log(base)).slice(-1);
        assert.equal(ca_dialog.request.options?.defaultPath ?? ca_dialog.request.defaultPath, 'pelda-trova-network-capture-ca.crt');
        await page.click('[role="switch"][aria-label="HTTPS 解密"]');

        await page.click('button:has-text("开始抓包")');
        await toast_is(page, '抓包会话已启动');
        const status = await page.textContent('.capture-status-text');
        const port = Number(/^监听中 · 127\.0\.0\.1:(\d+)$/.exec(status)?.[1]);
        assert.ok(port > 0, status);
        await page.click('button[title="复制代理地址"]');
        await toast_is(page, '代理地址已复制');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `127.0.0.1:${port}`);

        const target = `http://127.0.0.1:${server.address().port}`;
        assert.equal(await curl_through(port, [`${target}/first`]), `${MARKUP} echo 0`);
        await page.waitForSelector('.capture-item', { timeout: 10_000 });
        await curl_through(port, [
          '-H', 'Authorization: Bearer not-for-the-page',
          '-H', `x-markup: ${MARKUP}`,
          '-H', 'content-type: text/plain',
          '--data-binary', MARKUP,
          `${target}/it's?q=1`,
        ]);
        await curl_through(port, [`${target}/missing`]);
        // Polled in, newest first; the session's first entry was chosen and later ones leave the choice.
        await page.waitForFunction(() => document.querySelectorAll('.capture-item').length === 3, null, { timeout: 10_000 });
        assert.deepEqual(await item_urls(page), [`${target}/missing`, `${target}/it's?q=1`, `${target}/first`]);
        assert.equal(await page.textContent('.capture-count'), '3 条 · 仅保留在当前会话');
        assert.equal(await page.textContent('.capture-detail-url'), `${target}/first`);

        await page.fill('input[aria-label="筛选请求"]', ' 404 ');
        assert.deepEqual(await item_urls(page), [`${target}/missing`]);
        await page.click('button[aria-label="清除筛选"]');
        assert.equal((await item_urls(page)).length, 3);

        await page.click(`.capture-item:has-text("/it's")`);
        const panes = await page.$$eval('.capture-pane', (nodes) =>
          Object.fromEntries(nodes.map((node) => [node.querySelector('h3').textContent, node.querySelector('pre').textContent])),
        );
        // The plain proxy shows the head as received, the credential masked.
        assert.match(panes['请求头'], /^POST \/it's\?q=1 HTTP\/1\.1\r?\n/);
        assert.match(panes['请求头'], /^Authorization: \[已遮罩\]\r?$/m);
        assert.doesNotMatch(panes['请求头'], /not-for-the-page/);
        assert.ok(panes['请求头'].includes(`x-markup: ${MARKUP}`), panes['请求头']);
        assert.equal(panes['请求正文'], MARKUP);
        assert.ok(panes['响应头'].includes(`x-markup: ${MARKUP}`), panes['响应头']);
        assert.equal(panes['响应正文'], `${MARKUP} echo ${MARKUP.length}`);
        assert.equal(await page.locator('.network-shell img').count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.textContent('.capture-detail .capture-method-badge'), 'POST');
        await page.screenshot({ path: join(shots, 'tool-network.png') });

        await page.click('button[aria-label="复制 cURL"]');
        await toast_is(page, 'cURL 已复制');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `curl --request 'POST' '${target}/it'\\''s?q=1'`);

        // Save: the scripted save dialog picks the file; the whole list, oldest first.
        const saved_path = join(folder, 'saved.json');
        await queue_dialogs(base, [saved_path]);
        await page.click('button[aria-label="保存抓包记录"]');
        await toast_is(page, '抓包记录已保存');
        const saved_text = readFileSync(saved_path, 'utf8');
        const saved = JSON.parse(saved_text);
        assert.deepEqual(Object.keys(saved), ['version', 'exported_at', 'events']);
        assert.match(saved.exported_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
        assert.deepEqual(saved.events.map((entry) => entry.url), [`${target}/first`, `${target}/it's?q=1`, `${target}/missing`]);
        assert.ok(saved_text.startsWith('{\n  "version": 1,\n'));

        // Hand-off: the record is stored before the API window is asked for, so it waits in the
        // shared storage also when no window can open (this run has no display: the shell's text).
        await page.click('button:has-text("发送到 API")');
        await page.waitForFunction(() => !document.querySelector('.toast')?.textContent.startsWith('抓包记录'), null, { timeout: 10_000 });
        assert.ok(
          ['已发送到 API 调试；已过滤 1 个敏感请求头', 'no display: this run has no windows'].includes(await page.textContent('.toast')),
          await page.textContent('.toast'),
        );
        const pending = await page.evaluate(() => JSON.parse(localStorage.getItem('pelda.api.pending-request')));
        assert.equal(pending.method, 'POST');
        assert.equal(pending.url, `${target}/it's?q=1`);
        assert.equal(pending.body, MARKUP);
        assert.equal(pending.omittedSensitiveHeaders, 1);
        assert.ok(!pending.headers.some((header) => header.key.toLowerCase() === 'authorization'));
        assert.ok(!pending.headers.some((header) => header.key.startsWith('POST')), JSON.stringify(pending.headers));
        assert.equal(pending.headers.find((header) => header.key === 'x-markup')?.value, MARKUP);

        // Stop keeps the page's copy of the list.
        await page.click('button:has-text("停止")');
        await toast_is(page, '抓包会话已停止');
        assert.equal(await page.textContent('.capture-status-text'), '未启动抓包会话');
        assert.equal((await item_urls(page)).length, 3);
        assert.equal(await page.locator('.capture-item:has-text("连接中")').count(), 0);
        await page.screenshot({ path: join(shots, 'tool-network-stopped.png') });
        await page.click('button[aria-label="清空记录"]');
        assert.equal(await page.textContent('.capture-list .empty-state'), '启动会话后，流量会显示在这里');
      } finally {
        // A failed run must not leave the proxy listening for the tests after it.
        const stop = page.locator('button:has-text("停止")');
        if (await stop.count().catch(() => 0)) await stop.click().catch(() => undefined);
        server.close();
        rmSync(folder, { recursive: true, force: true });
      }
    },
  },
];

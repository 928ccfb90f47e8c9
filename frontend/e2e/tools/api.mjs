// API tool page. The desktop cases send through the real back end to a small HTTP server that
// this file starts on 127.0.0.1 for the test and stops afterwards.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { queue_dialogs } from '../dialogs.mjs';

const XSS = '<img src=x onerror="window.__pwned=1">';

/** Routes: /json, /html, /echo (any method: what arrived), /slow (never answers). */
async function with_server(work) {
  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const url = new URL(request.url, 'http://x');
      if (url.pathname === '/json') {
        response.writeHead(200, { 'content-type': 'application/json', 'x-echo': 'yes' });
        response.end(JSON.stringify({ id: 7, note: XSS, items: [{ id: 1 }, { id: 2 }] }));
      } else if (url.pathname === '/html') {
        response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        response.end(`<p>hi</p>${XSS}`);
      } else if (url.pathname === '/echo') {
        response.writeHead(201, { 'content-type': 'application/json' });
        response.end(
          JSON.stringify({
            method: request.method,
            query: url.search,
            type: request.headers['content-type'] ?? null,
            key: request.headers['x-api-key'] ?? null,
            body: Buffer.concat(chunks).toString('utf8'),
          }),
        );
      } else if (url.pathname === '/slow') {
        // Holds the request until the test ends.
      } else {
        response.writeHead(404);
        response.end();
      }
    });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    await work(base);
  } finally {
    server.closeAllConnections();
    await new Promise((done) => server.close(done));
  }
}

async function open_api(new_page, base) {
  const page = await new_page();
  await page.goto(`${base}?tool=api`);
  await page.waitForSelector('.api-shell .api-collection, .api-shell .api-sidebar-empty');
  return page;
}

const url_field = (page) => page.locator('input[aria-label="请求地址"]');
const send_button = (page) => page.locator('button[title^="发送请求"]');

async function send_to(page, url) {
  await url_field(page).fill(url);
  await send_button(page).click();
  await page.waitForSelector('.response-status, .response-failed');
}

async function code_text(page) {
  return page.$$eval('.api-code .cm-content .cm-line', (lines) => lines.map((line) => line.textContent).join('\n'));
}

/** The workspace file of the program under test: the runner's scratch folder sits beside its data folder. */
function workspace_file() {
  return join(dirname(process.env.TMPDIR ?? ''), 'data', 'com.peldatrova.app', 'api-client', 'workspace.json');
}

export const tests = [
  {
    name: 'API tool: first start, cURL import and copy, a captured request handed over, OpenAPI import, and send without the back end',
    preview_only: true,
    async run({ base, new_page, shots }) {
      const page = await open_api(new_page, base);
      assert.equal(await page.textContent('.api-collection-name'), '我的集合');
      assert.equal(await page.locator('select[aria-label="当前环境"] option:checked').textContent(), '本地开发');
      await page.waitForFunction(() => localStorage.getItem('pelda.api.workspace.v1') !== null);
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('pelda.api.workspace.v1')));
      assert.equal(stored.version, 1);
      assert.deepEqual([stored.collections[0].name, stored.environments[0].variables[0].key], ['我的集合', 'baseUrl']);

      await page.click('button[title="从 cURL 命令导入"]');
      await page.fill('.api-dialog textarea', "curl 'https://h.test/users?x=1#top' \\\n  -H 'Authorization: Bearer tok' -d '{\"a\":1}'");
      await page.click('.api-dialog button[type="submit"]');
      assert.equal(await page.textContent('.toast'), 'cURL 已导入当前标签');
      assert.equal(await url_field(page).inputValue(), 'https://h.test/users#top');
      assert.equal(await page.inputValue('select[aria-label="HTTP 方法"]'), 'POST');
      assert.equal(await page.textContent('.api-tab.is-active .api-tab-name'), '/users');
      assert.equal(await page.inputValue('input[aria-label="参数名"]'), 'x');
      await page.click('button[title="复制当前请求为 cURL"]');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, /^curl -X 'POST' 'https:\/\/h\.test\/users\?x=1#top'/);
      assert.match(copied, /-H 'Authorization: Bearer tok'/);

      // A bad command keeps the dialog open with its text.
      await page.click('button[title="从 cURL 命令导入"]');
      await page.fill('.api-dialog textarea', 'wget https://h.test');
      await page.click('.api-dialog button[type="submit"]');
      assert.equal(await page.textContent('.api-dialog [role="alert"]'), '请输入以 curl 开头的命令');
      await page.click('.api-dialog button:has-text("取消")');

      await page.evaluate(() =>
        localStorage.setItem(
          'pelda.api.pending-request',
          JSON.stringify({ id: 'a1', method: 'put', url: 'http://h.test/x?q=1', headers: [{ key: 'X-A', value: '1', enabled: true }], body: '', bodyType: 'json', omittedSensitiveHeaders: 2, bodyTruncated: true }),
        ),
      );
      await page.waitForSelector('.api-tab-name:has-text("抓包 · PUT")');
      assert.equal(await page.textContent('.toast'), '已过滤 2 个敏感请求头；抓包正文不完整，未导入正文');
      assert.equal(await url_field(page).inputValue(), 'http://h.test/x?q=1');
      assert.equal(await page.evaluate(() => localStorage.getItem('pelda.api.pending-request')), null);

      await send_button(page).click();
      await page.waitForSelector('.response-failed');
      assert.equal(await page.textContent('.response-failed strong'), '请求未完成');

      const yaml = 'openapi: 3.0.0\ninfo: { title: Pets }\nservers: [{ url: "https://pets.test/" }]\npaths:\n  /pets:\n    get: { tags: [pets], summary: List pets }\n    post: { summary: Add pet }\n';
      await page.setInputFiles('.api-sidebar input[type="file"]', { name: 'pets.yaml', mimeType: 'text/yaml', buffer: Buffer.from(yaml) });
      await page.waitForSelector('.api-collection[data-collection="Pets"]');
      assert.equal(await page.textContent('.toast'), '已导入 2 个接口到“Pets”');
      assert.deepEqual(await page.$$eval('.api-collection[data-collection="Pets"] .saved-request-name', (nodes) => nodes.map((n) => n.textContent)), ['Add pet', 'List pets']);
      await page.click('.saved-request-name:has-text("List pets")');
      assert.equal(await url_field(page).inputValue(), 'https://pets.test/pets');
      await page.screenshot({ path: join(shots, 'api-preview.png') });
    },
  },
  {
    name: 'API tool: GET and POST JSON show status, body and headers; server HTML stays text',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      await with_server(async (server) => {
        const page = await open_api(new_page, base);
        await send_to(page, `${server}/json`);
        assert.equal(await page.textContent('.response-status'), '200 OK');
        assert.match(await code_text(page), /"note": "<img src=x onerror=\\"window.__pwned=1\\">"/);
        await page.fill('input[aria-label="搜索响应正文"]', 'id');
        assert.equal(await page.textContent('.response-count'), '3');
        await page.click('[data-view="headers"]');
        assert.match(await page.textContent('[data-view="headers"]'), /^响应头 \(\d+\)$/);
        const headers = await page.$$eval('.response-header-line', (lines) => lines.map((line) => line.textContent));
        assert.ok(headers.includes('x-echoyes'), headers.join('|'));
        await page.screenshot({ path: join(shots, 'api-get.png') });

        await page.selectOption('select[aria-label="HTTP 方法"]', 'POST');
        await page.click('[data-panel="body"]');
        await page.click('[data-body="json"]');
        await page.fill('textarea[aria-label="请求正文"]', '{ "name": "Pelda" }');
        await page.fill('input[aria-label="请求地址"]', `${server}/echo`);
        await page.keyboard.press('Control+Enter');
        await page.waitForSelector('.response-status:has-text("201")');
        const echoed = JSON.parse(await code_text(page));
        assert.deepEqual([echoed.method, echoed.type, echoed.body], ['POST', 'application/json', '{"name":"Pelda"}']);

        await send_to(page, `${server}/html`);
        await page.click('[data-view="raw"]');
        assert.equal(await page.textContent('.response-pre'), `<p>hi</p>${XSS}`);
        await page.click('[data-view="preview"]');
        await page.waitForSelector('iframe.response-frame');
        assert.equal(await page.getAttribute('iframe.response-frame', 'sandbox'), '');
        await page.waitForTimeout(200);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.locator('.api-shell img').count(), 0);

        await page.click('.api-sidebar [role="tab"]:has-text("历史")');
        assert.deepEqual(await page.$$eval('.history-status', (nodes) => nodes.map((node) => node.textContent)), ['200', '201', '200']);
      });
    },
  },
  {
    name: 'API tool: Stop ends a slow request at once',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      await with_server(async (server) => {
        const page = await open_api(new_page, base);
        await url_field(page).fill(`${server}/slow`);
        await send_button(page).click();
        await page.waitForSelector('text=正在等待响应');
        const started = Date.now();
        await page.click('button:has-text("停止")');
        await page.waitForSelector('.response-failed');
        assert.ok(Date.now() - started < 5000);
        assert.equal(await page.textContent('.response-failed strong'), '请求已停止');
        assert.equal(await page.textContent('.response-error-text'), '请求已取消');
        await page.screenshot({ path: join(shots, 'api-stopped.png') });
      });
    },
  },
  {
    name: 'API tool: an imported cURL command sends as written',
    desktop_only: true,
    async run({ base, new_page }) {
      await with_server(async (server) => {
        const page = await open_api(new_page, base);
        await page.click('button[title="从 cURL 命令导入"]');
        await page.fill('.api-dialog textarea', `curl -X PATCH '${server}/echo?a=1' -H 'X-Api-Key: k' -d 'x=1&y=two words'`);
        await page.click('.api-dialog button[type="submit"]');
        await send_button(page).click();
        await page.waitForSelector('.response-status');
        const echoed = JSON.parse(await code_text(page));
        assert.deepEqual(echoed, { method: 'PATCH', query: '?a=1', type: 'application/x-www-form-urlencoded', key: 'k', body: 'x=1&y=two+words' });
      });
    },
  },
  {
    name: 'API tool: a multipart file picked in the dialog is uploaded and the response is saved to a file',
    desktop_only: true,
    async run({ base, new_page }) {
      await with_server(async (server) => {
        const scratch = process.env.TMPDIR ?? '';
        const upload = join(scratch, 'upload.txt');
        const target = join(scratch, 'saved-response.json');
        writeFileSync(upload, 'file bytes\n');
        const page = await open_api(new_page, base);
        await url_field(page).fill(`${server}/echo`);
        await page.selectOption('select[aria-label="HTTP 方法"]', 'POST');
        await page.click('[data-panel="body"]');
        await page.click('[data-body="multipart"]');
        await page.fill('input[aria-label="multipart 字段名"]', 'doc');
        await page.selectOption('select[aria-label="multipart 字段类型"]', 'file');
        await queue_dialogs(base, [upload, target]);
        await page.click('button[aria-label="为 doc 选择文件"]');
        await page.waitForFunction((path) => document.querySelector('input[aria-label="multipart 值"]')?.value === path, upload);
        await send_button(page).click();
        await page.waitForSelector('.response-status');
        const echoed = JSON.parse(await code_text(page));
        assert.match(echoed.type, /^multipart\/form-data; boundary=/);
        assert.match(echoed.body, /name="doc"; filename="upload.txt"[\s\S]*file bytes/);
        await page.click('button[title="保存响应"]');
        await page.waitForSelector('.toast:has-text("响应已保存")');
        assert.equal(readFileSync(target, 'utf8'), JSON.stringify(echoed));
      });
    },
  },
  {
    name: 'API tool: a saved request keeps its secret header in the credential store across a reload',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      await with_server(async (server) => {
        const page = await open_api(new_page, base);
        const secret = `s3cret-${Date.now()}`;
        const name = `saved ${Date.now()}`;
        await url_field(page).fill(`${server}/echo`);
        await page.click('[data-panel="headers"]');
        await page.click('button:has-text("添加一行")');
        await page.locator('input[aria-label="请求头"]').nth(1).fill('X-Api-Key');
        await page.locator('input[aria-label="值"]').nth(1).fill(secret);
        await page.keyboard.press('Control+s');
        await page.fill('.api-dialog input', name);
        await page.click('.api-dialog button[type="submit"]');
        assert.equal(await page.textContent('.toast'), '请求已保存到本机集合');
        await page.waitForSelector(`.saved-request-name:has-text("${name}")`);
        await page.waitForTimeout(800); // the workspace is written 350 ms after the change

        const file = workspace_file();
        assert.ok(existsSync(file), file);
        const text = readFileSync(file, 'utf8');
        assert.ok(text.includes(name));
        assert.ok(!text.includes(secret), 'the secret reached workspace.json');

        await page.reload();
        await page.click(`.saved-request-name:has-text("${name}")`);
        await page.click('[data-panel="headers"]');
        assert.equal(await page.locator('input[aria-label="值"]').nth(1).inputValue(), secret);
        await send_button(page).click();
        await page.waitForSelector('.response-status');
        assert.equal(JSON.parse(await code_text(page)).key, secret);
        await page.screenshot({ path: join(shots, 'api-saved.png') });
      });
    },
  },
];

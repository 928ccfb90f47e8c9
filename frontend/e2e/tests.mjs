import assert from 'node:assert/strict';
import { join } from 'node:path';

const THEMES = ['silver', 'graphite', 'vermilion', 'seaglass', 'coral', 'clear', 'landscape', 'ocean', 'forest', 'snow'];
// A 2x2 PNG, made for these tests.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVQI12P4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');

async function open(new_page, url, ready = '#root > *:not([data-boot-screen])') {
  const page = await new_page();
  await page.goto(url);
  await page.waitForSelector(ready);
  return page;
}

async function editor_text(page) {
  return page.$$eval('.cm-content .cm-line', (lines) => lines.map((line) => line.textContent).join('\n'));
}

async function replace_editor_text(page, text) {
  await page.click('.cm-content');
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
}

async function toast(page) {
  return page.textContent('.toast');
}

async function set_storage(page, entries) {
  await page.evaluate((pairs) => {
    for (const [key, value] of Object.entries(pairs)) localStorage.setItem(key, value);
  }, entries);
}

export const tests = [
  {
    name: 'workspace shows the tool centre and opens a tool in the same tab',
    preview_only: true,
    async run({ base, new_page }) {
      const page = await open(new_page, base, '.home-shell');
      assert.equal(await page.textContent('h1'), '工具中心');
      assert.equal(await page.locator('.tile-grid [data-tool]').count(), 7);
      assert.equal(await page.getAttribute('html', 'data-glass-mode'), 'native');
      assert.equal(await page.getAttribute('html', 'data-desktop'), null);
      await page.click('[data-tool="json"]');
      await page.waitForSelector('.json-shell');
      assert.match(page.url(), /\?tool=json$/);
      assert.equal(await page.evaluate(() => localStorage.getItem('pelda.recent-tools')), '["json"]');
      await page.click('button[aria-label="关闭工具窗口"]');
      await page.waitForSelector('.home-shell');
      await page.click('nav .nav-button:has-text("最近使用")');
      assert.deepEqual(await page.$$eval('[aria-label="最近使用的工具"] [data-tool]', (tiles) => tiles.map((t) => t.dataset.tool)), ['json']);
    },
  },
  {
    name: 'a tool parameter that names no tool shows the workspace',
    async run({ base, new_page }) {
      const page = await open(new_page, `${base}?tool=nothing`, '.home-shell');
      assert.equal(await page.textContent('h1'), '工具中心');
    },
  },
  {
    name: 'JSON tool: live check, lossless Format and Minify, YAML, and nothing typed is lost',
    async run({ base, new_page }) {
      const page = await open(new_page, `${base}?tool=json`, '.cm-content');
      assert.equal(await page.textContent('.validity'), '格式有效');
      const broken = '{"id": 12345678901234567890, "v": 1.0,}';
      await replace_editor_text(page, broken);
      await page.waitForSelector('.validity.is-error');
      await page.click('button[title="格式化"]');
      assert.equal(await toast(page), '内容格式不正确');
      assert.equal(await editor_text(page), broken);
      assert.equal(await page.textContent('.structure-note'), '等待有效内容');
      await page.click('.cm-content');
      await page.keyboard.press('Control+End');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Backspace');
      await page.waitForSelector('.validity.is-valid');
      await page.click('button[title="格式化"]');
      assert.equal(await editor_text(page), '{\n  "id": 12345678901234567890,\n  "v": 1.0\n}');
      assert.equal(await toast(page), '已格式化');
      await page.click('button[title="压缩"]');
      assert.equal(await editor_text(page), '{"id":12345678901234567890,"v":1.0}');
      await page.click('[role="tab"]:has-text("YAML")');
      await page.click('button[title="格式化"]');
      assert.equal(await editor_text(page), 'id: 12345678901234567890\nv: 1.0\n');
      await page.keyboard.press('Control+Z');
      assert.equal(await editor_text(page), '{"id":12345678901234567890,"v":1.0}');
      assert.deepEqual(await page.$$eval('.tree-value', (values) => values.map((v) => v.textContent)), ['12345678901234567890', '1.0']);
    },
  },
  {
    name: 'JSON tool: Open asks to paste and Save downloads the text in the browser',
    preview_only: true,
    async run({ base, new_page }) {
      const page = await open(new_page, `${base}?tool=json`, '.cm-content');
      await page.click('button[title="打开文件"]');
      assert.equal(await toast(page), '浏览器预览请直接粘贴内容');
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('button[title="保存文件"]')]);
      assert.equal(download.suggestedFilename(), 'data.json');
      const chunks = [];
      for await (const chunk of await download.createReadStream()) chunks.push(chunk);
      assert.equal(Buffer.concat(chunks).toString('utf8'), '{\n  "name": "Pelda Trova",\n  "tools": ["markdown", "api"]\n}');
    },
  },
  {
    name: 'developer toolbox: JWT, coding, image, timestamp, hash and UUID',
    async run({ base, new_page }) {
      const page = await open(new_page, `${base}?tool=developer`, '.developer-shell');
      const header = Buffer.from('{"alg":"HS256"}').toString('base64url');
      const payload = Buffer.from('{"name":"张三"}').toString('base64url');
      await page.fill('textarea[aria-label="JWT 内容"]', `${header}.${payload}.sig`);
      assert.deepEqual(await page.$$eval('.result-block-body', (nodes) => nodes.map((n) => n.textContent)), [
        '{\n  "alg": "HS256"\n}',
        '{\n  "name": "张三"\n}',
      ]);
      await page.fill('textarea[aria-label="JWT 内容"]', 'only-one-piece');
      assert.equal(await page.textContent('.error-box'), 'JWT 应包含 Header、Payload 和 Signature 三段');

      await page.click('[data-tab="encoding"]');
      await page.fill('textarea[aria-label="编解码输入"]', '中文');
      assert.equal(await page.inputValue('textarea[aria-label="编解码结果"]'), '5Lit5paH');
      await page.click('.developer-panel button:text-is(\"URL\")');
      await page.click('.developer-panel button:text-is(\"解码\")');
      await page.fill('textarea[aria-label="编解码输入"]', '%E4');
      assert.equal(await page.inputValue('textarea[aria-label="编解码结果"]'), '解码失败：输入内容不是有效格式');
      assert.equal(await page.isDisabled('button[aria-label="复制结果"]'), true);
      assert.equal(await page.inputValue('textarea[aria-label="编解码输入"]'), '%E4');

      await page.click('.developer-panel button:text-is(\"图片 Base64\")');
      const picker = page.locator('input[type="file"]');
      await picker.setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
      await page.waitForSelector('.result-block');
      assert.equal(await page.textContent('.result-block-head span'), 'dot.png · Data URL');
      assert.equal(await page.textContent('.result-block-body'), `data:image/png;base64,${PNG.toString('base64')}`);
      await picker.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(10 * 1024 * 1024 + 1) });
      assert.equal(await page.textContent('.error-box'), '图片不能超过 10 MB');
      await page.click('.developer-panel button:text-is(\"Base64 解码\")');
      await page.fill('textarea[aria-label="图片 Base64 输入"]', 'not base64!');
      await page.click('.developer-panel button:text-is(\"解码并预览\")');
      assert.equal(await page.textContent('.error-box'), '图片 Base64 无效');
      assert.equal(await page.locator('.image-preview').count(), 0);
      await page.fill('textarea[aria-label="图片 Base64 输入"]', `data:image/png;base64,${PNG.toString('base64')}`);
      await page.click('.developer-panel button:text-is(\"解码并预览\")');
      await page.waitForSelector('.image-preview img');
      assert.equal(await page.getAttribute('.image-preview a', 'download'), 'dot.png');

      await page.click('[data-tab="timestamp"]');
      await page.fill('input[aria-label="时间戳输入"]', '1700000000');
      assert.equal(await page.textContent('[data-value="milliseconds"]'), '1700000000000');
      await page.fill('input[aria-label="时间戳输入"]', 'abc');
      assert.equal(await page.textContent('.error-box'), '请输入数字时间戳');

      await page.click('[data-tab="hash"]');
      await page.fill('textarea[aria-label="Hash 输入"]', 'abc');
      await page.click('.developer-panel button:text-is(\"计算 Hash\")');
      await page.waitForFunction(() => document.querySelector('input[aria-label="Hash 结果"]')?.value);
      assert.equal(await page.inputValue('input[aria-label="Hash 结果"]'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');

      await page.click('[data-tab="uuid"]');
      await page.click('button[aria-label="重新生成"]');
      const uuids = await page.$$eval('.uuid-list code', (nodes) => nodes.map((n) => n.textContent));
      assert.equal(uuids.length, 5);
      for (const uuid of uuids) assert.match(uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

      await page.click('[data-tab="jwt"]');
      assert.equal(await page.inputValue('textarea[aria-label="JWT 内容"]'), 'only-one-piece');
    },
  },
  {
    name: 'theme and language follow across two pages through the storage event',
    async run({ base, new_page }) {
      const main = await open(new_page, base, '.home-shell');
      const tool = await open(new_page, `${base}?tool=json`, '.json-shell');
      await main.click('nav .nav-button:has-text("设置")');
      await main.click('[data-theme-choice="ocean"]');
      assert.equal(await main.getAttribute('html', 'data-appearance'), 'ocean');
      await tool.waitForFunction(() => document.documentElement.dataset.appearance === 'ocean' && document.documentElement.dataset.theme === 'dark');
      await main.selectOption('#language-select', 'en-US');
      assert.equal(await main.textContent('h1'), 'Settings');
      await tool.waitForFunction(() => document.documentElement.lang === 'en-US');
      assert.equal(await tool.textContent('.structure-heading h2'), 'Structure preview');
      assert.equal(await tool.getAttribute('.cm-content', 'aria-label'), 'JSON or YAML content');
      // The tool page chooses a theme through its popover; the workspace follows.
      assert.equal(await tool.textContent('.structure-note'), 'Expand to view fields');
      await tool.click('button[aria-label="Choose theme"]');
      await tool.click('.theme-popover [data-theme-choice="vermilion"]');
      await main.waitForFunction(() => document.documentElement.dataset.appearance === 'vermilion');
      // Clearing the whole storage from one window returns every window to the defaults.
      await tool.evaluate(() => localStorage.clear());
      await main.waitForFunction(() => document.documentElement.dataset.appearance === 'silver' && document.documentElement.lang === 'zh-CN');
    },
  },
  {
    name: 'a stored "dark" opens in graphite and stays stored as it was',
    async run({ base, new_page }) {
      const page = await open(new_page, base, '.home-shell');
      await set_storage(page, { 'pelda.theme': 'dark' });
      await page.reload();
      await page.waitForSelector('.home-shell');
      assert.equal(await page.getAttribute('html', 'data-appearance'), 'graphite');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
      assert.equal(await page.evaluate(() => localStorage.getItem('pelda.theme')), 'dark');
    },
  },
  {
    name: 'the theme popover stays inside a small window and closes on Escape',
    async run({ base, new_page }) {
      const page = await open(new_page, `${base}?tool=developer`, '.developer-shell');
      await page.setViewportSize({ width: 760, height: 360 });
      await page.click('button[aria-label="选择主题"]');
      const box = await page.locator('.theme-popover').boundingBox();
      assert.ok(box.x >= 8 && box.y >= 8, JSON.stringify(box));
      assert.ok(box.x + box.width <= 760 - 8 + 0.5 && box.y + box.height <= 360 - 8 + 0.5, JSON.stringify(box));
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-theme-choice')), 'silver');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.theme-popover').count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '选择主题');
    },
  },
  {
    name: 'inside the desktop shell, reload and developer keys do nothing, while fields keep Ctrl+U',
    preview_only: true,
    async run({ base, new_page }) {
      const page = await new_page();
      await page.addInitScript(() => {
        window.__PELDA__ = { transport: 'webkit', label: 'tool-json' };
      });
      await page.goto(`${base}?tool=json`);
      await page.waitForSelector('.cm-content');
      await page.evaluate(() => {
        window.__still_here = true;
      });
      await page.keyboard.press('F5');
      await page.keyboard.press('Control+R');
      await page.click('.cm-content');
      await page.keyboard.press('Control+R');
      await page.keyboard.press('Control+Equal');
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.__still_here), true);
      const seen = await page.evaluate(() => {
        const keys = [];
        document.addEventListener('keydown', (event) => keys.push(event.key));
        return new Promise((resolve) => setTimeout(() => resolve(keys), 0));
      });
      assert.deepEqual(seen, []);
      const reached = await page.evaluate(() => {
        const field = document.createElement('input');
        document.body.appendChild(field);
        field.focus();
        let got = '';
        field.addEventListener('keydown', (event) => (got = event.key));
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'u', ctrlKey: true, bubbles: true, cancelable: true }));
        const in_field = got;
        got = '';
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'u', ctrlKey: true, bubbles: true, cancelable: true }));
        return [in_field, got];
      });
      assert.deepEqual(reached, ['u', '']);
    },
  },
  {
    name: 'screenshots: workspace in every theme, both tools, in Chinese and English',
    async run({ base, new_page, shots }) {
      const page = await open(new_page, base, '.home-shell');
      for (const language of ['zh-CN', 'en-US']) {
        for (const theme of THEMES) {
          await set_storage(page, { 'pelda.theme': theme, 'pelda.language': language });
          await page.goto(base);
          await page.waitForSelector('.home-shell');
          assert.equal(await page.getAttribute('html', 'data-appearance'), theme);
          await page.evaluate(() => document.fonts.ready);
          await page.screenshot({ path: join(shots, `workspace-${theme}-${language}.png`) });
        }
        await set_storage(page, { 'pelda.theme': 'silver' });
        for (const tool of ['json', 'developer']) {
          await page.goto(`${base}?tool=${tool}`);
          await page.waitForSelector(tool === 'json' ? '.cm-content' : '.developer-shell');
          if (tool === 'developer') {
            await page.fill('.developer-panel textarea', 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IlBlbGRhIFRyb3ZhIiwiaWF0IjoxNzAwMDAwMDAwfQ.sig');
          }
          await page.evaluate(() => document.fonts.ready);
          await page.screenshot({ path: join(shots, `${tool}-${language}.png`) });
        }
        await page.goto(`${base}?tool=json`);
        await page.waitForSelector('.cm-content');
        await set_storage(page, { 'pelda.theme': 'forest' });
        await page.reload();
        await page.waitForSelector('.cm-content');
        await page.screenshot({ path: join(shots, `json-forest-${language}.png`) });
      }
      await page.goto(base);
      await page.waitForSelector('.home-shell');
      await page.click('nav .nav-button:has-text("设置"), nav .nav-button:has-text("Settings")');
      await page.screenshot({ path: join(shots, 'settings-en-US.png') });
    },
  },
];

// The Markdown page: the hybrid view, drafts in the browser, and against the real program files
// picked through the scripted dialogs, saving, the conflict watch and the HTML export.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SAMPLE = [
  '# Heading one',
  '',
  'Some **bold** text and $x^2$ inline.',
  '',
  '- [ ] open task',
  '',
  '```mermaid',
  'graph TD',
  '  A --> B',
  '```',
  '',
  '<img src=x onerror="window.__md_pwned = 1">',
  '',
  'last line',
].join('\n');

async function open_page(new_page, base) {
  const page = await new_page();
  // Nothing outside the test's own server is fetched: images on the web stay out.
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  await page.goto(`${base}?tool=markdown`);
  await page.waitForSelector('.markdown-shell .cm-content');
  return page;
}

const line_texts = (page) => page.$$eval('.cm-content .cm-line', (lines) => lines.map((line) => line.textContent));

async function replace_text(page, text) {
  await page.click('.cm-content');
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
}

async function editor_doc(page) {
  return page.evaluate(() => document.querySelector('.cm-content').cmTile.root.view.state.doc.toString());
}

async function blur_editor(page) {
  await page.click('.md-title');
}

async function downloaded(download) {
  const chunks = [];
  for await (const chunk of await download.createReadStream()) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

function dialogs(base) {
  const control = process.env.PELDA_AUTOMATION_CONTROL || '';
  return async (answers) => {
    const response = await fetch(new URL('automation/dialogs', base), {
      method: 'POST',
      headers: { 'X-Pelda-Control': control, 'Content-Type': 'application/json' },
      body: JSON.stringify(answers),
    });
    assert.equal(response.status, 200, 'the dialog answers were not taken (is PELDA_AUTOMATION_CONTROL set?)');
  };
}

async function check_hybrid_view(page, shots, name) {
  await replace_text(page, SAMPLE);
  await blur_editor(page);
  // Off the cursor line the markup is hidden and replaced by its effect.
  await page.waitForSelector('.cm-md-h1');
  assert.equal(await page.textContent('.cm-md-h1'), 'Heading one');
  assert.equal(await page.textContent('.cm-md-strong'), 'bold');
  await page.waitForSelector('.cm-md-math-inline .katex');
  await page.waitForSelector('.cm-md-mermaid svg', { timeout: 15000 });
  await page.screenshot({ path: join(shots, `markdown-hybrid-${name}.png`) });
  // The img tag becomes an image widget; its handler never runs.
  await page.waitForSelector('.cm-md-image img', { state: 'attached' });
  assert.equal(await page.textContent('.cm-md-image-error'), '图片无法读取：图片');
  assert.equal(await page.evaluate(() => window.__md_pwned), undefined);
  assert.equal(await page.$$eval('.cm-content img[onerror]', (images) => images.length), 0);

  // On the cursor line the raw text shows.
  await page.click('.cm-md-h1');
  assert.equal((await line_texts(page))[0], '# Heading one');

  await blur_editor(page);
  await page.click('.cm-md-task-checkbox');
  assert.match(await editor_doc(page), /- \[x\] open task/);

  await page.click('.segmented button:has-text("源码")');
  await page.waitForFunction(() => !document.querySelector('.cm-md-h1'));
  assert.equal((await line_texts(page))[0], '# Heading one');
  await page.screenshot({ path: join(shots, `markdown-source-${name}.png`) });
  await page.click('.segmented button:has-text("阅读")');
}

export const tests = [
  {
    name: 'Markdown (browser): welcome text, hybrid and source views, a draft saved 600 ms after typing, export and print',
    preview_only: true,
    async run({ base, new_page, shots }) {
      const page = await open_page(new_page, base);
      await page.waitForSelector('.cm-md-h1');
      assert.equal(await page.textContent('.cm-md-h1'), '欢迎使用 Markdown');
      // The welcome text is no draft until it is edited.
      assert.equal(await page.evaluate(() => localStorage.getItem('pelda.markdown.preview-drafts')), null);

      await check_hybrid_view(page, shots, 'preview');
      await page.waitForFunction(() => (localStorage.getItem('pelda.markdown.preview-drafts') || '').includes('open task'));
      const [draft] = JSON.parse(await page.evaluate(() => localStorage.getItem('pelda.markdown.preview-drafts')));
      assert.match(draft.record_id, /^[0-9a-f]{32}$/);
      assert.equal(draft.data.body, await editor_doc(page));
      assert.equal(await page.textContent('.md-save-status'), '草稿已保存在此浏览器');
      assert.equal(await page.textContent('.md-list .is-open .md-entry'), '无标题');

      await page.fill('.md-title', 'a/b: 笔记');
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:has-text("HTML")')]);
      assert.equal(download.suggestedFilename(), 'a-b- 笔记.html');
      const html = await downloaded(download);
      assert.doesNotMatch(html, /<script|onerror/i);
      assert.match(html, /<math/);
      await page.screenshot({ path: join(shots, 'markdown-export-preview.png') });

      // The exported file, opened on its own: the formula is laid out by the browser.
      const view = await new_page();
      await view.setContent(html);
      const width = await view.$eval('.math-inline math', (math) => math.getBoundingClientRect().width);
      assert.ok(width > 5, `the formula has no width (${width})`);

      // Switching drafts writes the first one at once and brings its text back.
      const first_text = await editor_doc(page);
      await page.click('button:has-text("+ 新建")');
      await page.waitForFunction(() => document.querySelector('.md-title')?.value === '新文档');
      assert.equal(await editor_doc(page), '');
      await page.click('.md-entry:has-text("a/b: 笔记")');
      await page.waitForFunction(() => document.querySelector('.md-title')?.value === 'a/b: 笔记');
      assert.equal(await editor_doc(page), first_text);

      // The same document in a dark theme, opened again from the stored drafts.
      await page.evaluate(() => localStorage.setItem('pelda.theme', 'graphite'));
      await page.reload();
      await page.click('.md-entry:has-text("a/b: 笔记")');
      await page.waitForSelector('.cm-md-h1');
      await page.waitForSelector('.cm-md-mermaid svg', { timeout: 15000 });
      await page.screenshot({ path: join(shots, 'markdown-hybrid-preview-graphite.png') });

      await page.evaluate(() => {
        window.print = () => undefined;
      });
      await page.click('button:has-text("打印 / PDF")');
      await page.waitForSelector('iframe[data-markdown-print-frame]', { state: 'attached' });
    },
  },
  {
    name: 'Markdown (desktop): open a file, save it, see an outside change, export HTML',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const answer = dialogs(base);
      const folder = mkdtempSync(join(tmpdir(), 'pelda-md-'));
      try {
        const file = join(folder, 'notes.md');
        writeFileSync(file, '# Notes\n\nfirst\n');
        const page = await open_page(new_page, base);

        await answer([file]);
        await page.click('.md-actions button:has-text("打开")');
        await page.waitForFunction(() => document.querySelector('.md-status')?.textContent.includes('notes.md'));
        assert.equal(await page.inputValue('.md-title'), 'notes');
        assert.equal(await editor_doc(page), '# Notes\n\nfirst\n');

        await check_hybrid_view(page, shots, 'desktop');
        assert.equal(await page.textContent('.md-save-status'), '有未保存的更改');
        await page.keyboard.press('Control+S');
        await page.waitForFunction(() => document.querySelector('.md-save-status')?.textContent === '已保存到文件');
        assert.equal(readFileSync(file, 'utf8'), await editor_doc(page));

        // Another program changes the file: the bar shows within the watch's 4 s, and Save is refused.
        writeFileSync(file, 'changed elsewhere\n');
        await page.waitForSelector('.md-conflict', { timeout: 6000 });
        await page.screenshot({ path: join(shots, 'markdown-conflict.png') });
        await page.click('.cm-content');
        await page.keyboard.press('Control+End');
        await page.keyboard.insertText('more');
        await page.keyboard.press('Control+S');
        await page.waitForFunction(() => document.querySelector('.md-save-status')?.textContent === '有未保存的更改');
        assert.equal(readFileSync(file, 'utf8'), 'changed elsewhere\n');
        await page.click('.md-conflict button:has-text("覆盖磁盘文件")');
        await page.waitForFunction(() => document.querySelector('.md-save-status')?.textContent === '已保存到文件');
        assert.match(readFileSync(file, 'utf8'), /more$/);
        await page.waitForSelector('.md-conflict', { state: 'detached' });

        const target = join(folder, 'notes.html');
        await answer(target);
        await page.click('button:has-text("HTML")');
        await page.waitForFunction(() => !document.querySelector('.markdown-shell[data-busy]'));
        const html = readFileSync(target, 'utf8');
        assert.match(html, /<title>notes<\/title>/);
        assert.doesNotMatch(html, /<script|onerror/i);
        assert.match(html, /<math/);
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
    },
  },
];

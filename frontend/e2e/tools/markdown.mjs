// The Markdown page: the hybrid view, drafts in the browser, and against the real program files
// picked through the scripted dialogs, saving and saving as with images, drafts on disk, the conflict
// watch and the HTML export.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { queue_dialogs } from '../dialogs.mjs';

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

// Nothing outside the page's own server is fetched: images on the web stay out. The blocked
// addresses are kept in `page.blocked`.
async function open_page(new_page, base) {
  const page = await new_page();
  const origin = new URL(base).origin;
  page.blocked = [];
  await page.route(
    (url) => /^https?:$/.test(url.protocol) && url.origin !== origin,
    (route) => {
      page.blocked.push(route.request().url());
      return route.abort();
    },
  );
  await page.goto(`${base}?tool=markdown`);
  await page.waitForSelector('.markdown-shell .cm-content');
  return page;
}

// Stands in for a web server: it only counts what reaches it.
async function counting_server() {
  const server = createServer((request, response) => {
    server.hits += 1;
    response.writeHead(404).end();
  });
  server.hits = 0;
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return server;
}

const saved_to_file = (page) =>
  page.waitForFunction(() => document.querySelector('.md-save-status')?.textContent === '已保存到文件');

// The back end's drafts folder in the program's application folder (tests/e2e/pages/run.mjs).
const drafts_dir = () => join(dirname(process.env.TMPDIR ?? ''), 'data', 'com.peldatrova.app', 'markdown-drafts');

function draft_holding(marker) {
  const folder = drafts_dir();
  if (!existsSync(folder)) return null;
  for (const name of readdirSync(folder).filter((entry) => /^[0-9a-f]{32}\.md$/.test(entry))) {
    const body = readFileSync(join(folder, name), 'utf8');
    if (body.includes(marker)) return { id: name.slice(0, 32), body };
  }
  return null;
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
      // The last edit (the checkbox) reaches the stored draft too: saves run in order, 600 ms after the last change.
      await page.waitForFunction(() => {
        const [stored] = JSON.parse(localStorage.getItem('pelda.markdown.preview-drafts') || '[null]');
        return stored?.data.body === document.querySelector('.cm-content').cmTile.root.view.state.doc.toString();
      });
      const [draft] = JSON.parse(await page.evaluate(() => localStorage.getItem('pelda.markdown.preview-drafts')));
      assert.match(draft.record_id, /^[0-9a-f]{32}$/);
      assert.ok(draft.data.body.includes('open task'));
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
    // The syntax tree of a long text covers the part around the view only: wherever the view
    // goes, emphasis from the tree must show there.
    name: 'Markdown (browser): a long document shows emphasis wherever the view goes',
    preview_only: true,
    async run({ base, new_page }) {
      const page = await open_page(new_page, base);
      const blocks = Array.from({ length: 3000 }, (_, i) => (i % 10 === 0 ? `## Part ${i}` : `Text ${i} with **bold ${i}** words and more words to fill the line.`));
      await page.evaluate((text) => {
        const view = document.querySelector('.cm-content').cmTile.root.view;
        view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
      }, blocks.join('\n\n'));
      const strong = (n) => page.waitForFunction((label) => [...document.querySelectorAll('.cm-md-strong')].some((el) => el.textContent === label), `bold ${n}`);
      const go = (where) =>
        page.evaluate((at) => {
          const view = document.querySelector('.cm-content').cmTile.root.view;
          const pos = at === 'end' ? view.state.doc.length : at === 'middle' ? Math.floor(view.state.doc.length / 2) : 0;
          view.dispatch({ selection: { anchor: pos }, scrollIntoView: true });
        }, where);
      await strong(1);
      await go('end');
      await strong(2998);
      await go('middle');
      await page.waitForFunction(() => [...document.querySelectorAll('.cm-md-strong')].some((el) => Math.abs(Number(el.textContent.slice(5)) - 1500) < 60));
      await go('start');
      await strong(1);
    },
  },
  {
    name: 'Markdown (desktop): open a file, save it, see an outside change, export HTML',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const answer = (answers) => queue_dialogs(base, answers);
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
  {
    name: 'Markdown (desktop): a draft on disk 600 ms after the last key, save as with an image, web images blocked, dark theme',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const answer = (answers) => queue_dialogs(base, answers);
      const folder = mkdtempSync(join(tmpdir(), 'pelda-md-'));
      const web = await counting_server();
      try {
        const page = await open_page(new_page, base);
        await page.evaluate(() => localStorage.setItem('pelda.theme', 'graphite'));
        await page.reload();
        await page.waitForSelector('.markdown-shell .cm-content');

        // The draft is written once typing stopped for 600 ms: a second key restarts the wait.
        await page.click('button:has-text("+ 新建")');
        await page.waitForFunction(() => document.querySelector('.md-title')?.value === '新文档');
        const marker = `autosave-${Date.now()}`;
        await page.click('.cm-content');
        await page.keyboard.insertText(marker);
        assert.equal(draft_holding(marker), null, 'the draft was written at once');
        await page.waitForTimeout(400);
        assert.equal(draft_holding(marker), null, 'the draft was written before 600 ms of quiet');
        const last_key = Date.now();
        await page.keyboard.insertText('!');
        let draft = null;
        while (!(draft = draft_holding(`${marker}!`)) && Date.now() - last_key < 5000) await new Promise((done) => setTimeout(done, 25));
        const waited = Date.now() - last_key;
        assert.ok(draft, 'the draft never reached the disk');
        assert.ok(waited >= 590, `the draft was written ${waited} ms after the last key`);
        assert.equal(draft.body, await editor_doc(page));
        assert.equal(readFileSync(join(drafts_dir(), `${draft.id}.title`), 'utf8'), '新文档');

        // A file with an image in its asset folder and one on the web.
        const picture = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
        const web_image = `http://127.0.0.1:${web.address().port}/img.png`;
        const file = join(folder, 'a.md');
        mkdirSync(join(folder, 'a.assets'));
        writeFileSync(join(folder, 'a.assets', 'shot.png'), picture);
        const text = ['# Pictures', '', 'Some **bold** text and $x^2$ inline.', '', '![shot](a.assets/shot.png)', '', `![web](${web_image})`, '', '- [ ] open task', ''].join('\n');
        writeFileSync(file, text);
        await answer([file]);
        await page.click('.md-actions button:has-text("打开")');
        await page.waitForFunction(() => document.querySelector('.md-status')?.textContent.includes('a.md'));

        // The web image is asked for as written, never reaches a server, and shows as unreadable.
        const failed = page.locator('.cm-md-image-error', { hasText: '图片无法读取：web' });
        await failed.waitFor();
        assert.equal(await failed.getAttribute('title'), web_image);
        assert.ok(await page.$(`.cm-md-image img[src="${web_image}"]`), 'the web image is not used as written');
        assert.ok(page.blocked.includes(web_image), `the web image was not asked for (${page.blocked.join(', ')})`);
        // The relative image goes through the shell's asset address, beside the open file.
        const asset = (path) => `asset://localhost/${encodeURIComponent(path)}`;
        const shot_src = () => page.getAttribute('.cm-md-image img[alt="shot"]', 'src');
        assert.equal(await shot_src(), asset(join(folder, 'a.assets', 'shot.png')));
        await page.waitForSelector('.cm-md-math-inline .katex');
        await page.screenshot({ path: join(shots, 'markdown-hybrid-desktop-graphite.png') });
        await page.click('.segmented button:has-text("源码")');
        await page.waitForFunction(() => !document.querySelector('.cm-md-h1'));
        await page.screenshot({ path: join(shots, 'markdown-source-desktop-graphite.png') });
        await page.click('.segmented button:has-text("阅读")');

        // Save as into another folder: the image is copied beside the new file and the link follows.
        mkdirSync(join(folder, 'out'));
        const target = join(folder, 'out', 'b.md');
        await answer(target);
        await page.click('.md-actions button:has-text("另存为")');
        await page.waitForFunction(() => document.querySelector('.md-status')?.textContent.includes('b.md'));
        await saved_to_file(page);
        const rewritten = text.replace('](a.assets/shot.png)', '](b.assets/shot.png)');
        assert.equal(readFileSync(target, 'utf8'), rewritten);
        assert.equal(await editor_doc(page), rewritten);
        assert.deepEqual(readFileSync(join(folder, 'out', 'b.assets', 'shot.png')), picture);
        assert.deepEqual(readFileSync(join(folder, 'a.assets', 'shot.png')), picture, 'the original image was not kept');
        assert.equal(readFileSync(file, 'utf8'), text);
        assert.equal(await page.inputValue('.md-title'), 'b');
        assert.equal(await shot_src(), asset(join(folder, 'out', 'b.assets', 'shot.png')));

        const exported = join(folder, 'out', 'b.html');
        await answer(exported);
        await page.click('button:has-text("HTML")');
        await page.waitForFunction(() => !document.querySelector('.markdown-shell[data-busy]'));
        assert.match(readFileSync(exported, 'utf8'), /src="b\.assets\/shot\.png"/);
        await page.screenshot({ path: join(shots, 'markdown-export-desktop-graphite.png') });

        writeFileSync(target, 'changed elsewhere\n');
        await page.waitForSelector('.md-conflict', { timeout: 6000 });
        await page.screenshot({ path: join(shots, 'markdown-conflict-graphite.png') });
        assert.equal(web.hits, 0, 'the page reached the web server');
      } finally {
        await new Promise((done) => web.close(done));
        rmSync(folder, { recursive: true, force: true });
      }
    },
  },
];

// Text contrast of every theme as this platform paints it: the desktop build answers the opaque
// glass mode ("win10"), where no scene picture lies behind the text. Measured from computed styles.
import assert from 'node:assert/strict';

const THEMES = ['silver', 'graphite', 'vermilion', 'seaglass', 'coral', 'clear', 'landscape', 'ocean', 'forest', 'snow'];

// Runs in the page: every visible text's colour against the colours painted behind it.
function measure([where, root]) {
  const parse = (text) => {
    let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
    if (m) return [Number(m[1]) / 255, Number(m[2]) / 255, Number(m[3]) / 255, m[4] === undefined ? 1 : Number(m[4])];
    m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(text);
    if (m) return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
    throw new Error(`unknown colour ${text}`);
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const luminance = (c) => {
    const f = (v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  // The colour behind an element: its own and its ancestors' fills, composed from the page down.
  const backdrop = (element) => {
    const layers = [];
    for (let node = element; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.backgroundImage !== 'none' && !node.classList.contains('theme-preview-side')) return null;
      const fill = parse(style.backgroundColor);
      if (fill[3] > 0) layers.push(fill);
      if (fill[3] >= 1) break;
    }
    let colour = [1, 1, 1, 1];
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const failures = [];
  const walker = document.createTreeWalker(root || document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const element = text.parentElement;
    if (!element || seen.has(element) || !text.textContent.trim()) continue;
    seen.add(element);
    // Disabled controls are exempt; hidden text is not painted.
    if (element.closest('[disabled], [aria-disabled="true"], [aria-hidden="true"], svg')) continue;
    const style = getComputedStyle(element);
    const box = element.getBoundingClientRect();
    if (style.visibility !== 'visible' || box.width === 0 || box.height === 0) continue;
    let opacity = 1;
    for (let node = element; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
    if (opacity === 0) continue;
    const behind = backdrop(element);
    if (!behind) continue;
    const ink = parse(style.color);
    const fg = over([ink[0], ink[1], ink[2], ink[3] * opacity], behind);
    const [hi, lo] = [luminance(fg), luminance(behind)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    if (ratio < (large ? 3 : 4.5)) {
      failures.push(`${where}: "${text.textContent.trim().slice(0, 24)}" (${element.className || element.tagName.toLowerCase()}) ${ratio.toFixed(2)}:1`);
    }
  }
  return failures;
}

async function open_as_here(new_page, url, theme, ready) {
  const page = await new_page();
  await page.goto(url);
  await page.evaluate((id) => localStorage.setItem('pelda.theme', id), theme);
  await page.reload();
  await page.waitForSelector(ready);
  // What the desktop build's window_glass_mode answers here.
  await page.evaluate(() => document.documentElement.setAttribute('data-glass-mode', 'win10'));
  await page.mouse.move(0, 0);
  return page;
}

// Measures with the pointer on each control in turn as well, so hover colours count too.
async function measure_with_hover(page, where, hoverable, tried) {
  const failures = await page.evaluate(measure, [where, null]);
  for (const handle of await page.$$(hoverable)) {
    if (!(await handle.isVisible()) || (await handle.isDisabled().catch(() => false))) continue;
    // One control of each kind and state is enough, in all the views of a theme.
    const kind = await handle.evaluate((el) => [el.className, el.getAttribute('aria-current'), el.getAttribute('aria-pressed'), el.getAttribute('aria-selected')].join('|'));
    if (tried.has(kind)) continue;
    tried.add(kind);
    await handle.hover();
    failures.push(...(await page.evaluate(measure, [`${where} (hover)`, handle])));
  }
  await page.mouse.move(0, 0);
  return failures;
}

export const contrast_tests = [
  {
    name: 'every theme keeps its text at WCAG AA contrast here, hovered controls included',
    // The palette does not depend on the back end; the run against the real program has its time limit.
    preview_only: true,
    async run({ base, new_page }) {
      const failures = [];
      for (const theme of THEMES) {
        const tried = new Set();
        const home = await open_as_here(new_page, base, theme, '.home-shell');
        for (const view of ['工具中心', '最近使用', '设置']) {
          await home.click(`nav .nav-button:has-text("${view}")`);
          failures.push(...(await measure_with_hover(home, `${theme} ${view}`, '.home-sidebar button, .tool-tile, .button, .text-button, .account-button', tried)));
        }
        // The picker's thumbnails show the theme as it looks here: no scene picture in the side strip.
        const scenes = await home.$$eval('.theme-preview-side', (strips) => strips.filter((s) => getComputedStyle(s).backgroundImage !== 'none').length);
        if (scenes) failures.push(`${theme}: ${scenes} theme thumbnails show a scene picture`);
        await home.click('button[aria-label="选择主题"]');
        failures.push(...(await home.evaluate(measure, [`${theme} theme popover`, null])));
        await home.close();

        const json = await open_as_here(new_page, `${base}?tool=json`, theme, '.cm-content');
        failures.push(...(await measure_with_hover(json, `${theme} JSON`, '.tool-button, .segmented button', tried)));
        await json.close();

        const developer = await open_as_here(new_page, `${base}?tool=developer`, theme, '.developer-shell');
        for (const tab of ['jwt', 'encoding', 'timestamp', 'hash', 'uuid']) {
          await developer.click(`[data-tab="${tab}"]`);
          if (tab === 'hash') await developer.fill('textarea[aria-label="Hash 输入"]', 'abc');
          if (tab === 'timestamp') await developer.fill('input[aria-label="时间戳输入"]', 'abc');
          failures.push(...(await measure_with_hover(developer, `${theme} developer ${tab}`, '.developer-sidebar button, .button, .segmented button', tried)));
        }
        await developer.close();
      }
      // One line per text and colour pair, however many views show it.
      const unique = new Map();
      for (const failure of failures) {
        const [where, what] = failure.split(/: (?=")/);
        const key = `${where.split(' ')[0]}${where.endsWith('(hover)') ? ' (hover)' : ''} ${what}`;
        if (!unique.has(key)) unique.set(key, failure);
      }
      if (unique.size) console.log([...unique.values()].join('\n'));
      assert.equal(unique.size, 0, `${unique.size} texts below AA contrast`);
    },
  },
];

// The JSON tool as a user meets it, in headless Chromium on the built pages (frontend/dist):
// paste a large document, type in it, switch to YAML and Format it. Prints how long the paste takes
// to reach the screen, how long a keystroke takes, how long the check and Format take, the longest
// task the window had to wait for in each step, and the page's script heap.

const LONG_TASK_MS = 200;

async function heap_mb(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1024 / 1024;
}

// Long tasks since the last call, in milliseconds.
async function long_tasks(page) {
  return page.evaluate(() => window.__long_tasks.splice(0).map((d) => Math.round(d)));
}

// After a change the live check waits for a pause; a build that keeps the old verdict on screen
// meanwhile must not count as checked before it ran.
async function wait_checked(page, timeout) {
  await page.waitForTimeout(300);
  await page.waitForFunction(() => document.querySelector('.validity.is-valid'), null, { timeout, polling: 50 });
}

/** Milliseconds from the key press until the frame after it. */
export async function keystroke_to_paint(page, key) {
  await page.evaluate(() => {
    window.__painted = new Promise((resolve) => {
      addEventListener(
        'keydown',
        () => {
          const start = performance.now();
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
        },
        { once: true, capture: true },
      );
    });
  });
  await page.keyboard.type(key);
  return page.evaluate(() => window.__painted);
}

export async function typing_scenario(context, base, doc, keystrokes = 7, log = () => undefined) {
  const page = await context.newPage();
  page.on('crash', () => log('page crashed'));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.addInitScript(() => {
    window.__long_tasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__long_tasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(`${base}?tool=json`);
  await page.waitForSelector('.cm-content');
  const heap_before = await heap_mb(cdp);
  log('pasting');

  // A paste over the whole text: the editor gets the paste event a user's Ctrl+V makes, with the
  // text on its clipboard data (headless Chromium has no system clipboard to paste from). The text
  // reaches the page first: carrying 10 MB over the automation protocol is the harness's time.
  await page.evaluate((text) => {
    window.__pasted_length = text.replace(/\r\n?/g, '\n').length;
    window.__pasted = new DataTransfer();
    window.__pasted.setData('text/plain', text);
  }, doc);
  await page.click('.cm-content');
  await page.keyboard.press('Control+A');
  await page.waitForTimeout(200);
  await long_tasks(page);
  const paste_start = Date.now();
  // From the paste event until the first frame that shows the pasted text.
  const paste_ms = await page.evaluate(() => {
    const content = document.querySelector('.cm-content');
    const view = content.cmTile.root.view;
    const length = window.__pasted_length;
    const data = window.__pasted;
    delete window.__pasted;
    const start = performance.now();
    content.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    return new Promise((resolve) => {
      const frame = () => {
        if (view.state.doc.length === length) setTimeout(() => resolve(performance.now() - start), 0);
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  });
  const pasted_tasks = await long_tasks(page);
  await wait_checked(page, 300000);
  const check_ms = Date.now() - paste_start;
  const check_tasks = await long_tasks(page);
  const paste_tasks = [...pasted_tasks, ...check_tasks];
  log(`checked in ${check_ms} ms; typing`);

  // Keystrokes inside the document, at a brisk typing pace: from the key press until the frame after it.
  await page.click('.cm-content');
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('ArrowRight');
  const latencies = [];
  for (let i = 0; i < keystrokes; i += 1) {
    latencies.push(await keystroke_to_paint(page, ' '));
    await page.waitForTimeout(120);
  }
  await wait_checked(page, 300000);
  const typing_tasks = await long_tasks(page);

  log('YAML');
  await page.click('[role="tab"]:has-text("YAML")');
  await wait_checked(page, 300000);
  await long_tasks(page);
  log('formatting');
  const format_start = Date.now();
  await page.click('button[title="格式化"]');
  await page.waitForFunction(() => document.querySelector('.toast')?.textContent === '已格式化', null, { timeout: 600000, polling: 100 });
  const format_ms = Date.now() - format_start;
  const format_tasks = await long_tasks(page);
  const yaml_length = await page.evaluate(() => document.querySelectorAll('.cm-line').length);
  const heap_after = await heap_mb(cdp);
  await page.close();

  const sorted = [...latencies].sort((a, b) => a - b);
  const over = (tasks) => tasks.filter((d) => d > LONG_TASK_MS);
  const longest = (tasks) => Math.max(0, ...tasks);
  return {
    paste_ms,
    check_ms,
    keystroke_median_ms: sorted[Math.floor(sorted.length / 2)],
    keystroke_max_ms: sorted[sorted.length - 1],
    format_ms,
    longest_task_ms: Math.max(0, ...paste_tasks, ...typing_tasks, ...format_tasks),
    longest_tasks_ms: { paste: longest(pasted_tasks), check: longest(check_tasks), typing: longest(typing_tasks), format: longest(format_tasks) },
    tasks_over_limit: { paste: over(paste_tasks).length, typing: over(typing_tasks).length, format: over(format_tasks).length },
    heap_before_mb: heap_before,
    heap_after_mb: heap_after,
    yaml_lines_shown: yaml_length,
  };
}

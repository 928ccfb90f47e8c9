// Account, message-centre, sign-in, feedback and crash-report pages in the browser.
//
// The preview_only tests run against dist/ without a back end. The desktop_only tests run only
// with PELDA_E2E_BASE_URL and PELDA_AUTOMATION_TOKEN (the `main` token) and need the real
// application, started once for the whole run, fresh, like this:
//
//   - `--automation <file>`; PELDA_DB_PATH and XDG_DATA_HOME pointing into an empty temporary
//     folder, so that nobody is signed in and no session token is stored; a Secret Service for the
//     token (gnome-keyring unlocked in a dbus-run-session), or the test build's credential store.
//   - Before start, `<XDG_DATA_HOME>/com.peldatrova.app/crash-report.json` planted with
//       {"kind":"crash","at":"2026-12-14T09:30:00Z","reason":"e2e planted crash",
//        "location":"src/app/e2e.cpp:1","app_version":"0.4.10","platform":"linux"}
//   - The cloud base address set to a fake cloud service on 127.0.0.1, fresh for the run, that
//     answers (JSON bodies, status 200 unless said otherwise):
//       POST /accounts/send_code  {"phone":"13800138000"} -> {"sent":true,"retry_after":60}
//                                 {"phone":"13900139000"} -> 429 {"detail":{"retry_after":37}}
//                                 {"phone":"13700137000"} -> 503 {}
//       POST /accounts/verify     {"phone":"13800138000","code":"123456"}
//                                   -> {"token":"e2e-token","user_id":4242}; anything else -> 401 {}
//       POST /accounts/review-login  -> 401 {} for every address and password
//       GET  /accounts/me         with "Bearer e2e-token" -> {"user_id":4242}; otherwise 401 {}
//       GET  /accounts/config     -> {"config":{"installed_tools":["markdown","api"],
//                                     "preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}}}
//       PUT  /accounts/config     -> {}
//       POST /accounts/logout     -> {}
//       GET  /messages?limit=25&offset=N  for user 4242: 30 messages with ids 1..30, newest (30)
//            first, all unread at start, each {"id":n,"kind":"announcement","title":"E2E message n",
//            "body":"Body of message n","published_at":"2026-12-0XT10:00:00Z","read":false};
//            the page is {"items":<the 25 from N>,"total":30,"unread":<unread now>,"latest_id":30,
//            "snapshot_at":"2026-12-15T08:00:00Z"}
//       POST /messages/{id}/read  -> {} and marks that message read
//       POST /messages/read-all   {"through_id":t,"through_time":s} -> {} and marks ids <= t read
//       POST /feedback            -> {}; 500 {} when "message" is exactly "e2e: please fail"
//
// The desktop tests run in this order and build on each other (sign-in, then messages, then
// feedback, then sign-out); the crash report test runs before every other test of the run.
import assert from 'node:assert/strict';
import { join } from 'node:path';

const PLANTED_REASON = 'e2e planted crash';

async function open(new_page, url, ready) {
  const page = await new_page();
  await page.goto(url);
  await page.waitForSelector(ready);
  return page;
}

const dialog = (page) => page.locator('[role="dialog"]');
const send_button = (page) => page.locator('.sign-in-send');
const phone_submit = (page) => page.locator('.sign-in-submit');

async function type_phone(page, phone) {
  await page.fill('input[aria-label="手机号"]', phone);
}

async function send_code_for(page, phone) {
  await type_phone(page, phone);
  await send_button(page).click();
  await page.waitForFunction(() => document.querySelector('.sign-in-send')?.textContent !== '发送中...');
}

async function alert_text(page) {
  return page.locator('[role="dialog"] [role="alert"]').textContent();
}

async function countdown(page) {
  const label = await send_button(page).textContent();
  const match = /^(\d+)s$/.exec(label ?? '');
  assert.ok(match, `send button reads ${label}`);
  return Number(match[1]);
}

async function open_settings(page) {
  await page.click('nav .nav-button:has-text("设置")');
  await page.waitForSelector('[data-section="account"]');
}

async function badge(page) {
  const node = page.locator('.message-button .message-badge');
  return (await node.count()) ? node.textContent() : '';
}

const planted_ring = (message) =>
  JSON.stringify([{ at: '2026-12-15T09:00:00.000Z', type: 'error', message }]);

async function plant_ring(page, message) {
  await page.evaluate((text) => localStorage.setItem('pelda.diagnostics.events', text), planted_ring(message));
  await page.reload();
}

export const crash_report_tests = [
  {
    name: 'a crash report planted before start is shown, sent and cleared',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const page = await open(new_page, base, '.home-shell');
      await page.waitForSelector('[role="dialog"] h2:has-text("应用发生严重错误")');
      const payload = JSON.parse(await page.textContent('.report-json'));
      assert.equal(payload.crash_report.reason, PLANTED_REASON);
      assert.equal(typeof payload.user_agent, 'string');
      assert.ok(Array.isArray(payload.events));
      await page.screenshot({ path: join(shots, 'crash-report-zh-CN.png') });
      await page.click('button:has-text("发送崩溃报告")');
      await dialog(page).waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('pelda.diagnostics.events')), null);
      await page.reload();
      await page.waitForSelector('.home-shell');
      // The check runs on the first frame; give its answer time to arrive.
      await page.waitForTimeout(1000);
      assert.equal(await dialog(page).count(), 0);
    },
  },
];

export const account_tests = [
  {
    name: 'sign-in screen in the browser: number rules, errors of a missing back end, keyboard',
    preview_only: true,
    async run({ base, new_page, shots }) {
      const page = await open(new_page, base, '.home-shell');
      await page.click('.account-button:has-text("登录")');
      await page.waitForSelector('.sign-in-panel');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '手机号');
      await type_phone(page, '+86 138-0013-8000');
      assert.equal(await page.inputValue('input[aria-label="手机号"]'), '86138001380');
      assert.equal(await send_button(page).isDisabled(), true);
      await type_phone(page, '12800138000');
      assert.equal(await send_button(page).isDisabled(), true);
      await send_code_for(page, '13800138000');
      assert.equal(await alert_text(page), '请求失败，请检查网络后重试');
      assert.equal(await send_button(page).textContent(), '发送验证码');
      await page.fill('input[aria-label="验证码"]', '12345');
      assert.equal(await phone_submit(page).isDisabled(), true);
      await page.screenshot({ path: join(shots, 'sign-in-zh-CN.png') });
      // Tab stays inside the dialog.
      for (let i = 0; i < 8; i += 1) await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.sign-in-panel')), true);
      await page.click('[role="tab"]:has-text("邮箱密码")');
      assert.equal(await page.textContent('.sign-in-panel h2'), '邮箱登录');
      await page.fill('input[aria-label="邮箱"]', ' dev@example.com ');
      await page.fill('input[aria-label="密码"]', 'secret');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[role="dialog"] [role="alert"]');
      assert.equal(await alert_text(page), '登录失败，请检查网络后重试');
      await page.keyboard.press('Escape');
      await dialog(page).waitFor({ state: 'detached' });
      // A guest's message button asks to sign in.
      await page.click('.message-button');
      await page.waitForSelector('.sign-in-panel');
      await page.keyboard.press('Escape');
      await page.evaluate(() => localStorage.setItem('pelda.language', 'en-US'));
      await page.reload();
      await page.click('.account-button');
      await page.waitForSelector('.sign-in-panel');
      assert.equal(await page.getAttribute('input[aria-label="Phone number (+86)"]', 'placeholder'), 'Phone number (+86)');
      await page.screenshot({ path: join(shots, 'sign-in-en-US.png') });
    },
  },
  {
    name: 'feedback in the browser: redacted diagnostics are shown, sending needs the desktop',
    preview_only: true,
    async run({ base, new_page, shots }) {
      const page = await open(new_page, base, '.home-shell');
      await plant_ring(page, 'fetch failed: authorization: Bearer e2e-secret-token');
      await page.waitForSelector('.home-shell');
      await open_settings(page);
      assert.equal(await page.textContent('[data-section="account"] .settings-row-title'), '本地使用');
      await page.click('[data-section="help"] button:has-text("反馈问题")');
      await page.waitForSelector('.report-panel');
      assert.equal(await page.locator('button:has-text("提交反馈")').isDisabled(), true);
      await page.fill('textarea', '   ');
      assert.equal(await page.locator('button:has-text("提交反馈")').isDisabled(), true);
      await page.fill('textarea', 'The editor went blank');
      await page.click('summary:has-text("查看将附加的信息")');
      const json = await page.textContent('.report-json');
      assert.ok(json.includes('Bearer [redacted]') && !json.includes('e2e-secret-token'), json);
      await page.screenshot({ path: join(shots, 'feedback-zh-CN.png') });
      await page.click('button:has-text("提交反馈")');
      await page.waitForSelector('.report-error');
      assert.equal(await page.textContent('.report-error'), '请在桌面端提交反馈');
      assert.equal(await page.inputValue('textarea'), 'The editor went blank');
      await page.uncheck('input[type="checkbox"]');
      assert.equal(await page.locator('.report-json').count(), 0);
      await page.click('button:has-text("取消")');
      assert.equal(await dialog(page).count(), 0);
    },
  },
  {
    name: 'sign-in screen: code countdown and the errors of the service, mapped',
    desktop_only: true,
    async run({ base, new_page }) {
      const page = await open(new_page, base, '.home-shell');
      await page.waitForSelector('.account-button:has-text("登录"):not([disabled])');
      await page.click('.account-button');
      await page.waitForSelector('.sign-in-panel');
      await send_code_for(page, '13700137000');
      assert.equal(await alert_text(page), '短信服务尚未就绪，请稍后重试');
      assert.equal(await send_button(page).textContent(), '发送验证码');
      await send_code_for(page, '13900139000');
      assert.equal(await alert_text(page), '发送太频繁，请稍后再试');
      const refused = await countdown(page);
      assert.ok(refused <= 37 && refused >= 35, String(refused));
      assert.equal(await send_button(page).isDisabled(), true);
      // A fresh dialog starts without the countdown.
      await page.keyboard.press('Escape');
      await page.click('.account-button');
      await page.waitForSelector('.sign-in-panel');
      await page.click('[role="tab"]:has-text("邮箱密码")');
      await page.fill('input[aria-label="邮箱"]', 'e2e@example.com');
      await page.fill('input[aria-label="密码"]', 'wrong');
      await page.click('.sign-in-submit');
      await page.waitForSelector('[role="dialog"] [role="alert"]');
      assert.equal(await alert_text(page), '账号或密码错误');
      await page.click('[role="tab"]:has-text("手机验证码")');
      await send_code_for(page, '13800138000');
      await page.waitForSelector('.sign-in-sent');
      const started = await countdown(page);
      assert.ok(started <= 60 && started >= 58, String(started));
      await page.waitForFunction((from) => {
        const match = /^(\d+)s$/.exec(document.querySelector('.sign-in-send')?.textContent ?? '');
        return match && Number(match[1]) < from;
      }, started);
      await page.fill('input[aria-label="验证码"]', '000000');
      await phone_submit(page).click();
      await page.waitForSelector('[role="dialog"] [role="alert"]');
      assert.equal(await alert_text(page), '验证码错误或已过期');
      await page.fill('input[aria-label="验证码"]', '123456');
      await page.press('input[aria-label="验证码"]', 'Enter');
      await dialog(page).waitFor({ state: 'detached' });
      await page.waitForSelector('.account-button:has-text("已登录")');
    },
  },
  {
    name: 'message centre: badge, paging by 25, marking one and all read',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const page = await open(new_page, base, '.home-shell');
      await page.waitForFunction(() => document.querySelector('.message-button .message-badge')?.textContent === '30');
      await page.click('.message-button');
      await page.waitForSelector('[data-message-id]');
      assert.equal(await page.textContent('.message-head p'), '30 条未读消息');
      assert.equal(await page.textContent('.message-footer > span'), '共 30 条消息');
      assert.equal(await page.locator('[data-message-id]').count(), 25);
      assert.equal(await page.getAttribute('[data-message-id] >> nth=0', 'data-message-id'), '30');
      await page.screenshot({ path: join(shots, 'messages-zh-CN.png') });
      await page.click('button[aria-label="下一页消息"]');
      await page.waitForFunction(() => document.querySelectorAll('[data-message-id]').length === 5);
      assert.equal(await page.textContent('.message-page-number'), '2');
      assert.equal(await page.locator('button[aria-label="下一页消息"]').isDisabled(), true);
      await page.click('button[aria-label="上一页消息"]');
      await page.waitForFunction(() => document.querySelectorAll('[data-message-id]').length === 25);
      await page.click('[data-message-id="30"] .message-entry-head');
      await page.waitForSelector('[data-message-id="30"]:not(.is-unread)');
      await page.waitForFunction(() => document.querySelector('.message-button .message-badge')?.textContent === '29');
      await page.click('button:has-text("全部已读")');
      await page.waitForFunction(() => !document.querySelector('.message-button .message-badge'));
      assert.equal(await page.locator('[data-message-id].is-unread').count(), 0);
      assert.equal(await page.locator('button:has-text("全部已读")').isDisabled(), true);
      await page.keyboard.press('Escape');
      assert.equal(await badge(page), '');
    },
  },
  {
    name: 'feedback with diagnostics: a refused send keeps the text, then it is received',
    desktop_only: true,
    async run({ base, new_page }) {
      const page = await open(new_page, base, '.home-shell');
      await plant_ring(page, 'GET /sync?token=e2e-secret&x=1 failed');
      await page.waitForSelector('.home-shell');
      await open_settings(page);
      await page.click('[data-section="help"] button:has-text("反馈问题")');
      await page.waitForSelector('.report-panel');
      await page.click('summary:has-text("查看将附加的信息")');
      const diagnostics = JSON.parse(await page.textContent('.report-json'));
      assert.equal(diagnostics.events.at(-1).message, 'GET /sync?token=[redacted]&x=1 failed');
      await page.fill('textarea', 'e2e: please fail');
      await page.click('button:has-text("提交反馈")');
      await page.waitForSelector('.report-error');
      assert.equal(await page.textContent('.report-error'), '提交失败，请稍后重试');
      assert.equal(await page.inputValue('textarea'), 'e2e: please fail');
      await page.fill('textarea', '  e2e feedback  ');
      await page.fill('input.report-input', ' e2e@example.com ');
      await page.click('button:has-text("提交反馈")');
      await page.waitForSelector('text=反馈已收到，谢谢');
      await page.click('.report-done button:has-text("关闭")');
      assert.equal(await dialog(page).count(), 0);
    },
  },
  {
    name: 'signing out returns the settings to local use',
    desktop_only: true,
    async run({ base, new_page }) {
      const page = await open(new_page, base, '.home-shell');
      await page.waitForSelector('.account-button:has-text("已登录"):not([disabled])');
      await open_settings(page);
      assert.equal(await page.textContent('[data-section="account"] .settings-row-title'), '配置同步已开启');
      await page.click('[data-section="account"] button:has-text("退出登录")');
      await page.waitForSelector('[data-section="account"] .settings-row-title:has-text("本地使用")');
      await page.waitForSelector('.account-button:has-text("登录")');
      await page.click('.message-button');
      await page.waitForSelector('.sign-in-panel');
    },
  },
];

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, Fails, install_fake_shell } from '../test-support/fake-shell';
import { LanguageProvider } from '../i18n/LanguageProvider';
import PhoneAuthScreen from './PhoneAuthScreen';
import { digits_only, is_valid_phone, map_review_error, map_sign_in_error } from './sign-in';

const shell = install_fake_shell('main');

describe('sign-in rules', () => {
  it.each([
    ['429 retry_after=37', '发送太频繁，请稍后再试'],
    ['send_code failed: 502 Bad Gateway', '短信暂时未能发出，请稍后重试'],
    ['send_code failed: 503 Service Unavailable', '短信服务尚未就绪，请稍后重试'],
    ['verify failed: 401 Unauthorized', '验证码错误或已过期'],
    ['verify failed: 429 Too Many Requests', '发送太频繁，请稍后再试'],
    ['error sending request for url (https://cloud/accounts/send_code)', '无法连接登录服务'],
    ['Failed to connect to cloud port 443', '无法连接登录服务'],
    ['send_code failed: 500 Internal Server Error', '请求失败，请检查网络后重试'],
    ['send_code needs the desktop application', '请求失败，请检查网络后重试'],
    // Digits that are no status: a port or a path in the URL, a column of a decoding error.
    ['error sending request for url (http://127.0.0.1:45021/accounts/send_code)', '无法连接登录服务'],
    ['error sending request for url (http://127.0.0.1:4290/x/503)', '无法连接登录服务'],
    ['error decoding response body: expected value at line 1 column 401', '请求失败，请检查网络后重试'],
    ['send_code failed: 599 <unknown status code>', '请求失败，请检查网络后重试'],
  ])('the code screen shows %j as %s', (text, message) => {
    expect(map_sign_in_error(text)).toBe(message);
  });

  it.each([
    ['review login failed: 401 Unauthorized', '账号或密码错误'],
    ['review login failed: 429 Too Many Requests', '尝试次数过多，请 15 分钟后重试'],
    ['error sending request for url (https://cloud/accounts/review-login)', '登录失败，请检查网络后重试'],
    ['error sending request for url (http://127.0.0.1:40124/accounts/review-login)', '登录失败，请检查网络后重试'],
  ])('the e-mail screen shows %j as %s', (text, message) => {
    expect(map_review_error(text)).toBe(message);
  });

  it.each([
    ['+86 138-0013-8000', '86138001380', false],
    ['12345678901', '12345678901', false],
    ['13800138000', '13800138000', true],
    ['19912345678', '19912345678', true],
    ['1380013800', '1380013800', false],
    ['138 0013 8000 9', '13800138000', true],
  ])('typing %j keeps %s, valid: %s', (typed, kept, valid) => {
    expect(digits_only(typed, 11)).toBe(kept);
    expect(is_valid_phone(kept)).toBe(valid);
  });
});

const done = vi.fn();
const close = vi.fn();

function mount() {
  render(
    <LanguageProvider>
      <PhoneAuthScreen onDone={done} onClose={close} />
    </LanguageProvider>,
  );
}

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const field = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const send_button = () => screen.getByRole('button', { name: /发送验证码|重新发送|发送中|^\d+s$/ }) as HTMLButtonElement;
const sign_in_button = () => screen.getAllByRole('button', { name: /^登录$|处理中…/ }).at(-1) as HTMLButtonElement;
const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });
const alert_text = () => screen.queryByRole('alert')?.textContent ?? null;

beforeEach(() => {
  localStorage.setItem('pelda.language', 'zh-CN');
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
  done.mockReset();
  close.mockReset();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('phone sign-in screen', () => {
  it('keeps the send button disabled for a number pasted with the country code', () => {
    mount();
    expect(document.activeElement).toBe(field('手机号'));
    type('手机号', '+86 138-0013-8000');
    expect(field('手机号').value).toBe('86138001380');
    expect(send_button().disabled).toBe(true);
  });

  it.each([
    [{ sent: true, retry_after: 90 }, '90s', '89s', true],
    [{ sent: true, retry_after: 0 }, '60s', '59s', true],
    [{ sent: false, retry_after: 30 }, '30s', '29s', false],
  ])('a send answered %j counts down from %s', async (answer, first, next, note) => {
    shell.answers.send_code = () => answer;
    mount();
    type('手机号', '13800138000');
    fireEvent.click(send_button());
    expect(send_button().textContent).toBe('发送中...');
    await flush();
    expect(shell.args_of('send_code')).toEqual([{ phone: '13800138000' }]);
    expect(send_button().textContent).toBe(first);
    expect(send_button().disabled).toBe(true);
    expect(!!screen.queryByText('验证码已发送，5 分钟内有效。')).toBe(note);
    await tick(1000);
    expect(send_button().textContent).toBe(next);
  });

  it('after the countdown offers to resend, and one send at a time', async () => {
    shell.answers.send_code = () => ({ sent: true, retry_after: 2 });
    mount();
    type('手机号', '13800138000');
    fireEvent.click(send_button());
    fireEvent.click(send_button());
    await flush();
    await tick(1000);
    expect(send_button().textContent).toBe('1s');
    await tick(1000);
    expect(send_button().textContent).toBe('重新发送');
    expect(send_button().disabled).toBe(false);
    expect(shell.args_of('send_code')).toHaveLength(1);
  });

  it.each([
    ['429 retry_after=37', '发送太频繁，请稍后再试', '37s'],
    ['send_code failed: 503 Service Unavailable', '短信服务尚未就绪，请稍后重试', '发送验证码'],
    ['error sending request for url', '无法连接登录服务', '发送验证码'],
  ])('a send failing with %j shows %s and the button reads %s', async (error, message, label) => {
    shell.answers.send_code = () => new Fails(error);
    mount();
    type('手机号', '13800138000');
    fireEvent.click(send_button());
    await flush();
    expect(alert_text()).toBe(message);
    expect(send_button().textContent).toBe(label);
    expect(screen.queryByText('验证码已发送，5 分钟内有效。')).toBeNull();
  });

  it('editing the number during a countdown clears the code and the note but not the countdown', async () => {
    shell.answers.send_code = () => ({ sent: true, retry_after: 60 });
    mount();
    type('手机号', '13800138000');
    fireEvent.click(send_button());
    await flush();
    type('验证码', '12a34');
    expect(field('验证码').value).toBe('1234');
    type('手机号', '13900139000');
    expect(field('验证码').value).toBe('');
    expect(screen.queryByText('验证码已发送，5 分钟内有效。')).toBeNull();
    expect(send_button().textContent).toBe('60s');
    expect(send_button().disabled).toBe(true);
  });

  it('signs in on Enter only with six digits, and a second press sends nothing', async () => {
    const verified = deferred();
    shell.answers.verify_code = () => verified.promise;
    mount();
    type('手机号', '13800138000');
    type('验证码', '12345');
    expect(sign_in_button().disabled).toBe(true);
    fireEvent.keyDown(field('验证码'), { key: 'Enter' });
    await flush();
    expect(shell.args_of('verify_code')).toEqual([]);
    type('验证码', '1234567');
    expect(field('验证码').value).toBe('123456');
    fireEvent.keyDown(field('验证码'), { key: 'Enter' });
    fireEvent.click(sign_in_button());
    await flush();
    expect(shell.args_of('verify_code')).toEqual([{ phone: '13800138000', code: '123456' }]);
    expect(sign_in_button().textContent).toBe('处理中…');
    expect((screen.getByRole('button', { name: '关闭登录' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(close).not.toHaveBeenCalled();
    verified.resolve({ user_id: 7 });
    await flush();
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('shows a wrong code, keeps what was typed, and clears the message on the next try', async () => {
    shell.answers.verify_code = () => new Fails('verify failed: 401 Unauthorized');
    mount();
    type('手机号', '13800138000');
    type('验证码', '000000');
    fireEvent.click(sign_in_button());
    await flush();
    expect(alert_text()).toBe('验证码错误或已过期');
    expect(field('验证码').value).toBe('000000');
    expect(done).not.toHaveBeenCalled();
    const again = deferred();
    shell.answers.verify_code = () => again.promise;
    fireEvent.click(sign_in_button());
    await flush();
    expect(alert_text()).toBeNull();
  });

  it('keeps Tab inside the dialog and closes on Escape when nothing runs, also after the focus fell out', async () => {
    shell.answers.send_code = () => ({ sent: true, retry_after: 60 });
    mount();
    type('手机号', '13800138000');
    send_button().focus();
    fireEvent.click(send_button());
    await flush();
    // The pressed button is disabled by the countdown; the page takes the focus back.
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '关闭登录' }));
    const dialog = screen.getByRole('dialog');
    const close_button = screen.getByRole('button', { name: '关闭登录' });
    close_button.focus();
    fireEvent.keyDown(dialog, { key: 'Tab', shiftKey: true });
    // The last enabled control is the code field: the send and sign-in buttons are disabled.
    expect(document.activeElement).toBe(field('验证码'));
    fireEvent.keyDown(dialog, { key: 'Tab' });
    expect(document.activeElement).toBe(close_button);
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(close).toHaveBeenCalledTimes(1);
  });
});

describe('e-mail sign-in', () => {
  it.each([
    ['review login failed: 401 Unauthorized', '账号或密码错误'],
    ['review login failed: 429 Too Many Requests', '尝试次数过多，请 15 分钟后重试'],
    ['error sending request for url', '登录失败，请检查网络后重试'],
  ])('sends the trimmed address and the password as typed; %j shows %s', async (error, message) => {
    shell.answers.review_login = () => new Fails(error);
    mount();
    type('手机号', '13800138000');
    fireEvent.click(screen.getByRole('tab', { name: '邮箱密码' }));
    expect(screen.getByRole('heading').textContent).toBe('邮箱登录');
    expect(document.activeElement).toBe(field('邮箱'));
    type('邮箱', '  dev@example.com ');
    expect(sign_in_button().disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('密码'), { target: { value: ' pass word ' } });
    fireEvent.submit(field('邮箱').form!);
    await flush();
    expect(shell.args_of('review_login')).toEqual([{ email: 'dev@example.com', password: ' pass word ' }]);
    expect(alert_text()).toBe(message);
    fireEvent.click(screen.getByRole('tab', { name: '手机验证码' }));
    expect(alert_text()).toBeNull();
    expect(field('手机号').value).toBe('13800138000');
  });

  it('calls onDone after a successful sign-in', async () => {
    shell.answers.review_login = () => ({ user_id: 9 });
    mount();
    fireEvent.click(screen.getByRole('tab', { name: '邮箱密码' }));
    type('邮箱', 'dev@example.com');
    fireEvent.change(screen.getByPlaceholderText('密码'), { target: { value: 'pw' } });
    fireEvent.click(sign_in_button());
    await flush();
    expect(done).toHaveBeenCalledTimes(1);
  });
});

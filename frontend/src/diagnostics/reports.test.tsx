// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, Fails, install_fake_shell } from '../test-support/fake-shell';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { DIAGNOSTICS_KEY, install_diagnostics_capture, record_diagnostic, collect_diagnostics } from './diagnostics';
import FeedbackDialog from './FeedbackDialog';
import CrashReportDialog, { CRASH_MESSAGE } from './CrashReportDialog';

const shell = install_fake_shell('main');
install_diagnostics_capture();

let closed = 0;
const on_close = () => {
  closed += 1;
};

const settle = () => act(() => new Promise((ok) => setTimeout(ok, 10)));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const alert_text = () => screen.queryByRole('alert')?.textContent ?? null;
const json_view = () => document.querySelector('.report-json')?.textContent ?? null;

beforeEach(() => {
  localStorage.setItem('pelda.language', 'zh-CN');
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
  closed = 0;
  record_diagnostic('error', 'before the dialog: Bearer abc');
});
afterEach(cleanup);

describe('feedback dialog', () => {
  function mount() {
    render(
      <LanguageProvider>
        <FeedbackDialog onClose={on_close} />
      </LanguageProvider>,
    );
  }
  const describe_issue = (text: string) => fireEvent.change(screen.getByRole('textbox', { name: '问题描述' }), { target: { value: text } });
  const contact = (text: string) => fireEvent.change(screen.getByRole('textbox', { name: '联系方式（可选）' }), { target: { value: text } });

  it('sends the trimmed texts with the diagnostics taken when it opened', async () => {
    mount();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: '问题描述' }));
    const snapshot = collect_diagnostics();
    record_diagnostic('error', 'while the dialog is open');
    describe_issue('   ');
    expect(button('提交反馈').disabled).toBe(true);
    describe_issue('  the editor went blank \n');
    contact('   ');
    expect(JSON.parse(json_view()!)).toEqual(snapshot);
    fireEvent.click(button('提交反馈'));
    await settle();
    expect(shell.args_of('send_feedback')).toEqual([{ message: 'the editor went blank', contact: '', diagnostics: snapshot }]);
    expect(screen.getByText('反馈已收到，谢谢')).toBeTruthy();
    fireEvent.click(button('关闭'));
    expect(closed).toBe(1);
    // Sending keeps the ring.
    expect(collect_diagnostics().events.length).toBeGreaterThan(0);
  });

  it('sends an empty object when the diagnostics are unchecked, and the view goes with them', async () => {
    mount();
    describe_issue('x');
    contact(' me@example.com ');
    fireEvent.click(screen.getByRole('checkbox', { name: '附加脱敏诊断信息' }));
    expect(json_view()).toBeNull();
    fireEvent.click(button('提交反馈'));
    await settle();
    expect(shell.args_of('send_feedback')).toEqual([{ message: 'x', contact: 'me@example.com', diagnostics: {} }]);
  });

  it('shows its own text for any back-end failure and keeps what was typed', async () => {
    const answer = deferred();
    shell.answers.send_feedback = () => answer.promise;
    mount();
    describe_issue('crash on save');
    fireEvent.click(button('提交反馈'));
    expect(screen.getByRole('button', { name: '提交中…' })).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('button', { name: '提交中…' }));
    answer.reject('feedback failed: 413 Payload Too Large');
    await settle();
    expect(shell.args_of('send_feedback')).toHaveLength(1);
    expect(alert_text()).toBe('提交失败，请稍后重试');
    expect(screen.getByRole('textbox', { name: '问题描述' })).toHaveProperty('value', 'crash on save');
    expect(button('提交反馈').disabled).toBe(false);
  });

  it('closes by cancel, its close button or the backdrop itself, but not by Escape', () => {
    mount();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(closed).toBe(0);
    fireEvent.mouseDown(screen.getByRole('dialog').parentElement!);
    fireEvent.click(button('取消'));
    fireEvent.click(button('关闭反馈'));
    expect(closed).toBe(3);
  });
});

describe('crash-report dialog', () => {
  const report = { kind: 'panic', at: '2026-12-14T09:30:00Z', reason: 'poisoned lock', location: 'src/app/state.cpp:88', app_version: '0.4.10', platform: 'linux' };

  function mount() {
    render(
      <LanguageProvider>
        <CrashReportDialog report={report} onClose={on_close} />
      </LanguageProvider>,
    );
  }

  it('shows exactly what it sends, then deletes the report and empties the ring', async () => {
    mount();
    const payload = JSON.parse(json_view()!);
    expect(payload.crash_report).toEqual(report);
    expect(payload.events.at(-1).message).toBe('before the dialog: Bearer [redacted]');
    fireEvent.click(button('发送崩溃报告'));
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['send_feedback', 'clear_crash_report']);
    expect(shell.calls[0].args).toEqual({ message: CRASH_MESSAGE, contact: '', diagnostics: payload });
    expect(closed).toBe(1);
    expect(collect_diagnostics().events).toEqual([]);
    expect(localStorage.getItem(DIAGNOSTICS_KEY)).toBeNull();
  });

  it.each([
    ['send_feedback', ['send_feedback']],
    ['clear_crash_report', ['send_feedback', 'clear_crash_report']],
  ])('stops at a failing %s and shows its own text', async (failing, sent) => {
    shell.answers[failing] = () => new Fails('feedback failed: 500 Internal Server Error');
    mount();
    fireEvent.click(button('发送崩溃报告'));
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toEqual(sent);
    expect(alert_text()).toBe('发送失败，请稍后重试');
    expect(closed).toBe(0);
    expect(collect_diagnostics().events.length).toBeGreaterThan(0);
  });

  it('after a failed deletion, sending again deletes without reporting the crash twice', async () => {
    shell.answers.clear_crash_report = () => new Fails('permission denied');
    mount();
    fireEvent.click(button('发送崩溃报告'));
    await settle();
    delete shell.answers.clear_crash_report;
    fireEvent.click(button('发送崩溃报告'));
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['send_feedback', 'clear_crash_report', 'clear_crash_report']);
    expect(closed).toBe(1);
  });

  it('Escape dismisses: the report is deleted and the ring emptied', async () => {
    mount();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['clear_crash_report']);
    expect(collect_diagnostics().events).toEqual([]);
    expect(closed).toBe(1);
  });

  it('a failed dismissal keeps the dialog, and while busy nothing else happens', async () => {
    const answer = deferred();
    shell.answers.clear_crash_report = () => answer.promise;
    mount();
    fireEvent.click(button('删除报告'));
    const dialog = screen.getByRole('dialog');
    for (const node of within(dialog).getAllByRole('button')) expect(node).toHaveProperty('disabled', true);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.mouseDown(dialog.parentElement!);
    answer.reject('Permission denied (os error 13)');
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['clear_crash_report']);
    expect(alert_text()).toBe('删除失败，请稍后重试');
    expect(closed).toBe(0);
    expect(collect_diagnostics().events.length).toBeGreaterThan(0);
  });
});

// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { is_desktop } from '../ipc';
import { AccountProvider, useAccount, type AccountContextValue } from './AccountProvider';
import { AccountNotice } from './AccountControls';

let account: AccountContextValue;
function Probe() {
  account = useAccount();
  return null;
}

function mount() {
  render(
    <LanguageProvider>
      <AccountProvider>
        <Probe />
        <AccountNotice />
      </AccountProvider>
    </LanguageProvider>,
  );
}

const settle = () => act(() => new Promise((ok) => setTimeout(ok, 30)));
afterEach(cleanup);

describe('account provider in preview mode', () => {
  it('is a guest whose preferences live in this browser and survive a reload', async () => {
    expect(is_desktop()).toBe(false);
    mount();
    await settle();
    expect(account.snapshot).toMatchObject({ status: 'guest', user_id: null, packaged: null, config: { installed_tools: ['markdown', 'api'] } });
    await act(() => account.change_preference('markdown_typewriter_mode', true));
    expect(JSON.parse(localStorage.getItem('pelda.preview.preferences')!)).toEqual({
      markdown_focus_mode: false,
      markdown_typewriter_mode: true,
    });
    cleanup();
    mount();
    await settle();
    expect(account.snapshot.config.preferences).toEqual({ markdown_focus_mode: false, markdown_typewriter_mode: true });
    // Nothing was asked of a back end: no failure message.
    expect(screen.queryByRole('status')).toBeNull();
  });

  it.each([
    ['not JSON', '{oops', { markdown_focus_mode: false, markdown_typewriter_mode: false }],
    ['partial', '{"markdown_focus_mode":true}', { markdown_focus_mode: true, markdown_typewriter_mode: false }],
    ['wrong types', '{"markdown_focus_mode":"yes","markdown_typewriter_mode":1}', { markdown_focus_mode: false, markdown_typewriter_mode: false }],
  ])('reads stored preferences that are %s as the defaults where unusable', async (_name, stored, expected) => {
    localStorage.setItem('pelda.preview.preferences', stored);
    mount();
    await settle();
    expect(account.snapshot.config.preferences).toEqual(expected);
    expect(screen.queryByRole('status')).toBeNull();
  });
});

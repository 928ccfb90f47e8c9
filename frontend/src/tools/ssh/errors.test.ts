import { describe, expect, it } from 'vitest';
import { ssh_error_text, ssh_error_texts } from './errors';

describe('ssh_error_text', () => {
  it.each([
    [{ code: 'authentication', context: 'ignored' }, 'SSH 认证失败'],
    [{ code: 'wrong_session' }, '传输任务属于另一个 SSH 会话'],
    [{ code: 'not_in_table', context: 'SSH 会话不存在' }, 'SSH 会话不存在'],
    [{ code: 'toString', context: '' }, 'SSH 操作失败'],
    [{ code: 7, context: '连接不存在' }, '连接不存在'],
    [{}, 'SSH 操作失败'],
    ['plain text', 'plain text'],
    ['', 'SSH 操作失败'],
    [null, 'SSH 操作失败'],
    [new Error('boom'), 'SSH 操作失败'],
  ])('%j gives %s', (error, text) => {
    expect(ssh_error_text(error)).toBe(text);
  });

  it('knows all 47 codes', () => {
    expect(Object.keys(ssh_error_texts)).toHaveLength(47);
  });
});

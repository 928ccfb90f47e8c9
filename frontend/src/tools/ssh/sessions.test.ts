import { describe, expect, it, vi } from 'vitest';
import {
  apply_event,
  close_successor,
  drop_challenges_of,
  enqueue_challenge,
  InputChains,
  input_chunks,
  SessionRouter,
  type HostKeyChallenge,
  type SessionEvent,
  type SessionTab,
  type TerminalSink,
} from './sessions';

const state = (session_id: string, sequence: number, value: SessionEvent['state'] = 'connecting'): SessionEvent => ({
  session_id,
  sequence,
  kind: 'state',
  state: value,
});
const output = (session_id: string, sequence: number, bytes: number[]): SessionEvent => ({ session_id, sequence, kind: 'output', bytes });

function router() {
  const events: SessionEvent[] = [];
  const acks: [string, number][] = [];
  const r = new SessionRouter((e) => events.push(e), (id, seq) => acks.push([id, seq]));
  return { r, events, acks };
}

describe('SessionRouter', () => {
  it('replays the first 8 early messages in order after the connect reply and loses the rest', () => {
    const { r, events } = router();
    for (let i = 1; i <= 10; i += 1) r.route(state('s1', i));
    r.route(state('s2', 1));
    expect(events).toEqual([]);
    r.mark_known('s1');
    expect(events.map((e) => e.sequence)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    r.route(state('s1', 11));
    expect(events.at(-1)?.sequence).toBe(11);
    expect(events.every((e) => e.session_id === 's1')).toBe(true);
  });

  it('drops every message of a closed session, also one that overtakes nothing', () => {
    const { r, events } = router();
    r.mark_known('s1');
    r.forget('s1');
    r.route(state('s1', 5, 'closed'));
    r.mark_known('s1');
    expect(events).toEqual([]);
  });

  it('holds output until the terminal registers and acknowledges only after the terminal processed it', () => {
    const { r, acks } = router();
    r.mark_known('s1');
    r.route(output('s1', 2, [104, 105]));
    expect(acks).toEqual([]);
    const written: Uint8Array[] = [];
    let processed: () => void = () => undefined;
    const sink: TerminalSink = {
      write: (bytes, done) => {
        written.push(bytes);
        processed = done;
      },
    };
    r.register_terminal('s1', sink);
    expect(written.map((b) => [...b])).toEqual([[104, 105]]);
    expect(acks).toEqual([]);
    processed();
    expect(acks).toEqual([['s1', 2]]);
  });

  it('keeps only the latest output that arrived before the terminal', () => {
    const { r } = router();
    r.mark_known('s1');
    r.route(output('s1', 2, [1]));
    r.route(output('s1', 3, [2]));
    const write = vi.fn();
    r.register_terminal('s1', { write });
    expect(write).toHaveBeenCalledTimes(1);
    expect([...write.mock.calls[0][0]]).toEqual([2]);
  });
});

describe('terminal input', () => {
  it.each([
    [150_000, [61_440, 61_440, 27_120]],
    [61_440, [61_440]],
    [1, [1]],
    [0, []],
  ])('%i bytes become pieces of %j', (length, sizes) => {
    expect(input_chunks('x'.repeat(length)).map((c) => c.length)).toEqual(sizes);
  });

  it('encodes UTF-8', () => {
    expect(input_chunks('é€')).toEqual([[0xc3, 0xa9, 0xe2, 0x82, 0xac]]);
  });

  it('sends data events strictly in order, after earlier failures too, and stops an event at its failure', async () => {
    const chains = new InputChains();
    const sent: string[] = [];
    const failures: unknown[] = [];
    let release: () => void = () => undefined;
    const slow = new Promise<void>((ok) => (release = ok));
    const write = async (bytes: number[]) => {
      const text = String.fromCharCode(...bytes.slice(0, 1));
      if (text === 'a') await slow;
      if (text === 'b') throw new Error('refused');
      sent.push(text);
    };
    const first = chains.send('s', 'a', write, (e) => failures.push(e));
    const second = chains.send('s', 'b'.repeat(70_000), write, (e) => failures.push(e));
    const third = chains.send('s', 'c', write, (e) => failures.push(e));
    await Promise.resolve();
    expect(sent).toEqual([]);
    release();
    await Promise.all([first, second, third]);
    expect(sent).toEqual(['a', 'c']);
    expect(failures).toHaveLength(1);
    expect(chains.pending('s')).toBe(false);
  });
});

const tab = (id: string, extra: Partial<SessionTab> = {}): SessionTab => ({ id, connectionId: 'c', label: id, state: 'connected', error: '', ...extra });

describe('tabs', () => {
  const tabs = ['a', 'b', 'c'].map((id) => tab(id));
  it.each([
    ['b', [], 'c'],
    ['c', [], 'b'],
    ['a', [], 'b'],
    ['b', ['c'], 'a'],
    ['b', ['a', 'c'], null],
  ] as const)('closing %s with %j skipped is followed by %s', (id, skipped, successor) => {
    expect(close_successor(tabs, id, (other) => (skipped as readonly string[]).includes(other))).toBe(successor);
  });

  it('has no successor for the only tab', () => {
    expect(close_successor([tab('a')], 'a', () => false)).toBeNull();
  });

  it('follows state, challenge and failure messages of its own session only', () => {
    let list = [tab('a', { state: 'connecting' }), tab('b', { state: 'connecting' })];
    const text = (e: unknown) => `text:${(e as { code: string }).code}`;
    list = apply_event(list, { session_id: 'a', sequence: 2, kind: 'host_challenge' }, text);
    expect(list.map((t) => t.state)).toEqual(['awaiting_host_confirmation', 'connecting']);
    list = apply_event(list, { session_id: 'a', sequence: 3, kind: 'failure', code: 'host_key_changed', context: '' }, text);
    expect(list[0]).toMatchObject({ state: 'failed', error: 'text:host_key_changed' });
    list = apply_event(list, state('b', 2, 'connected'), text);
    expect(list[1].state).toBe('connected');
  });

  it('queues each host-key question once and drops a closed session\'s questions', () => {
    const c = (id: string, session: string): HostKeyChallenge => ({
      challenge_id: id,
      session_id: session,
      host: 'h',
      port: 22,
      algorithm: 'ssh-ed25519',
      fingerprint_sha256: 'SHA256:x',
    });
    let queue = enqueue_challenge([], c('1', 'a'));
    queue = enqueue_challenge(queue, c('1', 'a'));
    queue = enqueue_challenge(queue, c('2', 'b'));
    expect(queue.map((q) => q.challenge_id)).toEqual(['1', '2']);
    expect(drop_challenges_of(queue, 'a').map((q) => q.challenge_id)).toEqual(['2']);
  });
});

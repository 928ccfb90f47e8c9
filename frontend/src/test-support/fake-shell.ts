// A stand-in for the desktop shell in component tests: every invoke reaches `answer`, keyed by
// command name, and the test can send named events as the back end would.
import type { InvokeMessage } from '../ipc/transport';

export type Answer = (args: Record<string, unknown>) => unknown;

/** Thrown inside an answer: the command fails with this error value (a text, as the back end sends). */
export class Fails {
  constructor(readonly error: unknown) {}
}

export interface FakeShell {
  calls: InvokeMessage[];
  answers: Record<string, Answer>;
  /** The calls of one command, arguments only. */
  args_of(command: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): void;
}

/** A promise the test settles itself, for answers that must stay in flight. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export function install_fake_shell(label = 'main'): FakeShell {
  const bridge: { transport: string; label: string; receive?: (message: unknown) => void } = { transport: 'webkit', label };
  const shell: FakeShell = {
    calls: [],
    answers: {},
    args_of: (command) => shell.calls.filter((call) => call.cmd === command).map((call) => call.args),
    emit: (event, payload) => bridge.receive?.({ type: 'event', event, payload }),
  };
  Object.assign(window, {
    __PELDA__: bridge,
    webkit: {
      messageHandlers: {
        pelda: {
          postMessage: async (message: InvokeMessage) => {
            shell.calls.push(message);
            const answer = shell.answers[message.cmd];
            void (async () => {
              try {
                const value = answer ? await answer(message.args) : null;
                if (value instanceof Fails) throw value;
                bridge.receive?.({ type: 'reply', id: message.id, ok: true, value: value ?? null });
              } catch (failure) {
                const error = failure instanceof Fails ? failure.error : String(failure);
                bridge.receive?.({ type: 'reply', id: message.id, ok: false, error });
              }
            })();
          },
        },
      },
    },
  });
  return shell;
}

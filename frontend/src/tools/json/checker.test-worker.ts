// For tests: the checker worker run in this thread. Messages cross as copies, each in a task of its own.
import { create_checker, type CheckerReply, type CheckerRequest } from './checker';

export class InProcessWorker {
  onmessage: ((event: { data: CheckerReply }) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly requests: CheckerRequest[] = [];
  private readonly handle = create_checker((reply) => setTimeout(() => this.onmessage?.({ data: structuredClone(reply) }), 0));
  postMessage(request: CheckerRequest) {
    this.requests.push(request);
    setTimeout(() => this.handle(structuredClone(request)), 0);
  }
  terminate() {}
}

/** A worker whose script cannot load. */
export class BrokenWorker extends InProcessWorker {
  postMessage() {
    setTimeout(() => this.onerror?.(new Event('error')), 0);
  }
}

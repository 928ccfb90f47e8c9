// Large response bodies, prepared for the response views without holding the page's thread for long.
import { useEffect, useMemo, useState } from 'react';
import type { ApiResponse } from './model';
import { format_body, type PrettyBody } from './pretty';

// Below this a body is formatted at once: a worker would only add its start-up time.
const WORKER_FROM = 256 * 1024;

/** The pretty view's text, or null while a large body is still being formatted in a worker. */
export function usePrettyBody(response: ApiResponse | null): PrettyBody | null {
  const at_once = !response || response.body.length < WORKER_FROM || typeof Worker === 'undefined';
  const now = useMemo(() => (response && at_once ? format_body(response.body, response.body_encoding) : null), [response, at_once]);
  const [late, set_late] = useState<{ of: ApiResponse; pretty: PrettyBody } | null>(null);
  useEffect(() => {
    if (!response || at_once) return;
    const worker = new Worker(new URL('./pretty.worker.ts', import.meta.url), { type: 'module' });
    const finish = (pretty: PrettyBody) => {
      worker.terminate();
      set_late({ of: response, pretty });
    };
    worker.onmessage = (event: MessageEvent<PrettyBody>) => finish(event.data);
    // A worker that cannot start still leaves a formatted body, only slower.
    worker.onerror = () => finish(format_body(response.body, response.body_encoding));
    worker.postMessage({ body: response.body, encoding: response.body_encoding });
    return () => worker.terminate();
  }, [response, at_once]);
  if (!response) return null;
  return now ?? (late?.of === response ? late.pretty : null);
}

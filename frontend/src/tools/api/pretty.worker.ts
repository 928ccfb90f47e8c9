// Formats a large response body away from the page's thread.
import { format_body } from './pretty';

self.onmessage = (event: MessageEvent<{ body: string; encoding: string }>) => {
  self.postMessage(format_body(event.data.body, event.data.encoding));
};

// The automation socket of a page, off the page's thread: a reply of several megabytes is received
// and parsed here, and the page gets each parsed message in arrival order.
let socket: WebSocket | null = null;

self.onmessage = (event: MessageEvent<{ connect?: string; send?: string }>) => {
  const order = event.data;
  if (typeof order.connect === 'string') {
    const ws = new WebSocket(order.connect);
    socket = ws;
    ws.onopen = () => self.postMessage({ open: true });
    ws.onmessage = (message: MessageEvent) => {
      let value: unknown = null;
      if (typeof message.data === 'string') {
        try {
          value = JSON.parse(message.data);
        } catch {
          value = null;
        }
      }
      self.postMessage({ message: value });
    };
    ws.onclose = () => self.postMessage({ closed: true });
  } else if (typeof order.send === 'string') {
    socket?.send(order.send);
  }
};

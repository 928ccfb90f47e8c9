import { create_checker, type CheckerRequest } from './checker';

const handle = create_checker((reply) => self.postMessage(reply));
self.onmessage = (event: MessageEvent<CheckerRequest>) => handle(event.data);

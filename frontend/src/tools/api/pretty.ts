// The pretty view's text of a response body. Imports nothing, so that a worker can load it alone.
export interface PrettyBody {
  text: string;
  json: boolean;
}

export function format_body(body: string, encoding: string): PrettyBody {
  if (encoding === 'base64') return { text: body, json: false };
  try {
    return { text: JSON.stringify(JSON.parse(body), null, 2), json: true };
  } catch {
    return { text: body, json: false };
  }
}

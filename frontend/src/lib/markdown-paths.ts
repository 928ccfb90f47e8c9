// Small text helpers of the Markdown tool: image references, draft titles and draft order.

/** Folder text, one "/", name text, byte for byte: nothing trimmed or normalised. */
export function join_with_slash(folder: string, name: string): string {
  return `${folder}/${name}`;
}

const DRIVE_ONLY = /^[A-Za-z]:$/;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/**
 * Joins a plain file name to a folder path the way Windows paths join (a backslash unless the folder
 * is empty, a bare drive, or already ends in a separator), then turns every backslash into "/".
 */
export function to_forward_slashes(folder: string, name: string): string {
  const bare = folder === '' || DRIVE_ONLY.test(folder) || folder.endsWith('\\') || folder.endsWith('/');
  const joined = bare ? folder + name : `${folder}\\${name}`;
  return joined.replace(LONE_SURROGATE, '\uFFFD').replace(/\\/g, '/');
}

/** Title of a draft whose title file cannot be read, whatever the cause. */
export function untitled_draft_title(_error?: unknown): string {
  return '未命名草稿';
}

/** The text of a fulfilled result, or "" for a rejected one. */
export function string_or_empty(result: PromiseSettledResult<string>): string {
  return result.status === 'fulfilled' ? result.value : '';
}

interface Dated {
  updated_at: string;
}

function compare_bytes(a: string, b: string): number {
  // UTF-16 order differs from UTF-8 byte order only above the surrogates; encode then.
  if (/[\uD800-\uFFFF]/.test(a + b)) {
    const x = new TextEncoder().encode(a);
    const y = new TextEncoder().encode(b);
    for (let i = 0; i < Math.min(x.length, y.length); i += 1) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

const INSERTION_LIMIT = 20;

/** Stable sort by `updated_at`, largest first (byte order). */
export function sort_markdown_drafts<T extends Dated>(drafts: T[]): T[] {
  const order = (a: T, b: T) => compare_bytes(b.updated_at, a.updated_at);
  if (drafts.length > INSERTION_LIMIT) return drafts.sort(order);
  for (let i = 1; i < drafts.length; i += 1) {
    const item = drafts[i];
    let j = i - 1;
    while (j >= 0 && order(drafts[j], item) > 0) {
      drafts[j + 1] = drafts[j];
      j -= 1;
    }
    drafts[j + 1] = item;
  }
  return drafts;
}
